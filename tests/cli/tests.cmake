# Tests of the command-line host: its netpbm reader and verifier as units, and
# the built imgdefl program run as a user runs it, in a fresh folder per test.
if(NOT TARGET imgdefl_cli)
  return()
endif()

add_executable(cli_tests
  ${CMAKE_CURRENT_LIST_DIR}/cli_parts_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_files_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decompress_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_stream_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tiff_container_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_threads_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hostile_input_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cli_habits_test.cpp)
# The tests read and write images with libpng and libtiff themselves.
find_package(PNG REQUIRED)
find_package(TIFF REQUIRED)
target_link_libraries(cli_tests PRIVATE imgdefl_cli_parts imgdefl_test_support imgdefl PNG::PNG TIFF::TIFF
  GTest::gtest_main)
target_link_libraries(cli_tests PRIVATE imgdefl_zstream)
target_compile_definitions(cli_tests PRIVATE
  IMGDEFL_CLI_PATH="$<TARGET_FILE:imgdefl_cli>"
  IMGDEFL_RUNTIME_PATH="$<TARGET_FILE:vordfltn>"
  IMGDEFL_MODULE_PATH="$<TARGET_FILE:imgdefl>"
  IMGDEFL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(cli_tests imgdefl_cli)
# A library that marks the folder it is loaded from, for the test that the tool
# loads nothing from its working folder.
add_library(cli_planted_library SHARED ${CMAKE_CURRENT_LIST_DIR}/planted_library.cpp)
get_property(png_soname GLOBAL PROPERTY IMGDEFL_PNG_SONAME)
get_property(tiff_soname GLOBAL PROPERTY IMGDEFL_TIFF_SONAME)
target_compile_definitions(cli_tests PRIVATE
  IMGDEFL_PLANTED_LIBRARY_PATH="$<TARGET_FILE:cli_planted_library>"
  IMGDEFL_PNG_SONAME="${png_soname}" IMGDEFL_TIFF_SONAME="${tiff_soname}")
add_dependencies(cli_tests cli_planted_library)
# The tests that run the tool on several threads, which the ThreadSanitizer
# stage of test.sh runs (the label threads); CliThreadsMemory's peak under it
# would take minutes and measure the sanitizer.
imgdefl_discover_tests(cli_tests LABEL threads
  SUITES CliThreads
  TESTS Cli.ManyInputsOnSeveralThreadsGiveTheOneAtATimeStreams ImageFiles.StripsOnSeveralThreadsGiveTheOneThreadFile
  DISCOVERY_TIMEOUT 60)

# cmake --install into a temporary prefix, and the installed tool run from a
# copy of it; the hosts it compiles (C++ and C11) must carry the build's
# sanitizers to load the module.
set(install_test_flags "")
if(IMGDEFL_SANITIZE)
  set(install_test_flags -fsanitize=address,undefined)
endif()
add_test(NAME cli_install COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${PROJECT_BINARY_DIR}
  ${PROJECT_SOURCE_DIR} ${CMAKE_CXX_COMPILER} ${CMAKE_C_COMPILER} ${install_test_flags})

# The image fuzzer's seeds as an ordinary test of every build: the readers of
# netpbm, PNG and TIFF over good images and the hostile files of the tests.
add_executable(image_fuzz_replay ${PROJECT_SOURCE_DIR}/fuzz/image_fuzzer.cpp ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
target_link_libraries(image_fuzz_replay PRIVATE imgdefl_cli_parts ZLIB::ZLIB PNG::PNG TIFF::TIFF)
add_test(NAME fuzz_replay.image COMMAND image_fuzz_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/image)
