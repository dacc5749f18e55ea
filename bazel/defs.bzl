"""What every target of the Bazel road shares: its warnings, and the test tables' collection."""

# The warnings that CMake's build turns on, as errors.
SELFTEST_COPTS = [
    "-Wall",
    "-Wextra",
    "-Wpedantic",
    "-Wconversion",
    "-Wsign-conversion",
    "-Wshadow",
    "-Werror",
]

def test_table(name, srcs, table):
    """The entries of a test table (`table`, the name its file includes) from `srcs`.

    Collected by the same script as in CMake (cmake/collect_tests.cmake, run with `cmake -P`),
    from the sources as Bazel's sandbox holds them.
    """
    native.genrule(
        name = name,
        srcs = srcs,
        outs = [table.split("/")[-1]],
        tools = ["//cmake:collect_tests.cmake"],
        cmd = ("cmake -DOUTPUT=$@ -DTABLE=%s \"-DSOURCES=$$(echo $(SRCS) | tr ' ' '|')\" " +
               "-P $(location //cmake:collect_tests.cmake)") % table,
    )
