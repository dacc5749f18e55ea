# Derives the source range of each test of a table from the test sources at build time, so that no
# line or column is ever typed by hand.
#
#   add_test_locations(TARGET HEADER SOURCE...)
#
# generates HEADER (a path such as "tests/test_locations.hpp", included under that name) for
# TARGET from the SOURCEs that hold its table and its test functions. The header defines one
# `test_locations::NAME` range for each `runner::test_function<&NAME>` in those sources.

set(_locate_tests_script "${CMAKE_CURRENT_LIST_DIR}/locate_tests.cmake")

function(add_test_locations target header)
  set(output "${PROJECT_BINARY_DIR}/generated/${header}")
  set(sources "")
  foreach(source IN LISTS ARGN)
    get_filename_component(source "${source}" ABSOLUTE)
    list(APPEND sources "${source}")
  endforeach()
  list(JOIN sources "|" joined)
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${output}" "-DSOURCES=${joined}"
            -P "${_locate_tests_script}"
    DEPENDS ${sources} "${_locate_tests_script}"
    COMMENT "Locating the tests of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  target_include_directories(${target} PUBLIC "${PROJECT_BINARY_DIR}/generated")
endfunction()
