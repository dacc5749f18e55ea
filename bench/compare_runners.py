"""Times two builds of bench/many_tests (1,000 trivial tests, two at a time, in process mode) beside
bench/bare_forks, alternately in one run, and reports each figure with the ratios paired round by
round: on a loaded machine both sides stretch alike, and only ratios taken in the same round count.
CPU is the whole process tree's, as wait4 reports it.

Usage: compare_runners.py BEFORE_MANY_TESTS AFTER_MANY_TESTS BARE_FORKS [ROUNDS]
"""
import os
import statistics
import sys
import time

before, after, bare = sys.argv[1:4]
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 20
commands = {
    "bare forks": [bare, "1000", "2"],
    "before": [before, "--isolation", "process", "--test-threads", "2", "-q"],
    "after": [after, "--isolation", "process", "--test-threads", "2", "-q"],
}


def timed(command):
    """Wall seconds and CPU seconds of the process tree, its output dropped."""
    start = time.perf_counter()
    pid = os.posix_spawn(command[0], command, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit(f"{command[0]} ended with status {status}")
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime


samples = {name: [] for name in commands}
for _ in range(rounds):
    for name, command in commands.items():
        samples[name].append(timed(command))


def paired(name, base, index):
    return statistics.median(a[index] / b[index] for a, b in zip(samples[name], samples[base]))


for name in commands:
    wall = statistics.median(s[0] for s in samples[name])
    cpu = statistics.median(s[1] for s in samples[name])
    print(f"{name:10} median wall {wall * 1e3:7.1f} ms, CPU {cpu * 1e3:7.1f} ms, paired to the bare "
          f"forks: wall {paired(name, 'bare forks', 0):5.2f} x, CPU {paired(name, 'bare forks', 1):5.2f} x")
print(f"after / before, paired: wall {paired('after', 'before', 0):5.3f} x, "
      f"CPU {paired('after', 'before', 1):5.3f} x ({rounds} rounds)")
