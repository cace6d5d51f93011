#!/usr/bin/env python3
"""The work of ./vantrelix shot: the viewer on a virtual display, a scenario played on the
simulated handset, then a PNG of the window as it stands.

usage: shot.py --bin DIR --prefix DIR --logs DIR --out FILE.png [--scenario FILE] [--xvfb-base N]
"""

import argparse
import os
import re
import sys

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vantrelix_session import Session, SessionError, install_stop_signals, shown_path  # noqa: E402

# The window has settled once its rows have stood still for three of the viewer's 100 ms polls.
SETTLED_MS = 300
# A scenario that leaves the demo motion running never settles; its picture is taken after this.
SETTLE_LIMIT_S = 3


def scenario_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def scenario_time_s(lines):
    """The time the scenario's waits take, so that a long scenario is given its due."""
    total = 0
    for line in lines:
        m = re.match(r"\s*wait\s+(\d+)", line)
        if m:
            total += int(m.group(1))
    return total / 1000.0


def wait_settled(session):
    """Waits until the window's texts have not changed for SETTLED_MS by the probe's clock."""
    state = {"values": None, "since": None}

    def settled():
        f = session.frame
        if f.dialog is None:
            return False
        if f.values() != state["values"]:
            state["values"], state["since"] = f.values(), f.ms
            return False
        return f.ms - state["since"] >= SETTLED_MS

    return session.wait(settled, SETTLE_LIMIT_S)


def play(session, path):
    """Feeds the scenario to the service line by line (so its answers name the file's lines)
    and waits until it has been played to the end."""
    lines = scenario_lines(path)
    first = session.sent + 1
    for line in lines:
        session.send(line)
    token = "scenario-played"
    session.send("sync " + token)
    if not session.wait(lambda: token in session.syncs or session.service_ended,
                        30 + scenario_time_s(lines)):
        raise SessionError("the scenario did not finish playing")
    errors = []
    for i, line in enumerate(lines):
        number = first + i
        if session.acks.get(number) == "error":
            word, message = session.answer(number)
            errors.append("%s:%d: %s" % (path, i + 1, message or "refused: " + line.strip()))
    if errors:
        raise SessionError("the handset refused the scenario:\n  " + "\n  ".join(errors))


def main(argv=None):
    parser = argparse.ArgumentParser(description="a picture of the Vantrelix viewer's window")
    parser.add_argument("--bin", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--logs", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--scenario")
    parser.add_argument("--xvfb-base", type=int, default=90)
    args = parser.parse_args(argv)

    session = Session(args.bin, args.prefix, args.logs, xvfb_base=args.xvfb_base)

    def on_signal(_sig, _frame):
        raise KeyboardInterrupt
    install_stop_signals(on_signal)

    try:
        session.start(demo=False)
        session.wait_ready()
        if args.scenario:
            play(session, args.scenario)
        wait_settled(session)
        frame = session.frame
        if frame.boxes:
            raise SessionError("the viewer shows a box: %s: %s" % (frame.boxes[0][1], frame.boxes[0][2]))
        session.shot(args.out)
        print("vantrelix: wrote %s (%s)" % (args.out, ", ".join(
            "%s %s" % (label, text) for _cid, label, text in frame.rows if text)))
        return 0
    except SessionError as e:
        print("vantrelix: shot: %s (logs in %s)" % (e, shown_path(args.logs)), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("vantrelix: shot: interrupted", file=sys.stderr)
        return 130
    finally:
        session.stop()


if __name__ == "__main__":
    sys.exit(main())
