"""Reads a runner report from standard input with real parsers and prints it in one canonical
form, so that the runner's tests can compare the JSON Lines and JUnit reports alike.

Usage: read_report.py json|junit|listing

Every check that reads a machine report reads it here, so every report that the checks' runs
write is held to the formats' schemas: each JSON Lines event to docs/json-lines.schema.json
(with the jsonschema module), and each JUnit document to docs/junit.xsd (with xmllint) and through
junitparser, a reader that CI tools use, which must see what Python's own parser sees. The
modules are Debian's (python3-jsonschema, python3-junitparser; .ci/install-tools installs them),
so this runs under Debian's /usr/bin/python3; without them it fails and says so.

Lines printed: "tests N", then one "NAME OUTCOME", for a failed test one "NAME failure KIND
MESSAGE" and, where output is present, one "NAME output TEXT" per test in name order (MESSAGE
and TEXT as ASCII JSON strings; OUTCOME is passed, failed, ignored, or not_run for a selected test
that never started), then "passed=P failed=F ignored=I" with " not_run=N" added where tests did
not run, then one "stray TEXT" for each process left running that no test could be failed for.
Any parse or schema error ends the script with a message and status 1.
"""
import json
import pathlib
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

try:
    import jsonschema
    import junitparser
except ImportError as missing:
    sys.exit(f"read_report.py: {missing}: the report checks need Debian's python3-jsonschema and "
             f"python3-junitparser under {sys.executable} (.ci/install-tools installs them)")

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
# The kinds of failure that JUnit calls an error: the test could not finish.
ERROR_KINDS = {"crash", "exit", "timeout", "interrupt", "runner"}
FAILURE_KINDS = {"check", "leak"}


def from_json_lines(data):
    # Strict UTF-8: an invalid byte in the report is an error, not something to repair.
    lines = data.decode("utf-8").splitlines()
    events = [json.loads(line) for line in lines]
    validator = jsonschema.Draft202012Validator(
        json.loads((DOCS / "json-lines.schema.json").read_text()))
    for number, event in enumerate(events, 1):
        problem = jsonschema.exceptions.best_match(validator.iter_errors(event))
        if problem is not None:
            sys.exit(f"read_report.py: event {number} does not hold to docs/json-lines.schema.json: "
                     f"{problem.message} (at {'/'.join(map(str, problem.absolute_path)) or 'the top'})"
                     f"\n{lines[number - 1]}")
    kinds = [event["event"] for event in events]
    assert kinds[0] == "run_started" and kinds[-1] == "run_finished", kinds
    assert kinds.count("run_started") == 1 and kinds.count("run_finished") == 1, kinds
    started = {e["name"] for e in events if e["event"] == "test_started"}
    tests = {}
    for event in events:
        if event["event"] == "test_finished":
            assert event["outcome"] == "ignored" or event["name"] in started, event
            assert isinstance(event["elapsed_seconds"], float), event
            failure = ((event["failure_kind"], event["failure_message"])
                       if event["outcome"] == "failed" else None)
            tests[event["name"]] = (event["outcome"], event.get("output"), failure)
        elif event["event"] == "test_not_run":
            assert event["name"] not in started, event
            tests[event["name"]] = ("not_run", None, None)
    summary = events[-1]
    not_run = sum(1 for outcome, _, _ in tests.values() if outcome == "not_run")
    assert summary["not_run"] == not_run, (summary, not_run)
    return (events[0]["selected"], tests, summary["passed"], summary["failed"], summary["ignored"],
            not_run, summary["stray_processes"])


def validate_junit(data):
    xmllint = shutil.which("xmllint")
    if xmllint is None:
        sys.exit("read_report.py: xmllint is missing (Debian's libxml2-utils; .ci/install-tools "
                 "installs it)")
    checked = subprocess.run([xmllint, "--noout", "--schema", str(DOCS / "junit.xsd"), "-"],
                             input=data, capture_output=True, check=False)
    if checked.returncode != 0:
        sys.exit("read_report.py: the JUnit report does not hold to docs/junit.xsd:\n"
                 + checked.stderr.decode(errors="replace"))


def junitparser_view(data):
    """Each test's (element, type, message) of its failure or error as junitparser reads it, and
    the suite's counts."""
    # Bytes, as a file holds them: lxml, where junitparser finds it, refuses a text that
    # declares its encoding.
    suite = junitparser.JUnitXml.fromstring(data)
    assert isinstance(suite, junitparser.TestSuite), type(suite)
    cases = {}
    for case in suite:
        results = [r for r in case.result if isinstance(r, (junitparser.Failure, junitparser.Error))]
        assert len(results) <= 1, (case.name, results)
        cases[case.name] = None if not results else (
            "error" if isinstance(results[0], junitparser.Error) else "failure",
            results[0].type, results[0].message)
    return cases, (suite.tests, suite.failures, suite.errors, suite.skipped)


def from_junit(data):
    validate_junit(data)
    suite = ElementTree.fromstring(data)
    assert suite.tag == "testsuite", suite.tag
    float(suite.get("time"))
    tests = {}
    seen_failures = {}
    for case in suite.iter("testcase"):
        assert case.get("file") and int(case.get("line")) > 0, case.attrib
        float(case.get("time"))
        name = case.get("name")
        failure = case.find("failure")
        if failure is None:
            failure = case.find("error")
        skipped, out = case.find("skipped"), case.find("system-out")
        if failure is not None:
            kind = failure.get("type")
            assert kind in (ERROR_KINDS if failure.tag == "error" else FAILURE_KINDS), failure.attrib
            assert (failure.text or "") == failure.get("message"), failure.attrib
            seen_failures[name] = (failure.tag, kind, failure.get("message"))
            tests[name] = ("failed", "" if out is None else out.text or "",
                           (kind, failure.get("message")))
        elif skipped is not None:
            not_run = skipped.get("message", "").startswith("not run: ")
            tests[name] = ("not_run" if not_run else "ignored", None, None)
            seen_failures[name] = None
        else:
            tests[name] = ("passed", None if out is None else out.text or "", None)
            seen_failures[name] = None
    count, failed, errors, skipped = (
        int(suite.get(k)) for k in ("tests", "failures", "errors", "skipped"))
    assert count == len(tests), (count, len(tests))
    assert errors == sum(1 for f in seen_failures.values() if f and f[0] == "error"), errors
    assert failed == sum(1 for f in seen_failures.values() if f and f[0] == "failure"), failed
    # A CI server's reader must see the same failures, with the same types and messages.
    read_by_junitparser = junitparser_view(data)
    assert read_by_junitparser == (seen_failures, (count, failed, errors, skipped)), (
        read_by_junitparser, seen_failures)
    not_run = sum(1 for outcome, _, _ in tests.values() if outcome == "not_run")
    ignored = skipped - not_run
    strays_element = suite.find("system-err")
    strays = [] if strays_element is None else (strays_element.text or "").splitlines()[1:]
    return count, tests, count - failed - errors - skipped, failed + errors, ignored, not_run, strays


def from_listing(data):
    listing = json.loads(data.decode("utf-8"))
    for test in listing["tests"]:
        assert test["file"] and test["line"] > 0 and test["column"] > 0, test
        assert (test["end_line"], test["end_column"]) > (test["line"], test["column"]), test
        print(test["name"], "ignored" if test["ignored"] else "runs")


def main():
    kind = sys.argv[1]
    data = sys.stdin.buffer.read()
    if kind == "listing":
        from_listing(data)
        return
    count, tests, passed, failed, ignored, not_run, strays = (
        from_json_lines if kind == "json" else from_junit)(data)
    print("tests", count)
    for name in sorted(tests):
        outcome, output, failure = tests[name]
        print(name, outcome)
        if failure is not None:
            print(name, "failure", failure[0], json.dumps(failure[1]))
        if output is not None:
            print(name, "output", json.dumps(output))
    print(f"passed={passed} failed={failed} ignored={ignored}"
          + (f" not_run={not_run}" if not_run else ""))
    for stray in strays:
        print("stray", stray)


main()
