"""./vantrelix shot: a picture of the window after a scenario, or at a moment of a recording."""

import os

from . import options
from ..cli import Once, Usage

USAGE = "./vantrelix shot FILE.png [SCENARIO | --trace FILE --at SECONDS [TRACE OPTIONS]]"
SUMMARY = ("build, then play a scenario (or a recording up to a moment) on the handset and write a PNG of "
           "the window")
DESCRIPTION = """\
Builds what is not built, starts the simulated handset (no demo motion) and the viewer on a
virtual display in the wine prefix build/wine/shot, waits until the viewer is connected, plays
SCENARIO (a file of the service's commands, as for gsensor-service --script: pose, tilt,
gesture, touch, wait, ...; see handset/README.md), waits until the window has settled and writes
a PNG of the window, caption included, to FILE.png. Then it closes the viewer and stops
everything. A scenario line the service refuses is an error naming the file and line (exit 1,
no picture), and so is a scenario that ends the service (quit).
With --trace FILE --at SECONDS it plays the accelerometer recording FILE from its start (or
--from), at its own pace, up to SECONDS into it, and pictures the window as it stands then; a
recording that stops before SECONDS (a bad line) is an error naming its line. TRACE OPTIONS:
./vantrelix help trace (--to and --loop do not go with --at).
Example: ./vantrelix shot docs/viewer-event.png docs/viewer-event.scenario"""


def add_arguments(parser):
    parser.add_argument("files", nargs="*", metavar="FILE.png [SCENARIO]",
                        help="the picture to write, and the scenario to play first")
    options.add_trace(parser, "the recording to play up to --at")
    parser.add_argument("--at", metavar="SECONDS", action=Once, type=options.number(options.seconds_above_0("--at")),
                        help="the moment of the recording to picture, in seconds into it")
    options.add_trace_options(parser)


def check(args):
    if not args.files:
        raise Usage("shot needs the name of the picture to write (FILE.png)")
    if len(args.files) > 2:
        raise Usage("shot takes FILE.png and at most one SCENARIO")
    args.out = args.files[0]
    args.scenario = args.files[1] if len(args.files) > 1 else None
    if not args.out.endswith(".png"):
        raise Usage("shot writes a PNG: the file name must end in .png (got '%s')" % args.out)
    try:
        options.in_a_folder(args.out)
    except ValueError as e:
        raise Usage("shot: %s" % e)
    if args.scenario is not None and not os.path.isfile(args.scenario):
        raise Usage("shot: no scenario file %s" % args.scenario)
    if args.trace or args.at is not None:
        if not args.trace:
            raise Usage("shot: --at goes with --trace FILE")
        if args.at is None:
            raise Usage("shot: --trace needs --at SECONDS, the moment of the recording to show")
        if args.scenario is not None:
            raise Usage("shot: --scenario and --trace exclude each other (it plays a scenario or a recording)")
    for option in ("--to", "--loop"):
        if option in options.given(args):
            raise Usage("shot: %s and --at exclude each other (the picture is taken at --at)" % option)
    options.check_trace_options("shot", args)


def run(args):
    from ..infra import bin_dir, logs_dir, prefixes
    prefix = options.prefix("shot")
    # Its viewer runs on a virtual display of its own, with no window manager.
    prefixes.ready_for_viewer(prefix, managed=False)
    args.bin, args.prefix = bin_dir(), prefix
    args.logs = os.path.join(logs_dir(), os.path.basename(prefix))
    args.xvfb_base = options.xvfb_base()
    from .. import shot
    return shot.run(args)
