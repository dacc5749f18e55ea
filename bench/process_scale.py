"""Times a table of 1,000 trivial tests in process mode and in thread mode, beside a bare program
that forks as many empty children at the same parallelism, alternately in one run, and reports
each as a ratio to the bare forks (the floor that a process per test cannot go under).

Usage: process_scale.py MANY_TESTS BARE_FORKS [ROUNDS] [WORKERS]
"""
import statistics
import subprocess
import sys
import time

many_tests, bare_forks = sys.argv[1:3]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
workers = sys.argv[4] if len(sys.argv) > 4 else "2"
commands = {
    "bare forks": [bare_forks, "1000", workers],
    "process mode": [many_tests, "--isolation", "process", "--test-threads", workers, "-q"],
    "thread mode": [many_tests, "--isolation", "thread", "--test-threads", workers, "-q"],
}
times = {name: [] for name in commands}
for _ in range(rounds):
    for name, command in commands.items():
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        times[name].append(time.perf_counter() - start)

floor = statistics.median(times["bare forks"])
for name, samples in times.items():
    median = statistics.median(samples)
    print(f"{name:12} median {median * 1e3:8.1f} ms, fastest {min(samples) * 1e3:8.1f} ms, "
          f"{median / floor:5.2f} x the bare forks ({rounds} rounds, {workers} at a time)")
