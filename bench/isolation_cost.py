"""Times whole runs of the self-test program in both isolation modes, alternately in one run, and
reports process mode's wall time as a ratio to thread mode's.

Usage: isolation_cost.py SELFTEST [RUNS]
"""
import statistics
import subprocess
import sys
import time

program = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
times = {"thread": [], "process": []}
for _ in range(runs):
    for mode in times:
        start = time.perf_counter()
        subprocess.run([program, "--isolation", mode], check=True, stdout=subprocess.DEVNULL)
        times[mode].append(time.perf_counter() - start)

for mode, samples in times.items():
    print(f"{mode:8} median {statistics.median(samples) * 1e3:6.2f} ms, "
          f"fastest {min(samples) * 1e3:6.2f} ms over {runs} runs")
ratio = statistics.median(times["process"]) / statistics.median(times["thread"])
print(f"process / thread wall time: {ratio:.2f} (median)")
