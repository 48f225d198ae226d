# include_probe.cmake: compiles a one-line source that includes HEADER with the
# include folders of one layer's sources (INCLUDES, a |-list) and checks what
# the layers say of it: EXPECT=found passes when it compiles, EXPECT=refused
# only when the compiler cannot find HEADER, so that a probe failing for any
# other reason (a missing folder, a broken header) fails the test too.
#   cmake -DCXX=... -DHEADER=zstream/engine.h -DINCLUDES=... -DEXPECT=refused
#         -DWORK=folder -P include_probe.cmake
foreach(arg CXX HEADER INCLUDES EXPECT WORK)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "include_probe.cmake: -D${arg}= is missing")
  endif()
endforeach()
string(MAKE_C_IDENTIFIER "${HEADER}" name)
set(source ${WORK}/${name}.cpp)
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${source} "#include \"${HEADER}\"\n")
set(flags -std=c++20 -fsyntax-only)
string(REPLACE "|" ";" INCLUDES "${INCLUDES}")
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
execute_process(COMMAND ${CXX} ${flags} ${source} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX REPLACE "([][+.*()^$?])" "\\\\\\1" header_pattern "${HEADER}")
if(EXPECT STREQUAL "found")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${HEADER} should be found by this layer, but the compile failed:\n${out}")
  endif()
elseif(EXPECT STREQUAL "refused")
  if(status EQUAL 0)
    message(FATAL_ERROR "${HEADER} is against the order of the layers, but it compiled")
  endif()
  if(NOT out MATCHES "(${header_pattern}: No such file or directory|'${header_pattern}' file not found)")
    message(FATAL_ERROR "${HEADER}: the compile failed, but not because the header was not found:\n${out}")
  endif()
  message(STATUS "refused as it should be:\n${out}")
else()
  message(FATAL_ERROR "include_probe.cmake: EXPECT is found or refused, not ${EXPECT}")
endif()
