# Script mode: writes OUTPUT, the entries of a test table, one runner::TestCase for each function
# that SOURCES (a |-separated list of files) mark as a test:
#
#   SELFTEST_TEST(ATTRIBUTES)         at the start of a line; ATTRIBUTES may be empty
#   RETURN_TYPE NAME() {              the definition that follows, on the next lines
#
# Each entry holds the function, the range of NAME in its file (lines and columns from 1, columns
# in bytes, the end just after the name) and ATTRIBUTES; it stands inside the same #if blocks as
# the definition, behind a #line that points the compiler's messages at the definition. A marker
# without such a definition, or two tests of one name, stop the build naming file and function.
# Each entry first asks whether the table can see its function, so that a missing declaration
# stops the build with a sentence saying where one is needed.
#
# Relative SOURCES are taken from SOURCE_DIR, and empty items skipped. TABLE is the name under
# which the table's file includes OUTPUT (by default OUTPUT's file name).
#
# With FILE_TABLE=SYMBOL, SOURCES is one file of a program that links runner_main, and OUTPUT the
# end of that file's translation unit: the file's sorted table, which sees all that the file sees
# (its fixtures, its rows, its anonymous namespaces), and `SYMBOL`, a span of it with external
# linkage that the program's table (selftest_add_tests) merges with the other files'. A file
# without a test gives an empty span. The table stands after the whole file, as if the file
# included it last.
#
# An entry's #if blocks are read again where the table includes it, so they say whether the test
# exists only where nothing can have changed their macros in between. A test inside an #if block
# is therefore refused, naming its file and line, unless its own file includes the table after it
# with no #define, #undef, #include or push or pop of a macro in between, and its conditions read
# nothing that depends on where they are read (__LINE__, __COUNTER__, __INCLUDE_LEVEL__, or the
# search of __has_include("...") and __has_include_next).
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED TABLE)
  get_filename_component(TABLE "${OUTPUT}" NAME)
endif()
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" table_pattern "${TABLE}")
string(REPLACE "|" ";" listed "${SOURCES}")
set(sources "")
foreach(source IN LISTS listed)
  if(NOT source STREQUAL "")
    if(DEFINED SOURCE_DIR)
      get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${SOURCE_DIR}")
    endif()
    list(APPEND sources "${source}")
  endif()
endforeach()
set(space "[ \t\r\n]")
# The marker's arguments: anything but a parenthesis or a quote, whole string literals, and calls
# whose arguments hold neither (`.required_end = runner::killed_by(SIGABRT)`).
set(marker "SELFTEST_TEST\\(([^()\"]|\"[^\"\n]*\"|\\([^()\"]*\\))*\\)")
string(CONCAT definition "^(${marker}[ \t\r]*\n${space}*[^(){};#/]*[^A-Za-z0-9_(){};#/:])"
                         "([A-Za-z_][A-Za-z0-9_]*)${space}*\\(([^()]*)\\)[^(){};]*{")
# The directives that open, continue or close a block, and those that may change a macro.
set(directive
    "#[ \t]*(if|ifdef|ifndef|elif|elifdef|elifndef|else|endif|define|undef|include|pragma)")
# What a condition reads that depends on where it is read.
set(placed "__(LINE|COUNTER|INCLUDE_LEVEL)__|__has_include_next|__has_include[ \t]*\\([ \t]*\"")

# Line and column (from 1) of byte `offset` of `text`.
function(position_of text offset out_line out_column)
  string(SUBSTRING "${text}" 0 ${offset} before)
  string(REGEX REPLACE "[^\n]" "" breaks "${before}")
  string(LENGTH "${breaks}" line)
  string(FIND "${before}" "\n" last_break REVERSE)
  math(EXPR line "${line} + 1")
  math(EXPR column "${offset} - ${last_break}")
  set(${out_line} ${line} PARENT_SCOPE)
  set(${out_column} ${column} PARENT_SCOPE)
endfunction()

# What the scope scan below reads: comments and literals, whose braces do not count, a namespace
# opened, and any other brace. A `[`, `]` or `;` of the text is blanked before, as a CMake list
# would take it for its own.
string(CONCAT scope_token "//[^\n]*|/\\*([^*]|\\*+[^*/])*\\*+/|R\"\\(([^)]|\\)+[^)\"])*\\)+\"|"
                          "\"([^\"\\\\\n]|\\\\.)*\"|'([^'\\\\\n]|\\\\.)*'|"
                          "inline${space}+namespace${space}+[A-Za-z_][A-Za-z0-9_]*${space}*{|"
                          "[A-Za-z0-9_]*namespace(${space}+[A-Za-z_][A-Za-z0-9_:]*)?${space}*{|[{}]")

# Follows the scopes opened and closed in `text` from those in the variable `scopes_var`: an
# element per open scope, "ns:NAME" for a namespace ("ns:" when anonymous, "ns:inline NAME" for an
# inline one) and "{" for any other.
function(follow_scopes text scopes_var)
  set(scopes "${${scopes_var}}")
  string(REGEX REPLACE "[][;]" " " text "${text}")
  string(REGEX MATCHALL "${scope_token}" tokens "${text}")
  foreach(token IN LISTS tokens)
    if(token STREQUAL "}")
      if(NOT scopes STREQUAL "")
        list(POP_BACK scopes)
      endif()
    elseif(token MATCHES "^inline${space}+namespace${space}+([A-Za-z_][A-Za-z0-9_]*)${space}*{$")
      list(APPEND scopes "ns:inline ${CMAKE_MATCH_1}")
    elseif(token MATCHES "^namespace(${space}+([A-Za-z_][A-Za-z0-9_:]*))?${space}*{$")
      list(APPEND scopes "ns:${CMAKE_MATCH_2}")
    elseif(token MATCHES "^[A-Za-z0-9_]*{$|^[A-Za-z0-9_]+namespace")
      # A brace, or one after a name that only ends in "namespace".
      list(APPEND scopes "{")
    endif()
  endforeach()
  set(${scopes_var} "${scopes}" PARENT_SCOPE)
endfunction()

set(entries "")
set(seen "")     # the test functions so far, and where each is defined
set(seen_at "")
foreach(source IN LISTS sources)
  file(READ "${source}" text)
  # The open #if blocks, innermost last, each as its directive lines so far joined by \n: an
  # entry repeats them (with the earlier branches empty) so that it exists exactly when its test
  # does, as long as the checks after this loop hold.
  set(blocks "")
  set(block_starts "")  # where each open block's #if stands
  set(changes "")       # where a #define, #undef, #include or macro push or pop stands
  set(table_includes "")
  set(conditional_tests "")  # for each test inside a block: name, line, and its outermost #if
  set(base 0)
  set(rest "${text}")
  set(scopes "")        # the scopes open where the scan has come to
  set(internal_tests "")  # for each test with internal linkage: name, line, and why
  set(scanned 0)
  while(TRUE)
    string(REGEX MATCH "(^|\n)[ \t]*(${directive}|SELFTEST_TEST\\()" found "${rest}")
    if(found STREQUAL "")
      break()
    endif()
    string(FIND "${rest}" "${found}" at)
    string(REGEX MATCH "(#.*|SELFTEST_TEST\\()$" item "${found}")
    string(LENGTH "${found}" found_length)
    string(LENGTH "${item}" item_length)
    math(EXPR start "${at} + ${found_length} - ${item_length}")
    string(SUBSTRING "${rest}" ${start} -1 rest)
    math(EXPR base "${base} + ${start}")

    if(item MATCHES "^#")
      # The whole directive, with the lines that a backslash continues it onto.
      string(REGEX MATCH "^([^\n]*\\\\\n)*[^\n]*" line_text "${rest}")
      string(LENGTH "${line_text}" skip)
      string(REGEX REPLACE "[ \t\r]+$" "" line_text "${line_text}")
      string(REGEX MATCH "^#[ \t]*([a-z]+)" _ "${line_text}")
      set(kind "${CMAKE_MATCH_1}")
      list(LENGTH blocks depth)
      if(kind MATCHES "^(define|undef|include|pragma)$")
        if(line_text MATCHES "^#[ \t]*include[ \t]*[\"<]${table_pattern}[\">]")
          list(APPEND table_includes ${base})
        elseif(NOT kind STREQUAL "pragma" OR line_text MATCHES "(push|pop)_macro")
          list(APPEND changes ${base})
        endif()
      elseif(kind MATCHES "^if")
        list(APPEND blocks "${line_text}")
        list(APPEND block_starts ${base})
      elseif(depth EQUAL 0)
        position_of("${text}" ${base} line column)
        message(FATAL_ERROR "${source}:${line}: #${kind} without an open #if")
      else()
        math(EXPR innermost "${depth} - 1")
        list(GET blocks ${innermost} block)
        list(REMOVE_AT blocks ${innermost})
        if(kind STREQUAL "endif")
          list(REMOVE_AT block_starts ${innermost})
        else()
          list(APPEND blocks "${block}\n${line_text}")
        endif()
      endif()
    else()
      string(REGEX MATCH "${definition}" match "${rest}")
      if(match STREQUAL "")
        position_of("${text}" ${base} line column)
        string(REGEX MATCH "^[^\n]*\n?[^\n]*" lines "${rest}")
        string(REPLACE "\n" " / " lines "${lines}")
        message(FATAL_ERROR "${source}:${line}: cannot read the test marked here (${lines}): "
                            "SELFTEST_TEST must be followed, on the next line, by the definition "
                            "of a test function, `RETURN_TYPE NAME() {`, or one that takes a "
                            "fixture, a row, or both: `RETURN_TYPE NAME(Fixture& f, const Row& r) {`")
      endif()
      set(name "${CMAKE_MATCH_3}")
      set(head "${CMAKE_MATCH_1}")
      string(STRIP "${CMAKE_MATCH_4}" parameters)
      if(parameters STREQUAL "void")
        set(parameters "")
      endif()
      string(LENGTH "${head}" name_offset)
      # The marker's closing parenthesis is the last one of the head: the return type has none.
      string(REGEX REPLACE "^SELFTEST_TEST\\((.*)\\)[ \t\r]*\n.*$" "\\1" attributes "${head}")
      string(STRIP "${attributes}" attributes)
      # `.rows = TABLE` makes a table-driven test: the entry takes the rows from TABLE, and the
      # other attributes stay.
      set(rows "")
      if(attributes MATCHES "(^|,)${space}*\\.rows${space}*=${space}*((::)?[A-Za-z_][A-Za-z0-9_:]*)${space}*(,|$)")
        set(rows "${CMAKE_MATCH_2}")
        string(REGEX REPLACE "(^|,)${space}*\\.rows${space}*=${space}*(::)?[A-Za-z_][A-Za-z0-9_:]*${space}*(,|$)"
                             "\\1" attributes "${attributes}")
        string(REGEX REPLACE "^${space}*,|,${space}*$" "" attributes "${attributes}")
        string(STRIP "${attributes}" attributes)
      elseif(attributes MATCHES "(^|,)${space}*\\.rows${space}*=")
        position_of("${text}" ${base} line column)
        message(FATAL_ERROR "${source}:${line}: test function ${name}: .rows names a constant "
                            "array of rows by its name alone, `.rows = kCases`")
      endif()
      if(NOT rows STREQUAL "" AND parameters STREQUAL "")
        position_of("${text}" ${base} line column)
        message(FATAL_ERROR "${source}:${line}: test function ${name} has .rows = ${rows} but "
                            "takes no row: declare it `void ${name}(const Row& row)`, Row being "
                            "the type of the rows")
      endif()
      math(EXPR name_at "${base} + ${name_offset}")
      position_of("${text}" ${name_at} line column)
      string(LENGTH "${name}" length)
      math(EXPR end_column "${column} + ${length}")

      list(FIND seen "${name}" earlier)
      if(NOT earlier EQUAL -1)
        list(GET seen_at ${earlier} first)
        message(FATAL_ERROR "${source}:${line}: test function ${name} is marked twice in one "
                            "table; the first is at ${first}")
      endif()
      list(APPEND seen "${name}")
      list(APPEND seen_at "${source}:${line}")

      # The namespaces the test stands in, and whether it has internal linkage.
      math(EXPR unscanned "${base} - ${scanned}")
      string(SUBSTRING "${text}" ${scanned} ${unscanned} chunk)
      follow_scopes("${chunk}" scopes)
      set(scanned ${base})
      set(namespace "")
      set(anonymous FALSE)
      set(nested FALSE)
      foreach(scope IN LISTS scopes)
        if(NOT scope MATCHES "^ns:")
          set(nested TRUE)
        elseif(scope STREQUAL "ns:")
          set(anonymous TRUE)
        else()
          string(SUBSTRING "${scope}" 3 -1 scope)
          string(REGEX REPLACE "^inline " "" scope "${scope}")
          string(APPEND namespace "::${scope}")
        endif()
      endforeach()
      string(REGEX REPLACE "^${marker}[ \t\r]*\n" "" return_type "${head}")
      string(STRIP "${return_type}" return_type)
      set(linkage_words "(^|[^A-Za-z0-9_])(static|inline|constexpr|consteval)([^A-Za-z0-9_]|$)")
      if(anonymous)
        set(why "it stands in an anonymous namespace")
      elseif(return_type MATCHES "${linkage_words}")
        set(why "it is declared ${CMAKE_MATCH_2}")
      else()
        set(why "")
      endif()
      if(NOT why STREQUAL "" AND NOT DEFINED FILE_TABLE)
        # Refused below if this file does not include the table.
        list(APPEND internal_tests "${name}" ${line} "${why}")
      endif()

      # What the entry calls: the name as it stands, or, at the end of a program's file, which
      # sees the tests from the global namespace, the name with its namespace (an anonymous one
      # is seen through its enclosing namespace).
      set(callee "${name}")
      if(DEFINED FILE_TABLE)
        if(nested)
          message(FATAL_ERROR "${source}:${line}: test function ${name} is not defined at "
                              "namespace scope; define a test outside any class or function.")
        endif()
        set(callee "${namespace}::${name}")
        # So are the rows: an array of the test's namespace, or one named from the global one.
        if(NOT rows STREQUAL "" AND NOT rows MATCHES "^::")
          set(rows "${namespace}::${rows}")
        endif()
      endif()

      set(entry "")
      foreach(block IN LISTS blocks)
        if(block MATCHES "${placed}")
          message(FATAL_ERROR "${source}:${line}: test function ${name} is inside an #if block "
                              "whose condition depends on where it is read (${CMAKE_MATCH_0}); the "
                              "table reads it again in its own place, and could leave the test "
                              "out. "
                              "Use a condition that holds alike anywhere in the file.")
        endif()
        string(APPEND entry "${block}\n")
      endforeach()
      if(NOT blocks STREQUAL "")
        list(GET block_starts 0 outermost)
        list(APPEND conditional_tests "${name}" ${line} ${outermost})
      endif()
      if(NOT attributes STREQUAL "")
        set(attributes ", ${attributes}")
      endif()
      # The first call fails the build with a plain sentence when the table cannot see the
      # function; the compiler's own message follows it. Its value is cast away, as Clang's -Wcomma
      # asks. A function with parameters (a fixture, a row) is seen by a call with one or two
      # arguments that stand for anything.
      set(seen_call "requires { ${callee}(selftest_none...); }")
      if(NOT parameters STREQUAL "")
        set(any "runner::detail::AnyArgument{}")
        string(CONCAT seen_call "requires { ${callee}(${any}, selftest_none...); } || "
                                "requires { ${callee}(${any}, ${any}, selftest_none...); }")
      endif()
      set(run ".run = runner::test_function<&${callee}>")
      set(row_set "")
      if(NOT rows STREQUAL "")
        set(run ".run = nullptr")
        set(row_set ", .rows = runner::rows_of<&${callee}, ${rows}>()")
      endif()
      string(APPEND entry
        "#line ${line} \"${source}\"\n"
        "runner::TestCase{.name = (static_cast<void>(runner::detail::require_seen<"
        "[](auto... selftest_none) { return ${seen_call}; }>()), "
        "runner::test_name<&${callee}>), "
        "${run}, "
        ".location = {R\"(${source})\", ${line}, ${column}, ${line}, ${end_column}}"
        "${attributes}${row_set}},\n")
      foreach(block IN LISTS blocks)
        string(APPEND entry "#endif\n")
      endforeach()
      string(APPEND entries "${entry}")
      string(LENGTH "${match}" skip)
    endif()
    string(SUBSTRING "${rest}" ${skip} -1 rest)
    math(EXPR base "${base} + ${skip}")
  endwhile()
  list(LENGTH blocks depth)
  if(NOT depth EQUAL 0)
    message(FATAL_ERROR "${source}: an #if block is not closed")
  endif()

  if(DEFINED FILE_TABLE)
    # The file's table stands after all of it.
    string(LENGTH "${text}" end_of_file)
    list(APPEND table_includes ${end_of_file})
  endif()

  # A test with internal linkage: only a table in its own file can call it.
  if(table_includes STREQUAL "" AND NOT internal_tests STREQUAL "")
    list(POP_FRONT internal_tests name line why)
    message(FATAL_ERROR "${source}:${line}: test function ${name} has internal linkage (${why}), "
                        "and this file does not include its table (${TABLE}), so the table, in "
                        "another file, cannot call it. Give it external linkage (a named "
                        "namespace, without static, inline or constexpr) and declare it in a "
                        "header that the table's file includes, or include the table in this "
                        "file.")
  endif()

  # A test inside an #if block: its table must read the same macros as the test did.
  while(NOT conditional_tests STREQUAL "")
    list(POP_FRONT conditional_tests name line outermost)
    string(CONCAT where "${source}:${line}: test function ${name} is inside an #if block, which "
                        "its table reads again where it includes the table's entries")
    if(table_includes STREQUAL "")
      message(FATAL_ERROR "${where}; this file does not include the table (${TABLE}), so the "
                          "condition would be read in another file, whose macros may differ, and "
                          "the test could go missing without a word. Keep a test inside an #if "
                          "block in the file that includes its table, or leave out the #if.")
    endif()
    list(GET table_includes 0 first_include)
    if(first_include LESS outermost)
      position_of("${text}" ${first_include} include_line column)
      message(FATAL_ERROR "${where}, and this file includes the table (${TABLE}) before the "
                          "block, at line ${include_line}. Include the table after its tests.")
    endif()
    list(GET table_includes -1 last_include)
    foreach(change IN LISTS changes)
      if(change GREATER outermost AND change LESS last_include)
        position_of("${text}" ${change} change_line column)
        string(SUBSTRING "${text}" ${change} -1 change_text)
        string(REGEX MATCH "^#[ \t]*[a-z_]+" change_text "${change_text}")
        message(FATAL_ERROR "${where}; the ${change_text} at line ${change_line} comes between "
                            "the block and the table (${TABLE}), and may change a macro that the "
                            "condition reads, so that the table leaves the test out without a "
                            "word (an include guard does so). Move the directive above the "
                            "block or below the table.")
      endif()
    endforeach()
  endwhile()
endforeach()
if(entries STREQUAL "" AND NOT DEFINED FILE_TABLE)
  message(FATAL_ERROR "no SELFTEST_TEST in ${SOURCES}")
endif()

list(TRANSFORM sources PREPEND "//   " OUTPUT_VARIABLE listed)
list(JOIN listed "\n" listed)
string(CONCAT content
  "// Generated by cmake/collect_tests.cmake from the SELFTEST_TEST definitions in the files\n"
  "// below; edit those, not this file.\n${listed}\n")
if(DEFINED FILE_TABLE)
  string(CONCAT content "${content}"
    "#include <csignal>  // for a marker's .required_end = runner::killed_by(SIGABRT)\n"
    "#include <span>\n\n"
    "#include \"runner/test_table.hpp\"\n\n"
    "extern const std::span<const ::runner::TestCase> ${FILE_TABLE};\n")
  if(entries STREQUAL "")
    string(APPEND content
      "constinit const std::span<const ::runner::TestCase> ${FILE_TABLE}{};\n")
  else()
    string(APPEND content
      "namespace {\n"
      "constexpr auto ${FILE_TABLE}_table = ::runner::sorted_tests({\n${entries}});\n"
      "}  // namespace\n"
      "constinit const std::span<const ::runner::TestCase> ${FILE_TABLE}{${FILE_TABLE}_table};\n")
  endif()
else()
  string(APPEND content "${entries}")
endif()
# Rewritten only when it changes, so that an edit elsewhere in a test file rebuilds nothing more.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
