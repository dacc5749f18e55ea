# Installs the rules and the runner as the CMake package `selftest`. A consumer writes
#   find_package(selftest 0.3 CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE selftest::rules)
#   target_link_libraries(app_tests PRIVATE selftest::runner_main)
#   selftest_add_tests(app_tests)
# and gets the headers of rules/, result/ and the runner's, the libraries, the C++23 requirement
# and the test tables' functions with their scripts (docs/adopting.md). The self-test program is
# installed beside it where it is built.

include(CMakePackageConfigHelpers)

set(_package_dir "${CMAKE_INSTALL_LIBDIR}/cmake/selftest")

# The runner's layers go too, as the static libraries that selftest::runner links; a user names
# only selftest::runner or selftest::runner_main.
set(_runner_libraries runner_api runner_core runner_command_line runner_reports runner_process
    runner runner_main)
install(TARGETS selftest_rules selftest_result ${_runner_libraries} EXPORT selftestTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES rules/binding.hpp rules/huge_pages.hpp rules/shape.hpp
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/selftest/rules")
install(FILES result/result.hpp DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/selftest/result")
# What a test file and a program's own main() include; the layers' headers stay inside.
install(FILES runner/check.hpp runner/expression.hpp runner/line_output.hpp runner/program_tests.hpp runner/run.hpp
              runner/test_case.hpp runner/test_function.hpp runner/test_table.hpp
              runner/testing.hpp runner/version.hpp
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/selftest/runner")
install(EXPORT selftestTargets NAMESPACE selftest:: DESTINATION "${_package_dir}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/selftestConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/selftestConfig.cmake" INSTALL_DESTINATION "${_package_dir}")
# 0.x: a new minor version may change the interface.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/selftestConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/selftestConfig.cmake"
              "${PROJECT_BINARY_DIR}/selftestConfigVersion.cmake"
              "${CMAKE_CURRENT_LIST_DIR}/TestTables.cmake"
              "${CMAKE_CURRENT_LIST_DIR}/collect_tests.cmake"
              "${CMAKE_CURRENT_LIST_DIR}/write_table_tests.cmake"
  DESTINATION "${_package_dir}")

if(TARGET selftest)
  install(TARGETS selftest RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()
