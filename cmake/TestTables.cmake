# Test tables: built from the tests' definitions, and each of their tests registered with CTest.
# Included by this project and by the package's config file; the functions find their scripts
# beside this file wherever it is included from.
#
#   selftest_add_tests(TARGET [TIMEOUT SECONDS] [LIBRARIES LIBRARY...])
#
# makes TARGET, a program that links runner_main, a test program: the build writes the source of
# its table (declarations, table and runner::program_tests()) from every SELFTEST_TEST definition
# in TARGET's sources and in those of the LIBRARIES (which TARGET links), adds it to TARGET, and registers each test with CTest as
# discover_table_tests does, bounded by the runner's --timeout SECONDS (SELFTEST_TEST_TIMEOUT by
# default). A test fails in CTest by its exit status alone, so CTest shows the runner's own
# lines. Call it where TARGET is defined, after include(CTest) or enable_testing().
#
#   add_test_table(TARGET FILE)
#
# generates FILE (a path such as "checks/base_checks_table.inc", included under that name) from
# every SELFTEST_TEST definition in TARGET's sources, anew whenever one of them changes; see
# runner/test_table.hpp for how a table includes it. The sources are those that TARGET holds when
# the build is generated, so sources added after the call count too; call it where TARGET is
# defined. Adding or renaming a test needs no change here.
#
#   discover_table_tests(TARGET [TIMEOUT SECONDS] [REPORT_GUARD] [LONG NAME...]
#                        [ONE_AT_A_TIME NAME...])
#
# registers every test of a runner executable's table as its own CTest test. After the
# executable is built, its own `--list --format json` is read and one CTest test is written per
# entry, run as `EXE --exact NAME`, with DEF_SOURCE_LINE from the listing and ignored tests
# disabled. The tests named after LONG, the slowest, are started first (a COST of 100), so that
# a fresh build's CTest, which knows no test's time yet, does not leave them for the end. The
# tests named after ONE_AT_A_TIME, each of which keeps both cores busy, never run beside each
# other (a RESOURCE_LOCK) and count as two of CTest's parallel jobs (PROCESSORS 2). A name that
# the table does not hold fails the build.
#
# Every test is bounded twice: by the runner's --timeout SECONDS (SELFTEST_TEST_TIMEOUT unless
# given), which names the test that hung, and by a CTest TIMEOUT a minute later, for a runner
# whose own timeout fails. With REPORT_GUARD, the test's report is judged besides its exit status,
# so that a runner which exits 0 whatever happened still fails the test: this project's own
# tables, which the runner under test runs, take it.

set(SELFTEST_TEST_TIMEOUT 120 CACHE STRING
    "Seconds a table test may run before its runner ends it; CTest's own limit is a minute more")

function(add_test_table target file)
  get_target_property(source_dir ${target} SOURCE_DIR)
  if(NOT source_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR "add_test_table(${target}) is called in ${CMAKE_CURRENT_SOURCE_DIR}, "
                        "but ${target} is defined in ${source_dir}: call it where the target is "
                        "defined")
  endif()
  set(output "${PROJECT_BINARY_DIR}/generated/${file}")
  # The target's sources as they stand when the build is generated, so that a source added after
  # this call is collected too; relative ones are taken from this directory, as the target's are.
  set(sources "$<TARGET_PROPERTY:${target},SOURCES>")
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${output}" "-DTABLE=${file}"
            "-DSOURCES=$<JOIN:${sources},|>" "-DSOURCE_DIR=${source_dir}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/collect_tests.cmake"
    DEPENDS "${sources}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/collect_tests.cmake"
    COMMENT "Collecting the tests of ${target}"
    VERBATIM)
  # Made before any of the target's sources is compiled; not a source itself, which would make
  # the table depend on itself.
  add_custom_target(${target}_test_table DEPENDS "${output}")
  # Tools that read the sources without building them (clang-tidy) need the tables first.
  set_property(GLOBAL APPEND PROPERTY SELFTEST_TEST_TABLE_TARGETS ${target}_test_table)
  add_dependencies(${target} ${target}_test_table)
  target_include_directories(${target} PUBLIC "${PROJECT_BINARY_DIR}/generated")
endfunction()

function(selftest_add_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "LIBRARIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "selftest_add_tests(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_target_property(source_dir ${target} SOURCE_DIR)
  if(NOT source_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR "selftest_add_tests(${target}) is called in ${CMAKE_CURRENT_SOURCE_DIR}, "
                        "but ${target} is defined in ${source_dir}: call it where the target is "
                        "defined")
  endif()
  set(table "${CMAKE_CURRENT_BINARY_DIR}/${target}_selftest_table.cpp")
  # The target's sources as they stand when the build is generated, its table (and the rule that
  # CMake lists for the command that writes it) left out.
  set(exclude "_selftest_table\\.cpp(\\.rule)?$")
  set(sources "$<FILTER:$<TARGET_PROPERTY:${target},SOURCES>,EXCLUDE,${exclude}>")
  # A library's sources, made whole paths from the library's own directory. The table names each
  # test's function, so the linker takes every test of a static library in.
  foreach(library IN LISTS arg_LIBRARIES)
    list(APPEND sources "$<PATH:ABSOLUTE_PATH,$<FILTER:$<TARGET_PROPERTY:${library},SOURCES>,\
EXCLUDE,${exclude}>,$<TARGET_PROPERTY:${library},SOURCE_DIR>>")
  endforeach()
  add_custom_command(OUTPUT "${table}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${table}" -DPROGRAM=ON
            "-DSOURCES=$<JOIN:${sources},|>" "-DSOURCE_DIR=${source_dir}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/collect_tests.cmake"
    DEPENDS "${sources}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/collect_tests.cmake"
    COMMENT "Collecting the tests of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${table}")
  set(timeout)
  if(DEFINED arg_TIMEOUT)
    set(timeout TIMEOUT ${arg_TIMEOUT})
  endif()
  discover_table_tests(${target} ${timeout})
endfunction()

function(discover_table_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "REPORT_GUARD" "TIMEOUT" "LONG;ONE_AT_A_TIME")
  set(runner_timeout ${SELFTEST_TEST_TIMEOUT})
  if(DEFINED arg_TIMEOUT)
    set(runner_timeout ${arg_TIMEOUT})
  endif()
  if(NOT runner_timeout MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "discover_table_tests(${target}): TIMEOUT must be a whole number of "
                        "seconds above 0, not '${runner_timeout}'")
  endif()
  math(EXPR ctest_timeout "${runner_timeout} + 60")
  list(JOIN arg_LONG "|" long_tests)
  list(JOIN arg_ONE_AT_A_TIME "|" alone_tests)
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_table_tests.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DEXECUTABLE=$<TARGET_FILE:${target}>"
            "-DOUTPUT=${tests_file}" "-DRUNNER_TIMEOUT=${runner_timeout}"
            "-DCTEST_TIMEOUT=${ctest_timeout}" "-DLONG_TESTS=${long_tests}"
            "-DALONE_TESTS=${alone_tests}" "-DLOCK=${target}_one_at_a_time"
            "-DREPORT_GUARD=${arg_REPORT_GUARD}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/write_table_tests.cmake"
    BYPRODUCTS "${tests_file}"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
