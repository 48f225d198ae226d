# The order of the layers, kept by the build: a layer's sources find the
# headers of their own folder and those exported by the layers they link, and
# nothing else (cmake/Layers.cmake). Each case compiles one include with the
# include folders of one layer's sources: one the order allows, which must
# compile (so that a refusal is not the probe's own fault), and one against
# it, which must fail because the header is not there.
set(IMGDEFL_LAYER_PROBES
  # layer             header                        expected
  imgdefl_huffman     deflate/deflate_codes.h       found
  imgdefl_huffman     zstream/deflate_stream.h      refused
  imgdefl_deflate     huffman/code_lengths.h        found
  imgdefl_deflate     zstream/deflate_stream.h      found
  imgdefl_deflate     zstream/engine.h              refused
  imgdefl_zstream     deflate/block_encoder.h       found
  imgdefl_zstream     deflate/match_index.h         refused
  imgdefl_zstream     filter/zip_context.h          refused
  imgdefl_filter      zstream/engine.h              found
  imgdefl_filter      deflate/block_encoder.h       refused
  imgdefl_filter      zstream/deflate_stream.h      found
  imgdefl_parallel    zstream/engine.h              found
  imgdefl_parallel    deflate/block_encoder.h       refused
  imgdefl_parallel    filter/zip_context.h          refused)
set(probes ${IMGDEFL_LAYER_PROBES})
while(probes)
  list(POP_FRONT probes layer header expected)
  string(MAKE_C_IDENTIFIER "${header}" header_name)
  set(name layers.${layer}.${header_name}.${expected})
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DHEADER=${header} -DEXPECT=${expected}
                   "-DINCLUDES=$<JOIN:$<TARGET_PROPERTY:${layer},INCLUDE_DIRECTORIES>,|>"
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/layer_probes/${layer}
                   -P ${CMAKE_CURRENT_LIST_DIR}/include_probe.cmake)
endwhile()
