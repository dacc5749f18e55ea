#!/usr/bin/env python3
"""Prints a coverage summary of gcovr's JSON, one line per folder: coverage_summary.py JSON FOLDER..."""
import json
import sys


def percent(covered: int, total: int) -> str:
    return f"{100.0 * covered / total:5.1f}%" if total else "    -"


def main() -> int:
    with open(sys.argv[1], encoding="utf-8") as summary_file:
        files = json.load(summary_file)["files"]
    folders = sys.argv[2:]
    rows = []
    for folder in folders + ["total"]:
        chosen = [f for f in files if folder == "total" or f["filename"].startswith(folder + "/")]
        lines = sum(f["line_covered"] for f in chosen), sum(f["line_total"] for f in chosen)
        branches = sum(f["branch_covered"] for f in chosen), sum(f["branch_total"] for f in chosen)
        rows.append((folder, lines, branches))
    print(f"{'folder':<8} {'lines':>17} {'branches':>17}")
    for folder, (lines_hit, lines_all), (branches_hit, branches_all) in rows:
        print(f"{folder:<8} {percent(lines_hit, lines_all)} {lines_hit:>5}/{lines_all:<5} "
              f"{percent(branches_hit, branches_all)} {branches_hit:>5}/{branches_all:<5}")
    print("\nFiles below 100% of lines:")
    for f in sorted(files, key=lambda f: f["filename"]):
        if f["line_covered"] < f["line_total"]:
            missed = f["line_total"] - f["line_covered"]
            print(f"  {f['filename']:<40} {percent(f['line_covered'], f['line_total'])}"
                  f" ({missed} {'line' if missed == 1 else 'lines'} not run)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
