"""./vantrelix watch: each change of the window's rows, as lines (and CSV), with no display."""

import argparse
import os
import sys

from . import options
from ..cli import Once, checked

USAGE = ("./vantrelix watch [--for SECONDS] [--csv FILE] [--scenario FILE | --trace FILE [TRACE OPTIONS] |\n"
         "                  --phyphox URL | --listen [ADDR:]PORT | --phone-page [ADDR:]PORT\n"
         "                  | --sensorserver URL] [--save FILE.csv] [--invert]")
SUMMARY = ("build, then run the viewer with no display and print each change of its rows as the window shows "
           "them (and every sample as CSV)")
DESCRIPTION = """\
Builds what is not built, then starts the simulated handset and the viewer with no display at all
(wine's null graphics driver, in the wine prefix build/wine/watch) and prints one line for each
change of any of the eight rows, as the viewer's window shows it, with the time in seconds (to the
millisecond) since the viewer was up:
  12.300  Orient.  (empty) -> Landscape
  12.400  TiltX  -12 -> 4
The first lines, at 0.000, give every row as it stood. A box the viewer shows is printed
(0.000  box  "CAPTION": TEXT) and answered with OK. Works in a pipe, under nohup, in CI.
Without --scenario or --trace the demo motion runs until --for's time, Ctrl-C or SIGTERM; with a
phone, its status goes to stderr (docs/live.md). Each end closes the viewer as its close box does
and stops everything. Exit status 0, or 1 with a message when the viewer could not start, a
scenario line was refused or the recording stopped on a bad line (the handset's message says
which). Logs: build/logs/watch/. The TRACE OPTIONS: ./vantrelix help trace."""


def add_arguments(parser):
    parser.add_argument("--for", dest="seconds", metavar="SECONDS", action=Once,
                        type=options.number(options.seconds_above_0("--for")), help="end after SECONDS")
    parser.add_argument("--csv", metavar="FILE", action=Once, type=checked(options.in_a_folder),
                        help="write every sample of the eight rows (20 a second) to FILE: time, then the rows "
                             "by name; ./vantrelix plot draws it")
    options.add_scenario(parser, "play FILE (the service's commands, as for shot) and end once it has played; "
                                 "the demo motion stays off unless the scenario turns it on")
    options.add_trace(parser, "play an accelerometer recording (see handset/README.md) and end at its end; "
                              "the TRACE OPTIONS say how")
    options.add_phones(parser)
    options.add_save(parser)
    options.add_trace_options(parser)
    # The tool alone, in a prefix and with programs of the caller's (the tests, the benches):
    # nothing is built or made.
    parser.add_argument("--bin", action=Once, help=argparse.SUPPRESS)
    parser.add_argument("--prefix", action=Once, help=argparse.SUPPRESS)
    parser.add_argument("--logs", action=Once, help=argparse.SUPPRESS)
    # How often the probe reads the window (ms); the bench measures what another period costs.
    parser.add_argument("--probe-interval", type=int, action=Once, help=argparse.SUPPRESS)


def check(args):
    options.one_source("watch", args)
    options.check_trace_options("watch", args)
    options.check_phone("watch", args)


def run(args):
    if args.bin is None or args.prefix is None or args.logs is None:
        from ..infra import bin_dir, build, logs_dir, prefixes, steps
        # Standard output carries only the changes, so that the watch can be piped.
        steps.out = sys.stderr
        prefix = options.prefix("watch")
        build.unless_skipped()
        prefixes.base()
        prefixes.watch(prefix)
        args.bin, args.prefix = bin_dir(), prefix
        args.logs = os.path.join(logs_dir(), os.path.basename(prefix))
    from .. import watch
    return watch.run(args)
