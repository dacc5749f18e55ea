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
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" sources "${SOURCES}")
set(space "[ \t\r\n]")
# The marker's arguments: anything but a parenthesis or a quote, and whole string literals.
set(marker "SELFTEST_TEST\\(([^()\"]|\"[^\"\n]*\")*\\)")
string(CONCAT definition "^(${marker}[ \t\r]*\n${space}*[^(){};#/]*[^A-Za-z0-9_(){};#/:])"
                         "([A-Za-z_][A-Za-z0-9_]*)${space}*\\(${space}*\\)[^(){};]*{")
set(directive "#[ \t]*(if|ifdef|ifndef|elif|else|endif)([^A-Za-z0-9_\n][^\n]*)?")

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

set(entries "")
set(seen "")     # the test functions so far, and where each is defined
set(seen_at "")
foreach(source IN LISTS sources)
  file(READ "${source}" text)
  # The open #if blocks, innermost last, each as its directive lines so far joined by \n: an
  # entry repeats them (with the earlier branches empty) so that it exists exactly when its test
  # does.
  set(blocks "")
  set(base 0)
  set(rest "${text}")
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
      string(REGEX MATCH "^[^\n]*" line_text "${rest}")
      string(REGEX REPLACE "[ \t]+$" "" line_text "${line_text}")
      string(REGEX MATCH "^#[ \t]*([a-z]+)" _ "${line_text}")
      set(kind "${CMAKE_MATCH_1}")
      list(LENGTH blocks depth)
      if(kind MATCHES "^if")
        list(APPEND blocks "${line_text}")
      elseif(depth EQUAL 0)
        position_of("${text}" ${base} line column)
        message(FATAL_ERROR "${source}:${line}: #${kind} without an open #if")
      else()
        math(EXPR innermost "${depth} - 1")
        list(GET blocks ${innermost} block)
        list(REMOVE_AT blocks ${innermost})
        if(NOT kind STREQUAL "endif")
          list(APPEND blocks "${block}\n${line_text}")
        endif()
      endif()
      string(LENGTH "${line_text}" skip)
    else()
      string(REGEX MATCH "${definition}" match "${rest}")
      if(match STREQUAL "")
        position_of("${text}" ${base} line column)
        string(REGEX MATCH "^[^\n]*\n?[^\n]*" lines "${rest}")
        string(REPLACE "\n" " / " lines "${lines}")
        message(FATAL_ERROR "${source}:${line}: cannot read the test marked here (${lines}): "
                            "SELFTEST_TEST must be followed, on the next line, by the definition "
                            "of a test function without parameters, `RETURN_TYPE NAME() {`")
      endif()
      set(name "${CMAKE_MATCH_3}")
      set(head "${CMAKE_MATCH_1}")
      string(LENGTH "${head}" name_offset)
      # The marker's closing parenthesis is the last one of the head: the return type has none.
      string(REGEX REPLACE "^SELFTEST_TEST\\((.*)\\)[ \t\r]*\n.*$" "\\1" attributes "${head}")
      string(STRIP "${attributes}" attributes)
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

      set(entry "")
      foreach(block IN LISTS blocks)
        string(APPEND entry "${block}\n")
      endforeach()
      if(NOT attributes STREQUAL "")
        set(attributes ", ${attributes}")
      endif()
      string(APPEND entry
        "#line ${line} \"${source}\"\n"
        "runner::TestCase{.name = runner::test_name<&${name}>, "
        ".run = runner::test_function<&${name}>, "
        ".location = {R\"(${source})\", ${line}, ${column}, ${line}, ${end_column}}${attributes}},\n")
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
endforeach()
if(entries STREQUAL "")
  message(FATAL_ERROR "no SELFTEST_TEST in ${SOURCES}")
endif()

list(TRANSFORM sources PREPEND "//   " OUTPUT_VARIABLE listed)
list(JOIN listed "\n" listed)
string(CONCAT content
  "// Generated by cmake/collect_tests.cmake from the SELFTEST_TEST definitions in the files\n"
  "// below; edit those, not this file.\n${listed}\n${entries}")
# Rewritten only when it changes, so that an edit elsewhere in a test file rebuilds nothing more.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
