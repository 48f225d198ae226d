# The reliability campaign: allocation failures injected at every allocation of
# a job, protocol abuse through VorMain, and the fuzz targets' seed corpora
# replayed as ordinary tests. Included from tests/CMakeLists.txt.
set(IMGDEFL_RELIABILITY_DIR ${CMAKE_CURRENT_LIST_DIR})
set(IMGDEFL_FUZZ_DIR ${PROJECT_SOURCE_DIR}/fuzz)

# The engine's library is linked in directly so that runStream can be driven
# without the context; VorMain comes from libimgdefl.so.
add_executable(reliability_tests
  ${IMGDEFL_RELIABILITY_DIR}/allocation_failure_test.cpp
  ${IMGDEFL_RELIABILITY_DIR}/protocol_abuse_test.cpp)
target_link_libraries(reliability_tests PRIVATE imgdefl_test_support imgdefl GTest::gtest_main)
target_link_libraries(reliability_tests PRIVATE imgdefl_zstream)
# The campaign's counts, one file a case, for test.sh's summary.
target_compile_definitions(reliability_tests PRIVATE IMGDEFL_CAMPAIGN_DIR="${PROJECT_BINARY_DIR}/allocation_campaign")
gtest_discover_tests(reliability_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900)

# Each fuzz target with a plain main that feeds it every file of its seed corpus.
add_executable(engine_fuzz_replay
  ${IMGDEFL_FUZZ_DIR}/engine_fuzzer.cpp
  ${IMGDEFL_FUZZ_DIR}/replay_main.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/decoders.cpp)
target_include_directories(engine_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(engine_fuzz_replay PRIVATE vordfltn ZLIB::ZLIB Libdeflate::Libdeflate)
target_link_libraries(engine_fuzz_replay PRIVATE imgdefl_zstream)
add_test(NAME fuzz_replay.engine COMMAND engine_fuzz_replay ${IMGDEFL_FUZZ_DIR}/corpus/engine)

add_executable(protocol_fuzz_replay
  ${IMGDEFL_FUZZ_DIR}/protocol_fuzzer.cpp
  ${IMGDEFL_FUZZ_DIR}/replay_main.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/decoders.cpp)
target_include_directories(protocol_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(protocol_fuzz_replay PRIVATE imgdefl imgdefl_filter_chain vordfltn ZLIB::ZLIB Libdeflate::Libdeflate)
add_test(NAME fuzz_replay.protocol COMMAND protocol_fuzz_replay ${IMGDEFL_FUZZ_DIR}/corpus/protocol)

add_executable(parallel_fuzz_replay
  ${IMGDEFL_FUZZ_DIR}/parallel_fuzzer.cpp
  ${IMGDEFL_FUZZ_DIR}/replay_main.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/decoders.cpp)
target_include_directories(parallel_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(parallel_fuzz_replay PRIVATE imgdefl_parallel vordfltn ZLIB::ZLIB Libdeflate::Libdeflate)
add_test(NAME fuzz_replay.parallel COMMAND parallel_fuzz_replay ${IMGDEFL_FUZZ_DIR}/corpus/parallel)
