# Script mode: builds and runs the consumer project against the rules, in one of two ways.
#   MODE=installed     installs BUILD_DIR into a fresh prefix and uses find_package
#   MODE=subdirectory  adds SOURCE_DIR to the consumer's build with add_subdirectory
# WORK_DIR is emptied first. Any failing step ends the script with an error. The consumer is built
# with the compiler CXX_COMPILER and the flags CXX_FLAGS and EXE_LINKER_FLAGS of the build it
# checks, so that both sides use one standard library.
cmake_minimum_required(VERSION 3.25)

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${command}\nfailed (${status}):\n${out}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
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
                            include/selftest/result/result.hpp bin/selftest)
    if(NOT EXISTS "${prefix}/${expected}")
      message(FATAL_ERROR "the install lacks ${expected}")
    endif()
  endforeach()
  file(GLOB_RECURSE runner_files "${prefix}/*runner*")
  if(runner_files)
    message(FATAL_ERROR "the install holds parts of the runner: ${runner_files}")
  endif()
  step(${configure} "-DCMAKE_PREFIX_PATH=${prefix}")
elseif(MODE STREQUAL "subdirectory")
  step(${configure} "-DSELFTEST_SOURCE_DIR=${SOURCE_DIR}")
else()
  message(FATAL_ERROR "MODE must be installed or subdirectory")
endif()
step("${CMAKE_COMMAND}" --build "${consumer_build}")
step("${consumer_build}/consumer")
message(STATUS "${MODE}: ${step_output}")
