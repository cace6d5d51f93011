"""./vantrelix bench: the benchmarks."""

import os
import subprocess

USAGE = ("./vantrelix bench [--runs N] [--events N] [--idle SECONDS] [--flood-rate N]\n"
         "                  [--flood-seconds N] [--seed N] [--out FILE] [--viewer EXE]")
SUMMARY = "build, then measure the viewer against a bare baseline (help bench)"
DESCRIPTION = """\
Builds what is not built, then runs bench/run build in the wine prefix build/wine/bench:
  vantrelix-bench.exe   the viewer beside a bare Win32 baseline doing only the platform's part:
                        event-to-screen latency of orientation, wheel and touch, the 100 ms
                        poll, idle CPU, start-up, peak working set, floods of wheel and touch
                        events; about 4 minutes with the defaults (5 runs)
  bench/*_bench.py      the Linux side, about 12 minutes more in all: live_bench.py (a fake
                        phyphox, Sensor Logger and SensorServer on loopback: phone to rows, the
                        feed's CPU),
                        panel_bench.py (headless Chromium: a click to the window's rows, the
                        window to the page, the panel's CPU), prefix_bench.py (what the check
                        of the prefixes' shared files costs), trace_bench.py (the handset
                        playing recordings: CPU, opening a 100 MB file, the time a stop takes,
                        a cue through it, lateness) and watch_bench.py (what watch and plot cost)
Prints Markdown tables, also written to build/bench/results.md. The OPTIONS all go to
vantrelix-bench.exe (defaults: --runs 5 --events 400 --idle 30 --flood-rate 20000
--flood-seconds 3); the Python benches take none. bench/README.md says how each figure is taken.
VANTRELIX_BENCH_PREFIX puts the bench's prefix elsewhere.
Example, a quicker look: ./vantrelix bench --runs 1 --events 100 --idle 5"""
PASSTHROUGH = True


def add_arguments(parser):
    pass


def run(args):
    from ..infra import ROOT, build, build_dir, packages, prefixes
    build.build()
    packages.setup(packages.PANEL, packages.BROWSER)
    prefixes.base()
    # The bench makes its prefix (bench/run asks for it as a bare bench/run does), keeps a wine
    # server of its own, and stops it itself.
    rc = subprocess.call([os.path.join(ROOT, "bench", "run"), build_dir()] + args.rest)
    if not prefixes.intact(prefixes.base_dir()):
        rc = 1
    return rc
