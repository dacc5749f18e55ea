"""Fails when an option that the runner's --help prints has no row in the table of every option
in docs/command-line.md, or when a row there names an option that --help does not print.

Usage: help_options_are_documented.py PROGRAM DOCUMENT

An option is its spelling as --help prints it: the short form if any, the long form and the
value's name ("-q, --quiet", "--skip TEXT"); a row is "| `SPELLING` | ...". A --help whose option
list cannot be read (no "Options:" line, no option, no --help among them) fails too, so that a
change of its layout cannot turn the check into one that passes on nothing.
"""
import re
import subprocess
import sys

HELP_LINE = re.compile(r"^  ((?:-\w, )?--[a-z][a-z-]*(?: [A-Z][A-Z/]*)?)(?:\s{2,}\S.*)?$")
ROW = re.compile(r"^\| `((?:-\w, )?--[a-z][a-z-]*(?: [A-Z][A-Z/]*)?)` \|")


def help_options(program):
    shown = subprocess.run([program, "--help"], capture_output=True, text=True, check=False)
    if shown.returncode != 0:
        sys.exit(f"{program} --help: exit status {shown.returncode}\n{shown.stderr}")
    lines = shown.stdout.splitlines()
    if "Options:" not in lines:
        sys.exit(f"{program} --help prints no 'Options:' line:\n{shown.stdout}")
    options = []
    for line in lines[lines.index("Options:") + 1:]:
        match = HELP_LINE.match(line)
        if match is None:
            sys.exit(f"{program} --help: an option line that cannot be read: {line!r}")
        options.append(match.group(1))
    if "-h, --help" not in options:
        sys.exit(f"{program} --help lists no --help among its options: {options}")
    return options


def documented_options(document):
    with open(document, encoding="utf-8") as text:
        return [m.group(1) for m in map(ROW.match, text.read().splitlines()) if m]


def main():
    program, document = sys.argv[1:3]
    shown = help_options(program)
    documented = documented_options(document)
    missing = [o for o in shown if o not in documented]
    unknown = [o for o in documented if o not in shown]
    for option in missing:
        print(f"{document}: --help prints '{option}', which has no row '| `{option}` |'")
    for option in unknown:
        print(f"{document}: a row names '{option}', which --help does not print")
    if missing or unknown:
        sys.exit(1)
    if documented != shown:
        print(f"{document}: the rows are not in the order of --help:\n  --help: {shown}\n"
              f"  rows:   {documented}")
        sys.exit(1)
    print(f"each of the {len(shown)} options of --help has its row in {document}, in its order")


main()
