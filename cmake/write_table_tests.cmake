# Script mode: writes OUTPUT, the CTest tests of the runner executable EXECUTABLE, from its
# JSON listing. Run after each build by discover_table_tests(). Each test runs under the runner's
# own --timeout RUNNER_TIMEOUT, so that a hang is reported by name, and under CTest's TIMEOUT
# CTEST_TIMEOUT, in case the runner's own fails. The tests named in LONG_TESTS, separated by "|",
# start first; those named in ALONE_TESTS hold the RESOURCE_LOCK LOCK and count as two of CTest's
# jobs (PROCESSORS 2). With REPORT_GUARD true, a test also fails when its report says a test
# failed or none passed, whatever the exit status; otherwise the exit status alone judges it.

cmake_policy(VERSION 3.25)

execute_process(
  COMMAND "${EXECUTABLE}" --list --format json
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${EXECUTABLE} failed (${status}): ${errors}")
endif()

string(REPLACE "|" ";" LONG_TESTS "${LONG_TESTS}")
string(REPLACE "|" ";" ALONE_TESTS "${ALONE_TESTS}")
string(JSON count LENGTH "${listing}" tests)
set(content "")
set(found "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON name GET "${listing}" tests ${index} name)
    string(JSON ignored GET "${listing}" tests ${index} ignored)
    string(JSON file GET "${listing}" tests ${index} file)
    string(JSON line GET "${listing}" tests ${index} line)
    string(APPEND content
      "add_test([==[${name}]==] \"${EXECUTABLE}\" --exact [==[${name}]==] --timeout ${RUNNER_TIMEOUT})\n"
      "set_tests_properties([==[${name}]==] PROPERTIES DEF_SOURCE_LINE [==[${file}:${line}]==]"
      " TIMEOUT ${CTEST_TIMEOUT}")
    if(REPORT_GUARD)
      # The report is judged as well as the exit status, so that a runner which exits 0 whatever
      # happened still shows a failed or missing test.
      string(APPEND content " FAIL_REGULAR_EXPRESSION"
        " [==[result: 0 passed;result: [0-9]+ passed, [1-9][0-9]* failed]==]")
    endif()
    if(ignored)
      string(APPEND content " DISABLED TRUE")
    endif()
    if(name IN_LIST LONG_TESTS)
      string(APPEND content " COST 100")
      list(APPEND found "${name}")
    endif()
    if(name IN_LIST ALONE_TESTS)
      # It keeps both cores busy: CTest counts it as two of its jobs.
      string(APPEND content " RESOURCE_LOCK ${LOCK} PROCESSORS 2")
      list(APPEND found "${name}")
    endif()
    string(APPEND content ")\n")
  endforeach()
endif()
foreach(name IN LISTS LONG_TESTS ALONE_TESTS)
  if(NOT name IN_LIST found)
    message(FATAL_ERROR "${EXECUTABLE} has no test ${name}, named in its discover_table_tests()")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${content}")
