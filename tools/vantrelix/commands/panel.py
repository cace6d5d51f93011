"""./vantrelix panel: the viewer in a browser."""

import os

from . import options
from ..cli import Once, Usage, checked

USAGE = ("./vantrelix panel [--port N] [--bind ADDR] [--trace FILE [TRACE OPTIONS] | --scenario FILE |\n"
         "                  --phyphox URL | --listen [ADDR:]PORT | --phone-page [ADDR:]PORT\n"
         "                  | --sensorserver URL] [--save FILE.csv] [--invert]")
SUMMARY = ("build, then start the simulated handset and the viewer on a virtual display and serve a page for "
           "the browser: the real window, a handset model to turn with the mouse, charts, recordings to play")
DESCRIPTION = """\
Builds what is not built, then starts the simulated handset's service (in demo mode) and the
viewer on a virtual display (Xvfb) of its own, in the wine prefix build/wine/panel, and serves a
page for the browser; it prints the page's address and opens no browser itself:
  vantrelix: panel at http://127.0.0.1:8040/?token=... (Ctrl-C stops it)
The page shows the viewer's real window (its pixels, a picture for each change, at most 10 a
second) and its eight rows, a 3D handset that the mouse turns (the gravity it implies goes to the
handset, and it follows the handset when anything else moves it), buttons for the poses, the
wheel, the touch areas, shake and the demo, the mirror's keys, charts of the readings over the
last 30 s with the events, a recording or scenario to drop or pick and play (with the trace's
options), Record (the scenario and a CSV of the rows to download), the viewer's boxes with an OK
that answers them, and the service's messages (docs/panel.md).
Every request needs the address's token (then kept in a cookie), and its Host and Origin must be
the panel's own: anything else gets 403. Ctrl-C, or Quit on the page, closes the viewer by its
close box and stops everything. One panel per wine prefix. Logs: build/logs/panel/.
The TRACE OPTIONS: ./vantrelix help trace."""

DEFAULT_PORT = 8040


def port(text):
    if not (text.isdigit() and int(text) <= 65535):
        raise ValueError("--port takes a port number, 0 to 65535 (0: any free one; got '%s')" % text)


def address(text):
    if not text:
        raise ValueError("--bind needs an address")


def add_arguments(parser):
    parser.add_argument("--port", metavar="N", action=Once, type=checked(port), default=str(DEFAULT_PORT),
                        help="the port (%d; 0 takes any free one)" % DEFAULT_PORT)
    parser.add_argument("--bind", metavar="ADDR", action=Once, type=checked(address), default="127.0.0.1",
                        help="the address to listen on (127.0.0.1); 0.0.0.0 opens the panel to the network, "
                             "and the panel says so")
    options.add_trace(parser, "play an accelerometer recording once the viewer is up (demo motion off), "
                              "as the TRACE OPTIONS say")
    options.add_scenario(parser, "play a scenario once the viewer is up (face up and still, as for shot)")
    options.add_phones(parser, "a real phone drives the handset live, as for run (phyphox's remote access "
                               "polled, Sensor Logger's HTTP Push listened for, or SensorServer's "
                               "WebSocket; the page shows the feed's state)")
    options.add_save(parser)
    options.add_trace_options(parser)


def check(args):
    found = options.sources(args)
    if len(found) > 1:
        if any(o in options.PHONE_OPTIONS for o in found):
            raise Usage("panel follows a phone or plays a recording or a scenario, one of them")
        raise Usage("panel plays a recording or a scenario, not both")
    args.port = int(args.port)
    options.check_trace_options("panel", args)
    options.check_phone("panel", args)


def run(args):
    from ..infra import bin_dir, build_dir, logs_dir, packages, prefixes
    prefix = options.prefix("panel")
    options.held(prefix)
    packages.setup(packages.PANEL)
    # Its viewer runs on a virtual display of its own, with no window manager.
    prefixes.ready_for_viewer(prefix, managed=False)
    args.bin, args.prefix = bin_dir(), prefix
    args.logs = os.path.join(logs_dir(), os.path.basename(prefix))
    args.recordings = os.path.join(build_dir(), "recordings")
    args.uploads = os.path.join(prefix, "panel-uploads")
    args.xvfb_base = options.xvfb_base()
    from ..panel import panel
    return panel.run(args)
