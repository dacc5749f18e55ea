# SELFTEST_PYTHON: the Python interpreter that the checks and the coverage report run.
#
# It is the interpreter itself, not a launcher in front of it: a version manager's shim (such as
# pyenv's) runs several shell scripts before Python on every call, and the checks call Python
# hundreds of times a run: the shims took a sizeable share of the tests' CPU
# (docs/measurements.md#what-the-ci-settings-save). It is the interpreter the launcher chose when
# the build was configured: another one is chosen with -DPython3_EXECUTABLE=PATH (SELFTEST_PYTHON
# is worked out anew at each configure). Python3_EXECUTABLE and Python3::Interpreter, which a
# project that adds this one may use too, are left as found.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND "${Python3_EXECUTABLE}" -c "import sys; print(sys.executable)"
  OUTPUT_VARIABLE _selftest_python
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _selftest_python_status)
if(_selftest_python_status EQUAL 0 AND IS_ABSOLUTE "${_selftest_python}"
   AND EXISTS "${_selftest_python}")
  set(SELFTEST_PYTHON "${_selftest_python}" CACHE INTERNAL "The Python interpreter of the checks")
else()
  set(SELFTEST_PYTHON "${Python3_EXECUTABLE}" CACHE INTERNAL "The Python interpreter of the checks")
endif()

# SELFTEST_REPORT_PYTHON: the interpreter that reads the runner's machine reports
# (checks/read_report.py), which holds them to their schemas with Debian's python3-jsonschema and
# python3-junitparser: Debian's own /usr/bin/python3, which sees them where a version manager's
# Python does not. Another is chosen with -DSELFTEST_REPORT_PYTHON=PATH; one without the modules
# fails every check that reads a report, saying which module is missing.
find_program(SELFTEST_REPORT_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH
             DOC "The Python interpreter that reads the runner's reports, with Debian's modules")
if(NOT SELFTEST_REPORT_PYTHON)
  set(SELFTEST_REPORT_PYTHON "${SELFTEST_PYTHON}" CACHE FILEPATH
      "The Python interpreter that reads the runner's reports, with Debian's modules" FORCE)
endif()
