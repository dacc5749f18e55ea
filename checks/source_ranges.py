"""Proves that every test listed by each given executable points exactly at its test function's
name: the listed range of the file holds the last part of the test's name, neither side of it
continues the identifier, and a parameter list follows.

Usage: source_ranges.py EXECUTABLE...

Prints one line per test and exits 1 if any range is wrong.
"""
import json
import re
import subprocess
import sys

wrong = 0
for executable in sys.argv[1:]:
    listing = subprocess.run([executable, "--list", "--format", "json"], capture_output=True,
                             check=True, text=True)
    tests = json.loads(listing.stdout)["tests"]
    if not tests:
        print(f"FAILED  {executable} lists no test")
        wrong += 1
    for test in tests:
        # A row of a table-driven test ("TEST/ROW") points at its test's function.
        name = test["name"].split("/", 1)[0].rsplit("::", 1)[-1]
        line, column = test["line"], test["column"]
        end_line, end_column = test["end_line"], test["end_column"]
        with open(test["file"], encoding="utf-8") as source:
            lines = source.read().split("\n")
        problem = None
        if line < 1 or column < 1 or (end_line, end_column) <= (line, column):
            problem = "an empty or reversed range"
        elif end_line != line or line > len(lines):
            problem = "a range that is not one line of the file"
        else:
            text = lines[line - 1]
            before, spanned, after = text[:column - 1], text[column - 1:end_column - 1], text[end_column - 1:]
            if spanned != name:
                problem = f"the range holds {spanned!r}"
            elif re.search(r"[A-Za-z0-9_:]$", before) or not re.match(r"\s*\(", after):
                problem = f"the name is not a whole function name in {text!r}"
        where = f"{test['file']}:{line}:{column}-{end_line}:{end_column}"
        print(("ok      " if problem is None else "FAILED  ") + f"{test['name']} at {where}"
              + ("" if problem is None else f": {problem}"))
        wrong += problem is not None

print(f"{wrong} wrong" if wrong else "every range spans its test function's name")
sys.exit(1 if wrong else 0)
