# TestData.cmake: imgdefl_test_data(DIR), the real photographs that the tests
# read, made into DIR by the build (tests/make_test_data.sh) from the sample
# pictures of Debian's python3-skimage with netpbm's tools. What they need is
# checked here, so that a machine without it fails to configure, naming the
# package to install: the tests never pass without having seen a real image.
function(imgdefl_test_data dir)
  foreach(tool pngtopnm jpegtopnm pnmcat ppmtopgm pamscale pamditherbw pamtopnm pamfile pgmmake pgmtopbm
               pbmtopgm pamdepth pamstack)
    find_program(IMGDEFL_TOOL_${tool} ${tool})
    if(NOT IMGDEFL_TOOL_${tool})
      message(FATAL_ERROR "The tests' photographs need ${tool} from the Debian package netpbm: "
                          "apt-get install netpbm")
    endif()
  endforeach()
  # The photographs: an installed python3-skimage, a copy unpacked by an earlier
  # run into the cache that every build folder shares (corpus_source_cache in
  # bench/corpus_lib.sh says where), or its .deb, which the build fetches with
  # apt-get download.
  set(installed /usr/lib/python3/dist-packages/skimage/data)
  execute_process(COMMAND bash -c ". \"$1\" && corpus_source_cache" corpus_lib.sh
                          ${PROJECT_SOURCE_DIR}/bench/corpus_lib.sh
                  OUTPUT_VARIABLE cache OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE found)
  if(NOT found EQUAL 0 OR cache STREQUAL "")
    message(FATAL_ERROR "No folder for the tests' photographs: set IMGDEFL_SOURCE_CACHE")
  endif()
  set(unpacked ${cache}/skimage/usr/lib/python3/dist-packages/skimage/data)
  if(NOT EXISTS ${installed}/astronaut.png AND NOT EXISTS ${unpacked}/astronaut.png)
    find_program(IMGDEFL_TOOL_apt_get apt-get)
    find_program(IMGDEFL_TOOL_dpkg_deb dpkg-deb)
    if(IMGDEFL_TOOL_apt_get AND IMGDEFL_TOOL_dpkg_deb)
      execute_process(COMMAND apt-cache show python3-skimage RESULT_VARIABLE known OUTPUT_QUIET ERROR_QUIET)
    else()
      set(known 1)
    endif()
    if(NOT known EQUAL 0)
      message(FATAL_ERROR "The tests' photographs come from the Debian package python3-skimage, which "
                          "apt cannot find here: apt-get update (the build fetches its .deb with "
                          "apt-get download), or apt-get install python3-skimage")
    endif()
  endif()
  set(photos ${dir}/photo.rgb ${dir}/photo.grey ${dir}/photo.rgba ${dir}/photo.bilevel)
  add_custom_command(OUTPUT ${photos}
    COMMAND ${CMAKE_COMMAND} -E env IMGDEFL_SOURCE_CACHE=${cache}
            ${PROJECT_SOURCE_DIR}/tests/make_test_data.sh ${dir}
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/make_test_data.sh ${PROJECT_SOURCE_DIR}/bench/corpus_lib.sh
    COMMENT "Making the tests' photographs in ${dir}"
    VERBATIM)
  add_custom_target(imgdefl_test_data ALL DEPENDS ${photos})
endfunction()
