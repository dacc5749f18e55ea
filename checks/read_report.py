"""Reads a runner report from standard input with Python's own parsers and prints it in one
canonical form, so that the runner's tests can compare the JSON Lines and JUnit reports alike.

Usage: read_report.py json|junit|listing

Lines printed: "tests N", then one "NAME OUTCOME" and, where output is present, one
"NAME output TEXT" per test in name order (TEXT as an ASCII JSON string; OUTCOME is passed,
failed, ignored, or not_run for a selected test that never started), then
"passed=P failed=F ignored=I" with " not_run=N" added where tests did not run, then one
"stray TEXT" for each process left running that no test could be failed for. Any parse error ends the script with a traceback and status 1.
"""
import json
import sys
import xml.etree.ElementTree as ElementTree


def from_json_lines(data):
    # Strict UTF-8: an invalid byte in the report is an error, not something to repair.
    lines = data.decode("utf-8").splitlines()
    events = [json.loads(line) for line in lines]
    kinds = [event["event"] for event in events]
    assert kinds[0] == "run_started" and kinds[-1] == "run_finished", kinds
    started = {e["name"] for e in events if e["event"] == "test_started"}
    tests = {}
    for event in events:
        if event["event"] == "test_finished":
            assert event["outcome"] == "ignored" or event["name"] in started, event
            assert isinstance(event["elapsed_seconds"], float), event
            tests[event["name"]] = (event["outcome"], event.get("output"))
        elif event["event"] == "test_not_run":
            assert event["name"] not in started and event["reason"] in ("max_fail", "signal"), event
            tests[event["name"]] = ("not_run", None)
    summary = events[-1]
    not_run = sum(1 for outcome, _ in tests.values() if outcome == "not_run")
    assert summary["not_run"] == not_run, (summary, not_run)
    return (events[0]["selected"], tests, summary["passed"], summary["failed"], summary["ignored"],
            not_run, summary["stray_processes"])


def from_junit(data):
    suite = ElementTree.fromstring(data)
    assert suite.tag == "testsuite", suite.tag
    float(suite.get("time"))
    tests = {}
    for case in suite.iter("testcase"):
        assert case.get("file") and int(case.get("line")) > 0, case.attrib
        float(case.get("time"))
        failure, skipped, out = case.find("failure"), case.find("skipped"), case.find("system-out")
        if failure is not None:
            tests[case.get("name")] = ("failed", failure.text or "")
        elif skipped is not None:
            not_run = skipped.get("message", "").startswith("not run: ")
            tests[case.get("name")] = ("not_run" if not_run else "ignored", None)
        else:
            tests[case.get("name")] = ("passed", None if out is None else out.text or "")
    count, failed, skipped = (int(suite.get(k)) for k in ("tests", "failures", "skipped"))
    assert count == len(tests), (count, len(tests))
    not_run = sum(1 for outcome, _ in tests.values() if outcome == "not_run")
    ignored = skipped - not_run
    errors = suite.find("system-err")
    strays = [] if errors is None else (errors.text or "").splitlines()[1:]
    return count, tests, count - failed - skipped, failed, ignored, not_run, strays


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
        outcome, output = tests[name]
        print(name, outcome)
        if output is not None:
            print(name, "output", json.dumps(output))
    print(f"passed={passed} failed={failed} ignored={ignored}"
          + (f" not_run={not_run}" if not_run else ""))
    for stray in strays:
        print("stray", stray)


main()
