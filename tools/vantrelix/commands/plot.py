"""./vantrelix plot: a picture of a watch log."""

import os

from . import options
from ..cli import Usage

USAGE = "./vantrelix plot LOG.csv OUT.png"
SUMMARY = "a picture of a watch log: the readings over time and the events"
DESCRIPTION = """\
Draws a log written by ./vantrelix watch --csv as a PNG of about 1200x800: the angles and the
tilts over time in two panels, and the orientation, wheel and touch events as named marks on a
strip below, the time in seconds. A file that is not a watch log, or has no samples, is an error
naming the file and line. Uses python3-matplotlib (installed with the rest by ./vantrelix setup)."""


def add_arguments(parser):
    parser.add_argument("files", nargs="*", metavar="LOG.csv OUT.png", help="the watch log, and the picture to write")


def check(args):
    if len(args.files) != 2:
        raise Usage("plot takes a watch log and the picture to write (LOG.csv OUT.png)")
    args.log, args.out = args.files
    if not os.path.isfile(args.log):
        raise Usage("plot: no log file %s" % args.log)
    if not args.out.endswith(".png"):
        raise Usage("plot writes a PNG: the file name must end in .png (got '%s')" % args.out)
    try:
        options.in_a_folder(args.out)
    except ValueError as e:
        raise Usage("plot: %s" % e)


def run(args):
    import sys
    from ..infra import packages, steps
    steps.out = sys.stderr
    packages.setup()
    from .. import plot
    return plot.run(args)
