# Installs the rules as the CMake package `selftest`: a consumer writes
#   find_package(selftest CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE selftest::rules)
# and gets the headers of rules/ and result/, the library and the C++23 requirement; nothing of
# the runner is installed. The self-test program is installed beside it where it is built.

include(CMakePackageConfigHelpers)

set(_package_dir "${CMAKE_INSTALL_LIBDIR}/cmake/selftest")

install(TARGETS selftest_rules selftest_result EXPORT selftestTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES rules/binding.hpp rules/huge_pages.hpp rules/shape.hpp
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/selftest/rules")
install(FILES result/result.hpp DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/selftest/result")
install(EXPORT selftestTargets NAMESPACE selftest:: DESTINATION "${_package_dir}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/selftestConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/selftestConfig.cmake" INSTALL_DESTINATION "${_package_dir}")
# 0.x: a new minor version may change the interface.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/selftestConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/selftestConfig.cmake"
              "${PROJECT_BINARY_DIR}/selftestConfigVersion.cmake"
  DESTINATION "${_package_dir}")

if(TARGET selftest)
  install(TARGETS selftest RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()
