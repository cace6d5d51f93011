"""./vantrelix run: the viewer with the simulated handset, mirrored and driven from this terminal."""

import os
import subprocess
import sys

from . import options

USAGE = ("./vantrelix run [--scenario FILE | --trace FILE [TRACE OPTIONS] | --phyphox URL | --listen [ADDR:]PORT\n"
         "                | --phone-page [ADDR:]PORT | --sensorserver URL] [--save FILE.csv] [--invert]")
SUMMARY = ("build, then start the simulated handset in demo mode and the viewer, with a live mirror of its "
           "window in this terminal and keys to drive it (R records what you do as a scenario)")
DESCRIPTION = """\
Builds what is not built, then starts the simulated handset's service (gsensor-service.exe
--demo) and the viewer (vantrelix.exe) in the wine prefix build/wine/run.
With a reachable display (DISPLAY set) the viewer's window opens there; without one (over ssh,
say) the viewer runs on a virtual display (Xvfb) of its own. Either way this terminal shows a
live mirror of the window, read from the window itself, and its keys drive the handset:
  1-6           pose: landscape, reverse-landscape, portrait, upside-down, face-down, face-up
  arrows        tip the handset 10 degrees so that that edge goes down
  shift+arrows  the same by 1 degree
  , .           turn the handset 5 degrees counter-clockwise / clockwise about the screen's
                normal (as you turn it lying on the desk); < > by 1 degree
  x             shake it (about a second of strong readings, then back to its pose)
  [ ]           turn the wheel counter-clockwise / clockwise
  l r w c       touch the left pane, the right pane, the wheel, the wheel's centre
  space         pause / resume the demo motion
  R             start / stop recording what drives the handset as a scenario under
                build/recordings/ (shot or run --scenario plays it back)
  s             save a picture of the window (or of the box it shows) under build/shots/
  :             type one of the service's commands (gsensor-service.exe --help); Enter sends it;
                :live phyphox URL, :live listen PORT, :live phone-page PORT,
                :live sensorserver URL and :live stop start and stop a phone's feed (add
                --invert to negate its axes)
  h             start the handset's service again once it has ended
  Enter         press OK on a message box the viewer shows
  q, Esc        quit: closes the viewer as its close box does, then stops the service and the
                virtual display (Ctrl-C does the same; twice does not wait for the viewer)
A viewer that ends other than through its close box (killed, say) ends the run with exit
status 1. Needs a terminal. One run at a time per wine prefix: a second one says so and ends.
Logs: build/logs/run/. VANTRELIX_PREFIX picks another wine prefix, VANTRELIX_XVFB_BASE the first
virtual display number to try (90). The TRACE OPTIONS: ./vantrelix help trace."""


def add_arguments(parser):
    options.add_trace(parser, "play an accelerometer recording (formats: handset/README.md) once the viewer "
                              "is up, with the demo motion off; the TRACE OPTIONS say how")
    options.add_scenario(parser, "play a scenario (as for shot) once the viewer is up, starting as shot does "
                                 "(face up and still); the keys work while it plays")
    options.add_phones(parser)
    options.add_save(parser)
    options.add_trace_options(parser)


def check(args):
    options.one_source("run", args)
    options.check_trace_options("run", args)
    options.check_phone("run", args)


def display_reachable():
    if not os.environ.get("DISPLAY"):
        return False
    try:
        return subprocess.call(["timeout", "5", "xdpyinfo"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL) == 0
    except OSError:
        return False


def run(args):
    # The mirror needs a terminal; without one there is no point in building and starting.
    if not (sys.stdin.isatty() and sys.stdout.isatty()):
        sys.stderr.write("vantrelix: run needs a terminal for its mirror and keys, and this has none "
                         "(./vantrelix watch runs without one)\n")
        return 2
    from ..infra import bin_dir, build_dir, logs_dir, prefixes
    prefix = options.prefix("run")
    options.held(prefix)
    prefixes.ready_for_viewer(prefix)
    args.bin, args.prefix = bin_dir(), prefix
    args.logs = os.path.join(logs_dir(), os.path.basename(prefix))
    args.shots = os.path.join(build_dir(), "shots")
    args.recordings = os.path.join(build_dir(), "recordings")
    args.xvfb_base = options.xvfb_base()
    args.display = os.environ["DISPLAY"] if display_reachable() else None
    # The mirror owns every process of the run from here on, and ends them all, in order, on q,
    # Ctrl-C or a closed terminal.
    from .. import mirror
    return mirror.run(args)
