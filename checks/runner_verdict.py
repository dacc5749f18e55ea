"""Judges the runner from outside it: runs the self-test and the fixture programs and checks their
exit statuses and reports with nothing but Python, so that a fault in the runner cannot hide
itself the way it could from tests that run on it.

Usage: runner_verdict.py SELFTEST FIXTURE CRASH_FIXTURE

Prints one line per case and exits 1 if any case does not hold.
"""
import json
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

SELFTEST, FIXTURE, CRASH_FIXTURE = sys.argv[1:4]
SELF_TESTS = [
    "tests::randomized_benchmark_shapes_enforce_blocks_and_tile_capacity",
    "tests::randomized_binding_values_follow_logical_slice_order",
    "tests::randomized_mlp_benchmark_shapes_require_blocked_feature_dimensions",
]
failures = []


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, errors="replace", timeout=120)


def expect(label, holds, result):
    print(("ok      " if holds else "FAILED  ") + label)
    if not holds:
        failures.append(label)
        print(f"  exit status {result.returncode}\n  stdout:\n{result.stdout}\n  stderr:\n{result.stderr}")


def junit_outcomes(text):
    suite = ElementTree.fromstring(text)
    outcomes = {}
    for case in suite.iter("testcase"):
        failed = case.find("failure") is not None
        outcomes[case.get("name")] = "failed" if failed else "passed"
    return int(suite.get("tests")), int(suite.get("failures")), outcomes


for mode in ("process", "thread"):
    result = run(SELFTEST, "--isolation", mode)
    expect(f"{mode}: the self-test passes its three tests and exits 0",
           result.returncode == 0
           and "result: 3 passed, 0 failed, 0 ignored, 0 filtered out" in result.stdout
           and all(f"  ok       {name}\n" in result.stdout for name in SELF_TESTS), result)

    result = run(FIXTURE, "--isolation", mode, "--exact", "fixture::passes")
    expect(f"{mode}: a passing test exits 0",
           result.returncode == 0 and "result: 1 passed, 0 failed" in result.stdout, result)

    for name in ("fixture::fails", "fixture::returns_error", "fixture::throws",
                 "fixture::unexpected_pass"):
        result = run(FIXTURE, "--isolation", mode, "--exact", name)
        expect(f"{mode}: {name} is reported failed and exits 1",
               result.returncode == 1 and f"  FAILED   {name}\n" in result.stdout
               and "result: 0 passed, 1 failed" in result.stdout, result)

    result = run(FIXTURE, "--isolation", mode, "--format", "junit", "--skip", "rendezvous")
    tests, failed, outcomes = junit_outcomes(result.stdout)
    expect(f"{mode}: the JUnit report counts the fixture's five failures",
           result.returncode == 1 and tests == 8 and failed == 5
           and outcomes["fixture::fails"] == "failed" and outcomes["fixture::passes"] == "passed",
           result)

for name, shown in (("crash::aborts", "test killed by signal SIGABRT"),
                    ("crash::exits_0", "exit status 0 before it finished"),
                    ("crash::hangs", "test timed out after 1 s")):
    result = run(CRASH_FIXTURE, "--timeout", "1", "--exact", name, "crash::passes")
    expect(f"{name} fails alone, and the run goes on",
           result.returncode == 1 and f"  FAILED   {name}" in result.stdout and shown in result.stdout
           and "  ok       crash::passes\n" in result.stdout
           and "result: 1 passed, 1 failed" in result.stdout, result)

result = run(SELFTEST, "--list", "--format", "json")
expect("the listing holds the three self-tests in order",
       result.returncode == 0 and [t["name"] for t in json.loads(result.stdout)["tests"]] == SELF_TESTS,
       result)

result = run(SELFTEST, "--exact", "tests::randomised_binding_values_follow_logical_slice_order")
expect("a filter that matches nothing exits 2 and runs nothing",
       result.returncode == 2 and result.stdout == "" and "no test matches" in result.stderr, result)

for mode in ("process", "thread"):
    result = run(FIXTURE, "--isolation", mode, "--fail-fast", "--test-threads", "1", "fails",
                 "passes")
    expect(f"{mode}: --fail-fast stops after the first failure and exits 1",
           result.returncode == 1 and "result: 0 passed, 1 failed, 0 ignored, 1 not run" in result.stdout
           and " s  ok       fixture::passes" not in result.stdout, result)

with tempfile.TemporaryDirectory() as directory:
    junit = os.path.join(directory, "report.xml")
    result = run(FIXTURE, "--junit", junit, "--skip", "rendezvous")
    with open(junit, encoding="utf-8") as report:
        tests, failed, outcomes = junit_outcomes(report.read())
    expect("--junit writes the file beside the console's report",
           result.returncode == 1 and "result: 2 passed, 5 failed" in result.stdout
           and tests == 8 and failed == 5 and outcomes["fixture::fails"] == "failed",
           result)

shares = []
for index in (1, 2, 3):
    result = run(FIXTURE, "--list", "--partition", f"{index}/3")
    shares += result.stdout.split()
everything = run(FIXTURE, "--list").stdout.split()
expect("three shares list every test once", sorted(shares) == everything and len(everything) == 10,
       result)

result = run(FIXTURE, "--no-such-option")
expect("a bad command line exits 2 and runs nothing",
       result.returncode == 2 and result.stdout == "", result)

print(f"{len(failures)} failed" if failures else "every case holds")
sys.exit(1 if failures else 0)
