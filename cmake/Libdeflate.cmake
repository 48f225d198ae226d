# Libdeflate.cmake: libdeflate as the imported target Libdeflate::Libdeflate, found
# once for every part of the build that uses it (the tests, the benchmark, the
# fuzzers, the DLL cross-check). It is an independent decoder and benchmark
# peer there, never linked into the module.
if(NOT TARGET Libdeflate::Libdeflate)
  find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
  find_library(LIBDEFLATE_LIBRARY NAMES deflate REQUIRED)
  add_library(Libdeflate::Libdeflate UNKNOWN IMPORTED GLOBAL)
  set_target_properties(Libdeflate::Libdeflate PROPERTIES
    IMPORTED_LOCATION ${LIBDEFLATE_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${LIBDEFLATE_INCLUDE_DIR})
endif()
