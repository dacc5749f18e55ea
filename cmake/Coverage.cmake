# The coverage build: gcov counters in every object, a target that clears them and one that
# reports what the tests ran in the project's own code (the checks and fixtures left out).

find_program(GCOVR_PROGRAM gcovr)
if(NOT GCOVR_PROGRAM)
  message(FATAL_ERROR "The coverage build needs gcovr; '.ci/install-tools --coverage' installs it")
endif()
# The gcov of the compiler that built the counters; gcovr runs it too.
get_filename_component(_compiler_dir "${CMAKE_CXX_COMPILER}" DIRECTORY)
find_program(GCOV_PROGRAM gcov HINTS "${_compiler_dir}" REQUIRED)
include("${CMAKE_CURRENT_LIST_DIR}/PythonInterpreter.cmake")

# Atomic counters, so that tests on worker threads count exactly.
add_compile_options(--coverage -fprofile-update=atomic)
add_link_options(--coverage)

set(SELFTEST_COVERAGE_REPORT_DIR "${PROJECT_BINARY_DIR}/coverage")
set(_covered_folders rules result random runner tests)

# Counters add up over runs; the coverage workflow clears them before its tests.
add_custom_target(coverage_clear
  COMMAND find "${PROJECT_BINARY_DIR}" -name "*.gcda" -delete
  COMMENT "Clearing the coverage counters"
  VERBATIM)

list(TRANSFORM _covered_folders APPEND "/" OUTPUT_VARIABLE _folder_filters)
list(TRANSFORM _folder_filters PREPEND "--filter=")
add_custom_target(coverage_report
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${SELFTEST_COVERAGE_REPORT_DIR}"
  COMMAND "${GCOVR_PROGRAM}" --root "${PROJECT_SOURCE_DIR}" --object-directory "${PROJECT_BINARY_DIR}"
          --gcov-executable "${GCOV_PROGRAM}"
          ${_folder_filters} --exclude-throw-branches --exclude-unreachable-branches
          --html-details "${SELFTEST_COVERAGE_REPORT_DIR}/index.html" --html-title "selftest coverage"
          --json-summary "${SELFTEST_COVERAGE_REPORT_DIR}/summary.json"
  COMMAND "${SELFTEST_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/coverage_summary.py"
          "${SELFTEST_COVERAGE_REPORT_DIR}/summary.json" ${_covered_folders}
  COMMAND "${CMAKE_COMMAND}" -E echo "Report: ${SELFTEST_COVERAGE_REPORT_DIR}/index.html"
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
  USES_TERMINAL
  VERBATIM)
