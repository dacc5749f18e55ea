"""Checks, in the coverage build, that what a test runs in its own process is counted: runs the
self-test program in its default mode with its counters written to a directory of their own, and
reads them back with gcov.

Usage: child_coverage_kept.py SELFTEST GCOV

Exits 1, naming what was not counted, unless the shape rules and the packer ran and the
program's main ran once (a child that kept the runner's counts would add its own copy of them).
"""
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile

SELFTEST, GCOV = sys.argv[1:3]


def function_counts(prefix):
    """Sums the execution count of every function over the counters below `prefix`, keyed by
    (source file, function name)."""
    counts = collections.Counter()
    for directory, _, names in os.walk(prefix):
        for name in (n for n in names if n.endswith(".gcda")):
            object_dir = os.path.join("/", os.path.relpath(directory, prefix))
            notes = os.path.join(object_dir, name[: -len(".gcda")] + ".gcno")
            shutil.copy(notes, directory)
            listing = subprocess.run([GCOV, "--json-format", "--stdout", name], cwd=directory,
                                     capture_output=True, text=True, check=True)
            for line in listing.stdout.splitlines():
                for source in json.loads(line)["files"]:
                    for function in source["functions"]:
                        key = (source["file"], function["demangled_name"])
                        counts[key] += function["execution_count"]
    return counts


def count_of(counts, file_suffix, name_part):
    """gcov leaves a template's name mangled when a lambda is among its arguments."""
    return sum(n for (file, name), n in counts.items()
               if file.endswith(file_suffix) and name_part in name)


def main():
    with tempfile.TemporaryDirectory() as prefix:
        environment = dict(os.environ, GCOV_PREFIX=prefix, GCOV_PREFIX_STRIP="0")
        run = subprocess.run([SELFTEST], env=environment, capture_output=True, text=True,
                             timeout=120)
        if run.returncode != 0:
            print(f"selftest exited with {run.returncode}:\n{run.stdout}{run.stderr}")
            return 1
        counts = function_counts(prefix)
    expected = [
        ("rules/shape.cpp", "validate_benchmark_shape", "ran", lambda n: n > 0),
        ("rules/shape.cpp", "validate_mlp_benchmark_shape", "ran", lambda n: n > 0),
        ("rules/binding.hpp", "packed_binding", "ran", lambda n: n > 0),
        ("tests/main.cpp", "main", "ran once", lambda n: n == 1),
    ]
    failed = False
    for file_suffix, name, what, holds in expected:
        n = count_of(counts, file_suffix, name)
        good = holds(n)
        failed |= not good
        print(f"{'ok    ' if good else 'FAILED'}  {name} in {file_suffix} {what} (counted {n})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
