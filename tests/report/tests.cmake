# The benchmark report (bench/report.py) built from the fixed sample TSV beside
# this file; check_report.py says what is checked. It needs Debian's
# python3-matplotlib and python3-pil for Debian's own interpreter, which
# test.sh installs: without them the configuration fails, so that no build
# leaves the report untested.
find_program(IMGDEFL_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(IMGDEFL_PYTHON3 python3)
if(NOT IMGDEFL_PYTHON3)
  message(FATAL_ERROR "python3 not found: the benchmark report's test needs Debian's python3, "
                      "python3-matplotlib and python3-pil (./test.sh installs them)")
endif()
execute_process(COMMAND ${IMGDEFL_PYTHON3} -c "import matplotlib, PIL"
                RESULT_VARIABLE IMGDEFL_REPORT_MODULES OUTPUT_QUIET ERROR_QUIET)
if(NOT IMGDEFL_REPORT_MODULES EQUAL 0)
  message(FATAL_ERROR "${IMGDEFL_PYTHON3} cannot import matplotlib and PIL: the benchmark report's test needs "
                      "Debian's python3-matplotlib and python3-pil (./test.sh installs them)")
endif()

set(IMGDEFL_REPORT_WORK ${CMAKE_CURRENT_BINARY_DIR}/report)
add_test(NAME benchmark_report
         COMMAND ${IMGDEFL_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/check_report.py
                 --python ${IMGDEFL_PYTHON3} --report ${PROJECT_SOURCE_DIR}/bench/report.py
                 --sample ${CMAKE_CURRENT_LIST_DIR}/sample.tsv --work ${IMGDEFL_REPORT_WORK})
# matplotlib keeps its font cache in the build folder, not in $HOME.
set_tests_properties(benchmark_report PROPERTIES
                     ENVIRONMENT "MPLCONFIGDIR=${IMGDEFL_REPORT_WORK}/matplotlib" TIMEOUT 300)
