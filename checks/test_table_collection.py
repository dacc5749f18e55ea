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

# The start of a source that the compiler reads, and a table of what the build step collected
# from it, with `extra` entries after them.
HEADER = '#include "runner/test_table.hpp"\n'


def table(extra=""):
    return f'constexpr auto kTable = runner::sorted_tests({{\n#include "table.inc"\n{extra}}});\n'


# Each bad case: its sources, and the texts that the build's refusal must hold. {file} stands for
# the path of the (first) source.
BAD_CASES = [
    ("a marked function that takes parameters",
     ["SELFTEST_TEST()\nvoid takes(int count) {}\n"],
     "collect", ["{file}:1:", "takes(int count)"]),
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
]


def collect(directory, sources):
    """Runs the build step over `sources` (texts); returns its result and the first file's path."""
    paths = []
    for index, text in enumerate(sources):
        path = os.path.join(directory, f"source_{index}.cpp")
        with open(path, "w", encoding="utf-8") as source:
            source.write(text)
        paths.append(path)
    result = subprocess.run(
        [CMAKE, f"-DOUTPUT={os.path.join(directory, 'table.inc')}",
         f"-DSOURCES={'|'.join(paths)}", "-P", COLLECT_SCRIPT],
        capture_output=True, text=True)
    return result, paths[0]


def compile_only(directory, path):
    return subprocess.run(
        [CXX, *CXX_FLAGS, "-fsyntax-only", "-Wall", "-Wextra", "-Werror", f"-I{SOURCE_DIR}",
         f"-I{directory}", path],
        capture_output=True, text=True)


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

    for label, sources, stage, texts in BAD_CASES:
        with tempfile.TemporaryDirectory() as directory:
            result, path = collect(directory, sources)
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
