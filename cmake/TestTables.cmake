# Test tables: built from the tests' definitions, and each of their tests registered with CTest.
# Included by this project and by the package's config file; the functions find their scripts
# beside this file wherever it is included from.
#
#   selftest_add_tests(TARGET [TIMEOUT SECONDS] [LIBRARIES LIBRARY...])
#
# makes TARGET, a program that links runner_main, a test program: each C++ file of TARGET and of
# the LIBRARIES (which TARGET links) is compiled with a table of its SELFTEST_TEST definitions
# after it, and the program's table (runner::program_tests()) merges those when it starts; each
# test is registered with CTest as discover_table_tests does, bounded by the runner's --timeout
# SECONDS (SELFTEST_TEST_TIMEOUT by default). A test fails in CTest by its exit status alone, so CTest shows the runner's own
# lines. Call it where TARGET is defined, after include(CTest) or enable_testing().
#
#   add_test_table(TARGET FILE)
#
# generates FILE (a path such as "checks/base_checks_table.inc", included under that name) from
# every SELFTEST_TEST definition in TARGET's sources, anew whenever one of them changes; see
# runner/test_table.hpp for how a table includes it. The sources are those that TARGET holds when
# the build is generated, so sources added after the call count too; call it where TARGET is
# defined. Adding or renaming a test needs no change here.
#
#   discover_table_tests(TARGET [TIMEOUT SECONDS] [REPORT_GUARD] [LONG NAME...]
#                        [ONE_AT_A_TIME NAME...])
#
# registers every test of a runner executable's table as its own CTest test. After the
# executable is built, its own `--list --format json` is read and one CTest test is written per
# entry, run as `EXE --exact NAME`, with DEF_SOURCE_LINE from the listing and ignored tests
# disabled. The tests named after LONG, the slowest, are started first (a COST of 100), so that
# a fresh build's CTest, which knows no test's time yet, does not leave them for the end. The
# tests named after ONE_AT_A_TIME, each of which keeps both cores busy, never run beside each
# other (a RESOURCE_LOCK) and count as two of CTest's parallel jobs (PROCESSORS 2). A name that
# the table does not hold fails the build.
#
# Every test is bounded twice: by the runner's --timeout SECONDS (SELFTEST_TEST_TIMEOUT unless
# given), which names the test that hung, and by a CTest TIMEOUT a minute later, for a runner
# whose own timeout fails. With REPORT_GUARD, the test's report is judged besides its exit status,
# so that a runner which exits 0 whatever happened still fails the test: this project's own
# tables, which the runner under test runs, take it.

set(SELFTEST_TEST_TIMEOUT 120 CACHE STRING
    "Seconds a table test may run before its runner ends it; CTest's own limit is a minute more")

function(add_test_table target file)
  get_target_property(source_dir ${target} SOURCE_DIR)
  if(NOT source_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR "add_test_table(${target}) is called in ${CMAKE_CURRENT_SOURCE_DIR}, "
                        "but ${target} is defined in ${source_dir}: call it where the target is "
                        "defined")
  endif()
  set(output "${PROJECT_BINARY_DIR}/generated/${file}")
  # The target's sources as they stand when the build is generated, so that a source added after
  # this call is collected too; relative ones are taken from this directory, as the target's are.
  set(sources "$<TARGET_PROPERTY:${target},SOURCES>")
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${output}" "-DTABLE=${file}"
            "-DSOURCES=$<JOIN:${sources},|>" "-DSOURCE_DIR=${source_dir}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/collect_tests.cmake"
    DEPENDS "${sources}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/collect_tests.cmake"
    COMMENT "Collecting the tests of ${target}"
    VERBATIM)
  # Made before any of the target's sources is compiled; not a source itself, which would make
  # the table depend on itself.
  add_custom_target(${target}_test_table DEPENDS "${output}")
  # Tools that read the sources without building them (clang-tidy) need the tables first.
  set_property(GLOBAL APPEND PROPERTY SELFTEST_TEST_TABLE_TARGETS ${target}_test_table)
  add_dependencies(${target} ${target}_test_table)
  target_include_directories(${target} PUBLIC "${PROJECT_BINARY_DIR}/generated")
endfunction()

function(selftest_add_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "LIBRARIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "selftest_add_tests(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_target_property(source_dir ${target} SOURCE_DIR)
  if(NOT source_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR "selftest_add_tests(${target}) is called in ${CMAKE_CURRENT_SOURCE_DIR}, "
                        "but ${target} is defined in ${source_dir}: call it where the target is "
                        "defined")
  endif()
  foreach(library IN LISTS arg_LIBRARIES)
    if(NOT TARGET ${library})
      message(FATAL_ERROR "selftest_add_tests(${target}): LIBRARIES names ${library}, which is "
                          "not a target (yet): define the library before this call")
    endif()
  endforeach()
  # Once this directory is read whole, so that sources added to the target after this call count.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _selftest_collect_program [[${target}]] \
[[${arg_LIBRARIES}]])")
  set(timeout)
  if(DEFINED arg_TIMEOUT)
    set(timeout TIMEOUT ${arg_TIMEOUT})
  endif()
  discover_table_tests(${target} ${timeout})
endfunction()

# Each C++ source of `target` and of the `libraries` is compiled with its own table after it: in
# the target's sources, a generated file that includes the source and then its table takes the
# source's place (another target that compiles the same file is left as it is), so that a test's
# entry sees all that its file sees: a fixture or rows defined there, an anonymous namespace. The
# program's table merges the files' tables when the program starts; runner_main's main() runs it.
function(_selftest_collect_program target libraries)
  set(symbols "")
  foreach(owner IN LISTS target libraries)
    get_target_property(owner_sources ${owner} SOURCES)
    get_target_property(owner_dir ${owner} SOURCE_DIR)
    get_target_property(owner_binary_dir ${owner} BINARY_DIR)
    set(kept_sources "")
    set(wrappers "")
    set(tables "")
    foreach(source IN LISTS owner_sources)
      if(source MATCHES "/selftest_tables/[^/]*_([0-9a-f]+)\\.cpp$")
        # Taken by an earlier program already (a library that both list).
        list(APPEND symbols "selftest_file_tests_${CMAKE_MATCH_1}")
        list(APPEND kept_sources "${source}")
        continue()
      endif()
      if(source MATCHES "^\\$<TARGET_OBJECTS:")
        list(APPEND kept_sources "${source}")
        continue()
      endif()
      if(source MATCHES "\\$<")
        message(FATAL_ERROR "selftest_add_tests(${target}): ${owner} lists the source "
                            "'${source}', a generator expression, whose tests cannot be "
                            "collected when CMake reads the project. List the file plainly, or "
                            "put it in a library of its own that the program links.")
      endif()
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${owner_dir}")
      get_filename_component(extension "${path}" LAST_EXT)
      string(REGEX REPLACE "^\\." "" extension "${extension}")
      get_source_file_property(language "${path}" TARGET_DIRECTORY ${owner} LANGUAGE)
      if(NOT language)
        set(language "")
        if(extension IN_LIST CMAKE_CXX_SOURCE_FILE_EXTENSIONS)
          set(language CXX)
        endif()
      endif()
      if(NOT language STREQUAL "CXX")
        # A file the target does not compile as C++ (a header, a C file) holds no test; one that
        # says it does would otherwise be left out without a word.
        if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
          file(STRINGS "${path}" markers REGEX "^[ \t]*SELFTEST_TEST\\(" LIMIT_COUNT 1)
          if(markers AND NOT extension MATCHES "^(h|hh|hpp|hxx|inc|ipp|tpp)$")
            message(FATAL_ERROR "selftest_add_tests(${target}): ${path} marks a test, but "
                                "${owner} does not compile it as C++; give it a C++ extension "
                                "or set its LANGUAGE to CXX")
          endif()
        endif()
        list(APPEND kept_sources "${source}")
        continue()
      endif()
      # One table for each file of each target that compiles it: a library that two programs
      # list is done once.
      string(MD5 id "${owner}|${path}")
      string(SUBSTRING "${id}" 0 16 id)
      set(symbol "selftest_file_tests_${id}")
      list(APPEND symbols ${symbol})
      get_filename_component(stem "${path}" NAME_WE)
      set(wrapper "${owner_binary_dir}/selftest_tables/${stem}_${id}.cpp")
      list(APPEND kept_sources "${wrapper}")
      get_property(done GLOBAL PROPERTY SELFTEST_COLLECTED_${id})
      if(done)
        continue()
      endif()
      set_property(GLOBAL PROPERTY SELFTEST_COLLECTED_${id} TRUE)
      set(table "${owner_binary_dir}/selftest_tables/${stem}_${id}_table.inc")
      string(CONCAT content
        "// Generated by selftest_add_tests: ${path}, then its table of tests.\n"
        "#include \"${path}\"\n#include \"${table}\"\n")
      _selftest_write_if_changed("${wrapper}" "${content}")
      add_custom_command(OUTPUT "${table}"
        COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${table}" "-DFILE_TABLE=${symbol}"
                "-DSOURCES=${path}" -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/collect_tests.cmake"
        DEPENDS "${path}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/collect_tests.cmake"
        COMMENT "Collecting the tests of ${source}"
        VERBATIM)
      list(APPEND tables "${table}")
      # The file's own settings go with it.
      foreach(property IN ITEMS COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS
                                INCLUDE_DIRECTORIES OBJECT_DEPENDS SKIP_PRECOMPILE_HEADERS
                                SKIP_UNITY_BUILD_INCLUSION UNITY_GROUP)
        get_source_file_property(value "${path}" TARGET_DIRECTORY ${owner} ${property})
        if(value)
          set_source_files_properties("${wrapper}" TARGET_DIRECTORY ${owner}
                                      PROPERTIES ${property} "${value}")
        endif()
      endforeach()
      list(APPEND wrappers "${wrapper}")
    endforeach()
    set_property(TARGET ${owner} PROPERTY SOURCES ${kept_sources})
    if(wrappers)
      # The tables are made before any of the owner's files is compiled.
      set(tables_target ${owner}_selftest_tables_for_${target})
      add_custom_target(${tables_target} DEPENDS ${tables})
      add_dependencies(${owner} ${tables_target})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES symbols)

  # A library of the program's own that marks tests, left out of LIBRARIES, would lose them
  # without a word: the program's table names only the files it was told of.
  get_target_property(linked ${target} LINK_LIBRARIES)
  foreach(library IN LISTS linked)
    if(NOT TARGET "${library}")
      continue()
    endif()
    get_target_property(aliased "${library}" ALIASED_TARGET)
    if(aliased)
      set(library "${aliased}")
    endif()
    get_target_property(imported ${library} IMPORTED)
    get_target_property(type ${library} TYPE)
    if(library IN_LIST libraries OR imported OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(library_sources ${library} SOURCES)
    get_target_property(library_dir ${library} SOURCE_DIR)
    foreach(source IN LISTS library_sources)
      if(source MATCHES "\\$<")
        continue()
      endif()
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${library_dir}")
      if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
        file(STRINGS "${path}" markers REGEX "^[ \t]*SELFTEST_TEST\\(" LIMIT_COUNT 1)
        if(markers)
          message(FATAL_ERROR "selftest_add_tests(${target}): ${target} links ${library}, whose "
                              "${path} marks tests; name it in LIBRARIES so that they run: "
                              "selftest_add_tests(${target} LIBRARIES ${library})")
        endif()
      endif()
    endforeach()
  endforeach()

  set(declarations "")
  set(spans "")
  foreach(symbol IN LISTS symbols)
    string(APPEND declarations "extern const std::span<const runner::TestCase> ${symbol};\n")
    string(APPEND spans "      ${symbol},\n")
  endforeach()
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(program_table "${binary_dir}/selftest_tables/${target}_program_tests.cpp")
  string(CONCAT content
    "// Generated by selftest_add_tests: the table of ${target}, its files' tables merged.\n"
    "#include <span>\n#include <vector>\n\n"
    "#include \"runner/program_tests.hpp\"\n\n"
    "${declarations}\n"
    "std::span<const runner::TestCase> runner::program_tests() {\n"
    "  static const std::vector<runner::TestCase> tests = runner::merge_tables({\n"
    "${spans}"
    "  });\n"
    "  return tests;\n"
    "}\n")
  _selftest_write_if_changed("${program_table}" "${content}")
  target_sources(${target} PRIVATE "${program_table}")
endfunction()

# Writes `content` to `path`, only where that changes it: nothing is rebuilt for nothing.
function(_selftest_write_if_changed path content)
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${path}" "${content}")
  endif()
endfunction()

function(discover_table_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "REPORT_GUARD" "TIMEOUT" "LONG;ONE_AT_A_TIME")
  set(runner_timeout ${SELFTEST_TEST_TIMEOUT})
  if(DEFINED arg_TIMEOUT)
    set(runner_timeout ${arg_TIMEOUT})
  endif()
  if(NOT runner_timeout MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "discover_table_tests(${target}): TIMEOUT must be a whole number of "
                        "seconds above 0, not '${runner_timeout}'")
  endif()
  math(EXPR ctest_timeout "${runner_timeout} + 60")
  list(JOIN arg_LONG "|" long_tests)
  list(JOIN arg_ONE_AT_A_TIME "|" alone_tests)
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_table_tests.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DEXECUTABLE=$<TARGET_FILE:${target}>"
            "-DOUTPUT=${tests_file}" "-DRUNNER_TIMEOUT=${runner_timeout}"
            "-DCTEST_TIMEOUT=${ctest_timeout}" "-DLONG_TESTS=${long_tests}"
            "-DALONE_TESTS=${alone_tests}" "-DLOCK=${target}_one_at_a_time"
            "-DREPORT_GUARD=${arg_REPORT_GUARD}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/write_table_tests.cmake"
    BYPRODUCTS "${tests_file}"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
