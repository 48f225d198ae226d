# TestLabels.cmake: imgdefl_discover_tests(TARGET LABEL label {EVERY_TEST |
# [SUITES suite...] [TESTS Suite.Name...]} [DISCOVERY_TIMEOUT s] [PROPERTIES ...]), the
# GoogleTest tests of TARGET registered with ctest, every one or those of the
# named suites and the named tests with the ctest label LABEL, the others
# without it, so that a stage of test.sh picks them with `ctest -L LABEL` and
# builds them with the target LABEL_tests.
# Every suite and test named must be declared in TARGET's own sources (a TEST or
# TEST_F line): renaming one fails the configuration rather than dropping it
# from its stage without a word. The sources are configure dependencies, so the
# check runs again whenever one of them changes.
include(GoogleTest)

function(imgdefl_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "EVERY_TEST" "LABEL;DISCOVERY_TIMEOUT" "SUITES;TESTS;PROPERTIES")
  set(named FALSE)
  if(arg_SUITES OR arg_TESTS)
    set(named TRUE)
  endif()
  if(NOT arg_LABEL OR (arg_EVERY_TEST AND named) OR (NOT arg_EVERY_TEST AND NOT named) OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "imgdefl_discover_tests(${target}): LABEL, EVERY_TEST or SUITES and TESTS, and "
                        "of gtest_discover_tests' options only DISCOVERY_TIMEOUT and PROPERTIES")
  endif()
  set(options "")
  if(arg_DISCOVERY_TIMEOUT)
    set(options DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT})
  endif()
  if(NOT TARGET ${arg_LABEL}_tests)
    add_custom_target(${arg_LABEL}_tests)
  endif()
  add_dependencies(${arg_LABEL}_tests ${target})
  if(arg_EVERY_TEST)
    gtest_discover_tests(${target} ${options} PROPERTIES ${arg_PROPERTIES} LABELS ${arg_LABEL})
    return()
  endif()

  # Suite.Name of every test declared in the target's C++ sources.
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(declared "")
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${source})
      set(source ${source_dir}/${source})
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(STRINGS ${source} lines REGEX "^TEST(_F)?\\(")
    foreach(line IN LISTS lines)
      if(line MATCHES "^TEST(_F)?\\( *([A-Za-z0-9_]+) *, *([A-Za-z0-9_]+) *\\)")
        list(APPEND declared ${CMAKE_MATCH_2}.${CMAKE_MATCH_3})
      endif()
    endforeach()
  endforeach()

  set(filter "")
  foreach(suite IN LISTS arg_SUITES)
    set(of_suite ${declared})
    list(FILTER of_suite INCLUDE REGEX "^${suite}\\.")
    if(NOT of_suite)
      message(FATAL_ERROR "${target}: no test of the suite ${suite} is declared in its sources, yet "
                          "imgdefl_discover_tests gives the suite the label ${arg_LABEL}: name it as declared")
    endif()
    list(APPEND filter "${suite}.*")
  endforeach()
  foreach(test IN LISTS arg_TESTS)
    if(NOT test IN_LIST declared)
      message(FATAL_ERROR "${target}: the test ${test} is not declared in its sources, yet "
                          "imgdefl_discover_tests gives it the label ${arg_LABEL}: name it as declared")
    endif()
    list(APPEND filter "${test}")
  endforeach()
  list(JOIN filter ":" filter)

  gtest_discover_tests(${target} ${options} TEST_FILTER "${filter}"
                       PROPERTIES ${arg_PROPERTIES} LABELS ${arg_LABEL})
  if(arg_PROPERTIES)
    gtest_discover_tests(${target} ${options} TEST_FILTER "-${filter}" PROPERTIES ${arg_PROPERTIES})
  else()
    gtest_discover_tests(${target} ${options} TEST_FILTER "-${filter}")
  endif()
endfunction()
