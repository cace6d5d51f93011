"""./vantrelix service: the simulated handset's service in this terminal."""

import fcntl
import os
import subprocess

from . import options

USAGE = "./vantrelix service [ARGS]"
SUMMARY = ("build, then run the simulated handset's service in this terminal, in the run's wine prefix "
           "(ARGS go to gsensor-service.exe)")
DESCRIPTION = """\
Builds what is not built, then runs the simulated handset's service, gsensor-service.exe ARGS,
in the wine prefix build/wine/run (the one run uses), with this terminal as its console: it says
"ready" here, reads its commands from here (pose landscape, gesture cw, quit, ...; see
handset/README.md) and ends at quit, the end of its input or Ctrl-C. Without --demo the handset
lies still. Example: ./vantrelix service --demo
A viewer started in the same prefix connects to it:
  WINEPREFIX=$PWD/build/wine/run wine build/bin/vantrelix.exe
A run in that prefix and the service exclude each other: the second says so and ends."""
PASSTHROUGH = True


def add_arguments(parser):
    pass


def run(args):
    from ..infra import bin_dir, prefixes, shown, steps
    prefix = options.prefix("run")
    prefixes.ready_for_viewer(prefix)
    # It holds the run's prefix as a run does, so neither starts a second service beside it.
    lock = open(os.path.join(prefix, prefixes.SESSION_LOCK), "a")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        raise steps.Refused("another run holds %s; quit it first" % shown(prefix))
    service = subprocess.Popen(["wine", os.path.join(bin_dir(), "gsensor-service.exe")] + args.rest,
                               env=dict(os.environ, WINEPREFIX=prefix))
    # Ctrl-C reaches the service too, which ends on it; this waits for that.
    while True:
        try:
            rc = service.wait()
            break
        except KeyboardInterrupt:
            continue
    lock.close()
    if not prefixes.intact(prefix):
        rc = 1
    return rc
