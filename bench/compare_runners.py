"""Times bench/many_tests (1,000 trivial tests, two at a time, in process mode), one build or more,
beside its two floors, alternately in one run: bench/no_runner_floor (the same tests' bodies forked
and reported by a plain loop, with no supervision) and bench/bare_forks (1,000 children that leave
at once). On a loaded machine all sides stretch alike, so ratios are taken round by round and their
median and spread reported. CPU is the whole process tree's (wait4's rusage of the command: user +
system), and so are the minor faults, shown per test.

Usage: compare_runners.py [--rounds N] [--calls-floor FLOOR_WITH_RUNNER_CALLS]
                          BARE_FORKS NO_RUNNER_FLOOR MANY_TESTS [MANY_TESTS ...]
With two builds of many_tests (before and after a change), the later ones are also paired with the
first. With --calls-floor, bench/floor_with_runner_calls runs beside them: the no-runner floor
making the runner's system calls for each test, so that the runner's cost splits into its calls
and the rest.
"""
import argparse
import os
import statistics
import time

TESTS = 1000

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--rounds", type=int, default=20)
parser.add_argument("--calls-floor")
parser.add_argument("bare_forks")
parser.add_argument("no_runner_floor")
parser.add_argument("many_tests", nargs="+")
args = parser.parse_args()

runners = ["runner"] if len(args.many_tests) == 1 else [
    f"runner {i + 1}" for i in range(len(args.many_tests))]
commands = {
    "bare forks": [args.bare_forks, str(TESTS), "2"],
    "no-runner floor": [args.no_runner_floor],
}
floors = ["no-runner floor", "bare forks"]
if args.calls_floor:
    commands["+ runner's calls"] = [args.calls_floor]
    floors.insert(0, "+ runner's calls")
for name, program in zip(runners, args.many_tests):
    commands[name] = [program, "--isolation", "process", "--test-threads", "2", "-q"]


def timed(command):
    """Wall seconds, CPU seconds and minor faults of the process tree, its output dropped."""
    start = time.perf_counter()
    pid = os.posix_spawn(command[0], command, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        raise SystemExit(f"{command[0]} ended with status {status}")
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime, usage.ru_minflt


samples = {name: [] for name in commands}
for _ in range(args.rounds):
    for name, command in commands.items():
        samples[name].append(timed(command))


def paired(name, base, index):
    """The median of the round-by-round ratios of `name` to `base`, with the lowest and highest."""
    ratios = sorted(a[index] / b[index] for a, b in zip(samples[name], samples[base]))
    return f"{statistics.median(ratios):5.2f} x [{ratios[0]:.2f}, {ratios[-1]:.2f}]"


print(f"{args.rounds} rounds, {TESTS} tests two at a time; per-round ratios: median [lowest, highest]")
for name in commands:
    wall = statistics.median(s[0] for s in samples[name])
    cpu = statistics.median(s[1] for s in samples[name])
    faults = statistics.median(s[2] for s in samples[name]) / TESTS
    print(f"{name:16} median wall {wall * 1e3:7.1f} ms, CPU {cpu * 1e3:7.1f} ms, "
          f"minor faults {faults:5.1f} a test")
for name in runners:
    for floor in floors:
        print(f"{name} / {floor:16}: CPU {paired(name, floor, 1)}, wall {paired(name, floor, 0)}")
if args.calls_floor:
    print(f"+ runner's calls / no-runner floor: CPU "
          f"{paired(floors[0], 'no-runner floor', 1)}, wall {paired(floors[0], 'no-runner floor', 0)}")
print(f"no-runner floor / bare forks    : CPU {paired('no-runner floor', 'bare forks', 1)}, "
      f"wall {paired('no-runner floor', 'bare forks', 0)}")
for name in runners[1:]:
    print(f"{name} / {runners[0]}: CPU {paired(name, runners[0], 1)}, "
          f"wall {paired(name, runners[0], 0)}")
