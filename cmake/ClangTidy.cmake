# The clang_tidy target: SELFTEST_CLANG_TIDY, with the checks of the committed .clang-tidy, on
# every source of the build's compile_commands.json, in parallel; any finding fails it.
find_program(SELFTEST_RUN_CLANG_TIDY
  NAMES "run-${SELFTEST_CLANG_TIDY}" run-clang-tidy
  REQUIRED)
add_custom_target(clang_tidy
  COMMAND "${SELFTEST_RUN_CLANG_TIDY}" -quiet "-clang-tidy-binary=${SELFTEST_CLANG_TIDY}"
          -p "${PROJECT_BINARY_DIR}"
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
  COMMENT "clang-tidy on every source"
  VERBATIM)
