# Python for the checks and the coverage report: Python3_EXECUTABLE and Python3::Interpreter.
#
# They name the interpreter itself, not a launcher in front of it: a version manager's shim (such
# as pyenv's) runs several shell scripts before Python on every call, and the checks call Python
# hundreds of times a run; under the sanitizers the shims took a tenth of the tests' time. The
# interpreter is the one the launcher chose when the build was configured.
include_guard(GLOBAL)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND "${Python3_EXECUTABLE}" -c "import sys; print(sys.executable)"
  OUTPUT_VARIABLE _selftest_python
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _selftest_python_status)
if(_selftest_python_status EQUAL 0 AND IS_ABSOLUTE "${_selftest_python}"
   AND EXISTS "${_selftest_python}" AND NOT _selftest_python STREQUAL Python3_EXECUTABLE)
  message(STATUS "Python: ${_selftest_python} (behind ${Python3_EXECUTABLE})")
  set(Python3_EXECUTABLE "${_selftest_python}")
  set_property(TARGET Python3::Interpreter PROPERTY IMPORTED_LOCATION "${_selftest_python}")
endif()
