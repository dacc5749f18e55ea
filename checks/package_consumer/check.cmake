# Script mode: builds the consumer project against the rules and the runner in one of two ways,
# runs it, and reads what each of its tests ended with, through CTest and through the runner's
# JSON Lines report.
#   MODE=installed     installs BUILD_DIR into a fresh prefix and uses find_package
#   MODE=subdirectory  adds SOURCE_DIR to the consumer's build with add_subdirectory
# WORK_DIR is emptied first. Any failing step ends the script with an error. The consumer is built
# with the compiler CXX_COMPILER and the flags CXX_FLAGS and EXE_LINKER_FLAGS of the build it
# checks, so that both sides use one standard library. PYTHON runs READ_REPORT, the checks' reader
# of a report.
cmake_minimum_required(VERSION 3.25)

# Runs a command that must succeed; its output is left in step_output.
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${command}\nfailed (${status}):\n${out}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

# Runs a command that must end with exit status `expected`; its output is left in step_output.
function(step_ending expected)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status STREQUAL expected)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${command}\nended with ${status}, not ${expected}:\n${out}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

function(require_in text pattern what)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${MODE}: ${what}: no match for ${pattern} in:\n${text}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(consumer_build "${WORK_DIR}/build")
set(configure "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}" -B "${consumer_build}" -G Ninja
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
if(MODE STREQUAL "installed")
  set(prefix "${WORK_DIR}/prefix")
  step("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
  foreach(expected IN ITEMS include/selftest/rules/binding.hpp include/selftest/rules/shape.hpp
                            include/selftest/result/result.hpp include/selftest/runner/testing.hpp
                            include/selftest/runner/run.hpp lib/cmake/selftest/TestTables.cmake
                            lib/cmake/selftest/collect_tests.cmake bin/selftest)
    if(NOT EXISTS "${prefix}/${expected}")
      message(FATAL_ERROR "the install lacks ${expected}")
    endif()
  endforeach()
  step(${configure} "-DCMAKE_PREFIX_PATH=${prefix}")
  string(REGEX MATCH "found selftest ([0-9.]+)" found "${step_output}")
  set(package_version "${CMAKE_MATCH_1}")
elseif(MODE STREQUAL "subdirectory")
  step(${configure} "-DSELFTEST_SOURCE_DIR=${SOURCE_DIR}")
else()
  message(FATAL_ERROR "MODE must be installed or subdirectory")
endif()
step("${CMAKE_COMMAND}" --build "${consumer_build}")
step("${consumer_build}/consumer")
if(MODE STREQUAL "installed")
  # The program answers with the version of the package it was built from.
  step("${consumer_build}/textkit_tests" --version)
  if(NOT step_output STREQUAL "selftest runner ${package_version}\n")
    message(FATAL_ERROR "textkit_tests --version says '${step_output}', but the package found is "
                        "'${package_version}'")
  endif()
endif()

# CTest holds the consumer's eight tests (two of them the rows of one) and nothing of the runner's
# own project.
set(tests textkit_tests::library::split_of_nothing_is_one_empty_field
    textkit_tests::process::crashes textkit_tests::process::hangs
    textkit_tests::process::leaves_a_helper_running
    textkit_tests::split_counts_fields/empty textkit_tests::split_counts_fields/three
    textkit_tests::split_drops_a_trailing_comma textkit_tests::split_keeps_empty_fields)
step("${CMAKE_CTEST_COMMAND}" --test-dir "${consumer_build}" --show-only=json-v1)
set(listing "${step_output}")
string(JSON count LENGTH "${listing}" tests)
set(listed "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON name GET "${listing}" tests ${index} name)
    list(APPEND listed "${name}")
  endforeach()
endif()
list(SORT listed)
if(NOT listed STREQUAL tests)
  message(FATAL_ERROR "${MODE}: CTest lists ${listed}, not ${tests}")
endif()

# Each test ends in CTest by the runner's exit status, with the runner's own line in its output.
step_ending(8 "${CMAKE_CTEST_COMMAND}" --test-dir "${consumer_build}" --output-on-failure)
set(ctest_output "${step_output}")
if(ctest_output MATCHES "regular expression")
  message(FATAL_ERROR "${MODE}: CTest judged a test by a regular expression:\n${ctest_output}")
endif()
foreach(passing IN ITEMS split_keeps_empty_fields library::split_of_nothing_is_one_empty_field
                         split_counts_fields/empty split_counts_fields/three)
  require_in("${ctest_output}" "textkit_tests::${passing} [.]+ +Passed" "a pass")
endforeach()
foreach(failing IN ITEMS process::crashes process::hangs process::leaves_a_helper_running
                         split_drops_a_trailing_comma)
  require_in("${ctest_output}" "textkit_tests::${failing} [.]+[*]+Failed" "a failed test")
  require_in("${ctest_output}" "FAILED +textkit_tests::${failing}" "the runner's line")
endforeach()
require_in("${ctest_output}" "50% tests passed, 4 tests failed out of 8" "the summary")

# The runner's own report: each test's verdict and cause.
set(report "${WORK_DIR}/report.jsonl")
step_ending(1 "${consumer_build}/textkit_tests" --timeout 3 --json "${report}")
execute_process(COMMAND "${PYTHON}" "${READ_REPORT}" json INPUT_FILE "${report}"
                RESULT_VARIABLE status OUTPUT_VARIABLE verdicts ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${MODE}: the report cannot be read (${status}): ${errors}")
endif()
foreach(expected IN ITEMS
    "textkit_tests::split_keeps_empty_fields passed"
    "textkit_tests::library::split_of_nothing_is_one_empty_field passed"
    "textkit_tests::split_counts_fields/empty passed"
    "textkit_tests::split_counts_fields/three passed"
    # The first failed check is the cause, with its values; the second is in the output.
    "textkit_tests::split_drops_a_trailing_comma failure check \"split_tests.cpp:16: SELFTEST_CHECK[(]textkit::split[(]\\\\\"a,b,\\\\\"[)].size[(][)] == 2u[)] failed: 3 == 2\""
    "textkit_tests::split_drops_a_trailing_comma output \"[^\n]*split_tests.cpp:17: SELFTEST_CHECK[(]textkit::split[(]\\\\\"a,b,\\\\\"[)].back[(][)] == \\\\\"b\\\\\"[)] failed: \\\\\"\\\\\" == \\\\\"b\\\\\""
    "textkit_tests::process::crashes failure crash \"[^\n]*SIGABRT"
    "textkit_tests::process::hangs failure timeout "
    "textkit_tests::process::leaves_a_helper_running failure leak \"[^\n]*sleep"
    "passed=4 failed=4 ignored=0")
  require_in("${verdicts}" "${expected}" "a verdict")
endforeach()
message(STATUS "${MODE}: the eight tests ended as written:\n${verdicts}")
