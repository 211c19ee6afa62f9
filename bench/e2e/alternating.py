"""Two builds of veskdb on the same work, each round in fresh processes in alternating order.

A benchmark script runs itself as a worker (`--worker BUILD_DIR ...`) that prints its figures as
one JSON object on its last line; `best_of_rounds` runs the workers of every build round by round,
the order swapped each round so that neither build always runs on a machine warmed (or loaded)
by the other, and keeps each figure's best (the lowest by default: times).
"""

import json
import subprocess
import sys
import time


def timed(action):
    """Seconds taken by action(), and its result."""
    started = time.perf_counter()
    result = action()
    return time.perf_counter() - started, result


def run_worker(script, build_dir, arguments):
    """Figures printed by `script --worker build_dir arguments...` in a fresh process."""
    command = [sys.executable, str(script), "--worker", str(build_dir), *map(str, arguments)]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(output.splitlines()[-1])


def best_of_rounds(builds, rounds, run_one, better=lambda name, a, b: min(a, b)):
    """{label: {figure: best value}} over `rounds` rounds of run_one(label, build) per build;
    better(name, a, b) picks the better of two values of a figure."""
    labels = list(builds)
    best = {label: {} for label in labels}
    for round_number in range(rounds):
        order = labels if round_number % 2 == 0 else labels[::-1]
        for label in order:
            figures = run_one(label, builds[label])
            for name, value in figures.items():
                best[label][name] = better(name, best[label].get(name, value), value)
            print(f"round {round_number + 1} {label}: {figures}", file=sys.stderr)
    return best
