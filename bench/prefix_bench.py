#!/usr/bin/env python3
"""What the check of the files the wine prefixes share with their base costs, which every command
that used a prefix runs at its end (tools/vantrelix/shared_files.py): in the tools' own process, as a
session's stop runs it, and as ./vantrelix runs it, a python of its own. Reads only; prints a
Markdown table.

usage: prefix_bench.py BUILD_DIR [--runs N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
# The tools' package, for this process and the tools it starts (python3 -m vantrelix.…).
os.environ["PYTHONPATH"] = TOOLS + os.pathsep + os.environ["PYTHONPATH"] if os.environ.get("PYTHONPATH") else TOOLS
sys.dont_write_bytecode = True
sys.path.insert(0, TOOLS)
from vantrelix import shared_files  # noqa: E402


def timed(action, runs):
    """Milliseconds of each of runs calls of action."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append((time.perf_counter() - start) * 1000)
    return times


def spread(times):
    ordered = sorted(times)
    p95 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.95))]
    return "%.1f (%.1f–%.1f), p95 %.1f" % (statistics.median(times), ordered[0], ordered[-1], p95)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=200)
    args = parser.parse_args()
    base = os.path.join(os.path.abspath(args.build), "wine", "base")
    try:
        files = len(shared_files.read_record(base)[1])
        found = shared_files.changes(base)
    except shared_files.NoRecord as e:
        print("prefix_bench: the base %s has %s (./vantrelix bench makes it)" % (base, e), file=sys.stderr)
        return 1
    if found:
        print("prefix_bench: %s" % shared_files.reason(base, found), file=sys.stderr)
        return 1
    # The system's python, as ./vantrelix runs the check.
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
    command = [python, "-m", "vantrelix.shared_files", "check", base]
    rows = [("the check in a tool's process (ms)", spread(timed(lambda: shared_files.changes(base), args.runs)))]
    bench_prefix = os.path.join(os.path.abspath(args.build), "wine", "bench")
    if os.path.isfile(os.path.join(bench_prefix, shared_files.RECORD)):
        rows.append(("the same in a prefix made from the base (ms)",
                     spread(timed(lambda: shared_files.changes(bench_prefix), args.runs))))
    rows.append(("the check as ./vantrelix runs it, python's start included (ms)",
                 spread(timed(lambda: subprocess.run(command, check=True, stdout=subprocess.DEVNULL),
                              max(1, args.runs // 10)))))
    rows.append(("python's start alone, for comparison (ms)",
                 spread(timed(lambda: subprocess.run([python, "-c", "pass"], check=True),
                              max(1, args.runs // 10)))))
    print("The check of the %d files the prefixes share with their base (inode, size and modification "
          "time of each), %d runs in process, %d as a command: median (min–max), p95." % (
              files, args.runs, max(1, args.runs // 10)))
    print()
    print("| figure | measured |")
    print("| --- | --- |")
    for name, value in rows:
        print("| %s | %s |" % (name, value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
