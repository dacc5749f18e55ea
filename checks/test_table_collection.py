"""Checks how a test table is built from the SELFTEST_TEST definitions of its sources: what the
build step collects, what the compiler then makes of it, and how each kind of bad definition stops
the build with a message that names the file and the function.

Usage: test_table_collection.py CMAKE COLLECT_SCRIPT CXX SOURCE_DIR [CXX_FLAG...]

CXX and the CXX_FLAGs (the standard flag first) are the compiler and flags of the build that runs
the check.

Prints one line per case and exits 1 if any case does not hold.
"""
import os
import subprocess
import sys
import tempfile

CMAKE, COLLECT_SCRIPT, CXX, SOURCE_DIR, *CXX_FLAGS = sys.argv[1:]
failures = []

# A table of tests in one namespace, with attributes, #if blocks and an anonymous namespace; the
# compiler checks the table it gets.
GOOD_TABLE = """#include "runner/test_table.hpp"
namespace outer {
namespace {

SELFTEST_TEST(.should_fail = true)
void zeta() {}

#if 0
SELFTEST_TEST()
void hidden() {}
#elif 1
/// Documented.
SELFTEST_TEST(.ignored = true, .ignore_reason = "needs (a) tile; or two")
[[nodiscard]] base::Result<void> alpha() {
  return {};
}
#else
SELFTEST_TEST()
void also_hidden() {}
#endif

void helper() {}

SELFTEST_TEST()
base::Result<void>
    middle() {
  helper();
  return {};
}

}  // namespace

constexpr auto kTable = runner::sorted_tests({
#include "table.inc"
});
static_assert(kTable.size() == 3);
static_assert(kTable[0].name == "outer::alpha" && kTable[0].ignored);
static_assert(kTable[0].ignore_reason == "needs (a) tile; or two");
static_assert(kTable[1].name == "outer::middle" && !kTable[1].ignored && !kTable[1].should_fail);
static_assert(kTable[2].name == "outer::zeta" && kTable[2].should_fail);
static_assert(kTable[0].location.line == 14 && kTable[0].location.column == 34);
static_assert(kTable[0].location.end_line == 14 && kTable[0].location.end_column == 39);
static_assert(kTable[1].location.line == 26 && kTable[1].location.column == 5);

}  // namespace outer
"""

# A program's files (FILE_TABLE=SYMBOL), each with its table after it: a test's entry names it
# with its namespace, past comments and literals that hold braces or the word namespace, and sees
# what the file sees (an anonymous namespace, a static test, a fixture and rows defined there, an
# #if block). Each check compiles one file, its table, and what it asserts of the table.
PROGRAM_SOURCES = [
    """#include "runner/test_table.hpp"
// namespace commented {
namespace outer::inner {
/* namespace fake { */
inline const char* quoted = "namespace quoted {";
inline const char* raw = R"(} namespace raw { )";
inline const char brace = '{';
struct Shape {
  int rows;
};
struct the_namespace {
  int depth;
};

SELFTEST_TEST()
void nested() {}

}  // namespace outer::inner

SELFTEST_TEST()
base::Result<void> global() {
  return {};
}
""",
    """#include <csignal>

#include "runner/test_table.hpp"
namespace other {
inline namespace v1 {
SELFTEST_TEST(.should_fail = true)
void elsewhere() {}
SELFTEST_TEST(.required_end = runner::killed_by(SIGABRT))
void dies() {}
}  // namespace v1
namespace {
struct Db {
  int opened = 1;
};
constexpr int kRows[] = {2, 3};
SELFTEST_TEST()
static void hidden(Db&) {}
#if 1
SELFTEST_TEST(.rows = kRows)
void each(Db&, const int&) {}
#endif
}  // namespace
}  // namespace other
"""]
PROGRAM_CHECKS = ["""static_assert(file_tests_0_table.size() == 2);
static_assert(file_tests_0_table[0].name == "global");
static_assert(file_tests_0_table[1].name == "outer::inner::nested");
""", """static_assert(file_tests_1_table.size() == 4);
// GCC names the inline namespace in a function's name; Clang leaves it out, and the order differs.
constexpr const runner::TestCase* named(std::string_view name, std::string_view other = {}) {
  for (const runner::TestCase& test : file_tests_1_table) {
    if (test.name == name || test.name == other) {
      return &test;
    }
  }
  return nullptr;
}
// A marker's argument may call a function, SIGABRT's header included.
static_assert(named("other::v1::dies", "other::dies") != nullptr &&
              named("other::v1::dies", "other::dies")->required_end == runner::killed_by(SIGABRT));
static_assert(named("other::v1::elsewhere", "other::elsewhere") != nullptr &&
              named("other::v1::elsewhere", "other::elsewhere")->should_fail);
// An anonymous namespace's tests, a fixture and rows defined in the file.
static_assert(named("other::each") != nullptr && named("other::each")->rows.count == 2);
static_assert(named("other::hidden") != nullptr && named("other::hidden")->rows.count == 0);
"""]

# The start of a source that the compiler reads, and a table of what the build step collected
# from it, with `extra` entries after them.
HEADER = '#include "runner/test_table.hpp"\n'


def table(extra=""):
    return f'constexpr auto kTable = runner::sorted_tests({{\n#include "table.inc"\n{extra}}});\n'


# Each bad case: its sources, and the texts that the build's refusal must hold. {file} stands for
# the path of the (first) source.
BAD_CASES = [
    ("a marked function that takes what is neither a fixture nor a row",
     [HEADER + "SELFTEST_TEST()\nvoid takes(int count) {}\n" + table()],
     "compile", ["a test function takes nothing, a fixture"]),
    ("a table-driven test that takes no row",
     ["constexpr int kRows[] = {1};\nSELFTEST_TEST(.rows = kRows)\nvoid rowless() {}\n"],
     "collect", ["{file}:2:", "rowless", "takes no row"]),
    ("a table-driven test whose rows are not named by a name alone",
     ["SELFTEST_TEST(.rows = make_rows())\nvoid made(const int& row) {}\n"],
     "collect", ["{file}:1:", "made", ".rows names a constant array"]),
    ("two rows of one name",
     [HEADER + "struct Row { const char* name; };\nconstexpr Row kRows[] = {{\"a\"}, {\"a\"}};\n"
      "SELFTEST_TEST(.rows = kRows)\nvoid twice(const Row& row) {}\n" + table()],
     "compile", ["two_rows_have_the_same_name"]),
    ("a row named with a space",
     [HEADER + "struct Row { const char* name; };\nconstexpr Row kRows[] = {{\"a b\"}};\n"
      "SELFTEST_TEST(.rows = kRows)\nvoid spaced(const Row& row) {}\n" + table()],
     "compile", ["a_rows_name_is_empty_or_holds_a_slash_a_space_or_a_control_character"]),
    ("a marker before a declaration only",
     ["SELFTEST_TEST()\nvoid declared();\n"],
     "collect", ["{file}:1:", "declared()"]),
    ("a marker before a declaration, with a brace further on",
     ["SELFTEST_TEST()\nvoid declared();\nstruct Later {};\n"],
     "collect", ["{file}:1:", "declared()"]),
    ("a marker with nothing after it",
     ["void before() {}\nSELFTEST_TEST()\n"],
     "collect", ["{file}:2:"]),
    ("a comment between the marker and the definition",
     ["SELFTEST_TEST()\n// why\nvoid commented() {}\n"],
     "collect", ["{file}:1:", "// why"]),
    ("an #if block left open",
     ["#if 1\nSELFTEST_TEST()\nvoid open() {}\n"],
     "collect", ["{file}:", "not closed"]),
    ("two tests of one name in two files",
     ["namespace a {\nSELFTEST_TEST()\nvoid twice() {}\n}\n",
      "namespace b {\nSELFTEST_TEST()\nvoid twice() {}\n}\n"],
     "collect", ["twice", "{file}:3", "marked twice"]),
    ("a file without tests",
     ["void nothing() {}\n"],
     "collect", ["no SELFTEST_TEST"]),
    ("a marked function the table cannot see",
     [HEADER + "namespace a {\nSELFTEST_TEST()\nvoid unseen() {}\n}\n"
      "namespace b {\n" + table() + "}\n"],
     "compile", ["{file}:4:", "unseen"]),
    ("a misspelt attribute",
     [HEADER + "namespace a {\nSELFTEST_TEST(.shuld_fail = true)\nvoid misspelt() {}\n"
      + table() + "}\n"],
     "compile", ["{file}:4:", "shuld_fail"]),
    ("two tests of one name in one file",
     ["namespace a {\nSELFTEST_TEST()\nvoid same() {}\nnamespace {\n"
      "SELFTEST_TEST()\nvoid same() {}\n}\n}\n"],
     "collect", ["{file}:6:", "same", "marked twice", "{file}:3"]),
    ("a table that holds one name twice",
     [HEADER + "namespace a {\nSELFTEST_TEST()\nvoid same() {}\n"
      + table('runner::TestCase{.name = "a::same", .run = nullptr},\n') + "}\n"],
     "compile", ["{file}:", "two_tests_have_the_same_name"]),
    ("a test that should fail and requires an end too",
     [HEADER + "#include <csignal>\nnamespace a {\n"
      "SELFTEST_TEST(.should_fail = true, .required_end = runner::killed_by(SIGABRT))\n"
      "void both() {}\n" + table() + "}\n"],
     "compile", ["{file}:", "a_test_marked_should_fail_cannot_require_an_end_too"]),
    ("a required exit status of the runner's own",
     [HEADER + "namespace a {\nSELFTEST_TEST(.required_end = runner::exited_with(126))\n"
      "void own() {}\n" + table() + "}\n"],
     "compile", ["{file}:", "exit_statuses_125_to_127_are_the_runners_own_and_cannot_be_required"]),
    ("a required exit status past 255",
     [HEADER + "namespace a {\nSELFTEST_TEST(.required_end = runner::exited_with(256))\n"
      "void wide() {}\n" + table() + "}\n"],
     "compile", ["{file}:", "a_required_exit_status_is_from_0_to_255"]),
    # A test inside an #if block: its table reads the condition again where it stands, so that
    # must be in the test's own file with nothing in between that may change a macro.
    ("a test inside an #if block of a file that does not include its table",
     ["#if 1\nSELFTEST_TEST()\nvoid elsewhere() {}\n#endif\n"],
     "collect", ["{file}:3:", "elsewhere", "does not include the table (table.inc)"]),
    ("a test inside an include guard that its file defines before the table",
     ["#ifndef GUARDED_TESTS\n#define GUARDED_TESTS\n" + HEADER
      + "SELFTEST_TEST()\nvoid guarded() {}\n" + table() + "#endif\n"],
     "collect", ["{file}:5:", "guarded", "#define at line 2"]),
    ("a test inside an #if block with a header included before the table",
     [HEADER + "#if 1\nSELFTEST_TEST()\nvoid before_a_header() {}\n#endif\n#include <vector>\n"
      + table()],
     "collect", ["{file}:4:", "before_a_header", "#include at line 6"]),
    ("a test inside an #if block of a file that includes its table before the block",
     [HEADER + table() + "#if 1\nSELFTEST_TEST()\nvoid late() {}\n#endif\n"],
     "collect", ["{file}:7:", "late", "before the block, at line 3"]),
    ("a test inside an #if block whose condition depends on where it is read",
     [HEADER + '#if __has_include("local.hpp")\nSELFTEST_TEST()\nvoid local() {}\n#endif\n'
      + table()],
     "collect", ["{file}:4:", "local", '__has_include("']),
    # In a table built from several files, the table's file sees a test only through a header.
    ("a test of another file that the table's file does not declare",
     [HEADER + "namespace a {\n" + table() + "}\n",
      "namespace a {\nSELFTEST_TEST()\nvoid undeclared() {}\n}\n"],
     "compile", ["source_1.cpp:3:", "undeclared",
                 "needs, besides, a declaration in a header that the table's file includes"]),
    ("a test in an anonymous namespace of a file that does not include its table",
     [HEADER + "namespace a {\n" + table() + "}\n",
      "namespace a {\nnamespace {\nSELFTEST_TEST()\nvoid hidden() {}\n}\n}\n"],
     "collect", ["source_1.cpp:4:", "hidden", "internal linkage", "does not include its table"]),
    # A program's file has its table after all of it, which reads an #if block again there.
    ("a program's test inside an #if block, a #define after it",
     ["#if 1\nSELFTEST_TEST()\nvoid maybe() {}\n#endif\n#define LATER 1\n"],
     "program", ["{file}:3:", "maybe", "inside an #if block", "#define at line 5"]),
    ("a program's test inside a class",
     ["struct Holder {\nSELFTEST_TEST()\nstatic void member() {}\n};\n"],
     "program", ["{file}:3:", "member", "not defined at namespace scope"]),
]

# A project whose target gets a source after its table is added: the table holds that source's
# test too, or the static_assert stops the build.
LATE_SOURCE_PROJECT = """cmake_minimum_required(VERSION 3.25)
project(late_source CXX)
set(CMAKE_CXX_STANDARD 23)
include("{source_dir}/cmake/TestTables.cmake")
add_library(tests OBJECT first.cpp)
add_test_table(tests table.inc)
target_sources(tests PRIVATE later.cpp)
target_include_directories(tests PRIVATE "{source_dir}")
"""
# Programs whose tests could be lost without a word stop when CMake reads them: a linked library
# with tests left out of LIBRARIES, and a source given by a generator expression.
UNCOLLECTED_PROJECTS = [
    ("a linked library with tests, left out of LIBRARIES", """cmake_minimum_required(VERSION 3.25)
project(unlisted CXX)
include("{source_dir}/cmake/TestTables.cmake")
add_library(more_tests STATIC more.cpp)
add_executable(program main.cpp)
target_link_libraries(program PRIVATE more_tests)
selftest_add_tests(program)
""", ["more.cpp marks tests", "LIBRARIES more_tests"]),
    ("a source given by a generator expression", """cmake_minimum_required(VERSION 3.25)
project(generated CXX)
include("{source_dir}/cmake/TestTables.cmake")
add_executable(program $<1:main.cpp>)
selftest_add_tests(program)
""", ["$<1:main.cpp>", "a generator expression"]),
]
UNCOLLECTED_FILES = {
    "more.cpp": "SELFTEST_TEST()\nvoid more() {}\n",
    "main.cpp": "int main() {}\n",
}

LATE_SOURCE_FILES = {
    "first.cpp": HEADER + "namespace late {\nvoid added_later();\n"
                 "SELFTEST_TEST()\nvoid first() {}\n" + table()
                 + "static_assert(kTable.size() == 2);\n"
                 'static_assert(kTable[0].name == "late::added_later");\n}\n',
    "later.cpp": '#include "runner/test_table.hpp"\n'
                 "namespace late {\nSELFTEST_TEST()\nvoid added_later() {}\n}\n",
}


def collect(directory, sources, program=False):
    """Runs the build step over `sources` (texts): one table of them all, or, for a program, a
    table of each file (table_N.inc, its span file_tests_N); returns its result and the first
    file's path."""
    paths = []
    for index, text in enumerate(sources):
        path = os.path.join(directory, f"source_{index}.cpp")
        with open(path, "w", encoding="utf-8") as source:
            source.write(text)
        paths.append(path)
    if not program:
        return subprocess.run(
            [CMAKE, f"-DOUTPUT={os.path.join(directory, 'table.inc')}",
             f"-DSOURCES={'|'.join(paths)}", "-P", COLLECT_SCRIPT],
            capture_output=True, text=True), paths[0]
    for index, path in enumerate(paths):
        result = subprocess.run(
            [CMAKE, f"-DOUTPUT={os.path.join(directory, f'table_{index}.inc')}",
             f"-DSOURCES={path}", f"-DFILE_TABLE=file_tests_{index}", "-P", COLLECT_SCRIPT],
            capture_output=True, text=True)
        if result.returncode != 0:
            break
    return result, paths[0]


def compile_only(directory, path):
    return subprocess.run(
        [CXX, *CXX_FLAGS, "-fsyntax-only", "-Wall", "-Wextra", "-Werror", f"-I{SOURCE_DIR}",
         f"-I{directory}", path],
        capture_output=True, text=True)


def build_project(directory, project, files):
    """Configures and builds a CMake project of `files` (name to text) in `directory`."""
    with open(os.path.join(directory, "CMakeLists.txt"), "w", encoding="utf-8") as lists:
        lists.write(project.format(source_dir=SOURCE_DIR))
    for name, text in files.items():
        with open(os.path.join(directory, name), "w", encoding="utf-8") as source:
            source.write(text)
    build = os.path.join(directory, "build")
    result = subprocess.run(
        [CMAKE, "-S", directory, "-B", build, "-G", "Ninja", f"-DCMAKE_CXX_COMPILER={CXX}",
         # The project sets its own standard; the build's other flags (a standard library) follow.
         f"-DCMAKE_CXX_FLAGS={' '.join(CXX_FLAGS[1:])}"],
        capture_output=True, text=True)
    if result.returncode != 0:
        return result
    return subprocess.run([CMAKE, "--build", build], capture_output=True, text=True)


def expect(label, holds, details):
    print(("ok      " if holds else "FAILED  ") + label)
    if not holds:
        failures.append(label)
        print(details)


def main():
    with tempfile.TemporaryDirectory() as directory:
        result, path = collect(directory, [GOOD_TABLE])
        compiled = compile_only(directory, path) if result.returncode == 0 else result
        expect("a table with attributes, #if blocks and an anonymous namespace builds as written",
               compiled.returncode == 0, compiled.stdout + compiled.stderr)

    with tempfile.TemporaryDirectory() as directory:
        result, _ = collect(directory, PROGRAM_SOURCES, program=True)
        for index, asserted in enumerate(PROGRAM_CHECKS):
            check = os.path.join(directory, f"check_{index}.cpp")
            with open(check, "w", encoding="utf-8") as source:
                source.write(f'#include "source_{index}.cpp"\n#include "table_{index}.inc"\n'
                             + asserted)
            compiled = compile_only(directory, check) if result.returncode == 0 else result
            expect(f"a program's file {index} has its table after it, each test named with its "
                   "namespace, past braces in comments and literals",
                   compiled.returncode == 0, compiled.stdout + compiled.stderr)

    with tempfile.TemporaryDirectory() as directory:
        built = build_project(directory, LATE_SOURCE_PROJECT, LATE_SOURCE_FILES)
        expect("a source added to a target after its table is collected too",
               built.returncode == 0, built.stdout + built.stderr)

    for label, project, texts in UNCOLLECTED_PROJECTS:
        with tempfile.TemporaryDirectory() as directory:
            built = build_project(directory, project, UNCOLLECTED_FILES)
            flat = " ".join((built.stdout + built.stderr).split())
            missing = [text for text in texts if text not in flat]
            expect(f"{label} stops the configuration, naming {', '.join(texts)}",
                   built.returncode != 0 and not missing,
                   f"  exit status {built.returncode}, missing {missing}:\n"
                   + built.stdout + built.stderr)

    for label, sources, stage, texts in BAD_CASES:
        with tempfile.TemporaryDirectory() as directory:
            result, path = collect(directory, sources, program=stage == "program")
            if stage == "compile" and result.returncode == 0:
                result = compile_only(directory, path)
            message = result.stdout + result.stderr
            # CMake folds its messages; the compiler quotes names in its own quotes.
            flat = " ".join(message.split())
            wanted = [text.format(file=path) for text in texts]
            missing = [text for text in wanted if text not in flat]
            expect(f"{label} stops the build, naming {', '.join(wanted)}",
                   result.returncode != 0 and not missing,
                   f"  exit status {result.returncode}, missing {missing}:\n{message}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
