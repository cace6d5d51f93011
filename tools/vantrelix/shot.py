#!/usr/bin/env python3
"""The work of ./vantrelix shot: the viewer on a virtual display, a scenario (or a recording up to
a moment of it) played on the simulated handset, then a PNG of the window as it stands.

usage: shot.py --bin DIR --prefix DIR --logs DIR --out FILE.png
               [--scenario FILE | --trace FILE --at SECONDS [TRACE OPTIONS]] [--xvfb-base N]
"""

import sys

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
from .session import (MESSAGE_WAIT_S, PrefixBusy, Scenario, Session, SessionError, cut,  # noqa: E402
                      install_stop_signals, shown_path)
from .controller import Answers, Pending  # noqa: E402
from .shared_files import at_end  # noqa: E402

# The window has settled once its rows have stood still for three of the viewer's 100 ms polls.
SETTLED_MS = 300
# A scenario that leaves the demo motion running never settles; its picture is taken after this.
SETTLE_LIMIT_S = 3
# A picture at --at S plays the last seconds before S at their pace, so the rows stand as a play
# in real time leaves them: the event rows show an event for 1.5 s, the viewer reads every 100 ms.
# What comes before is played at once, the orientation's smoothing in the recording's own time.
REAL_TIME_S = 3
# At most this many refused lines are listed; the count says how many more there were.
ERRORS_SHOWN = 10


def shown_line(raw):
    """A scenario line for a message: escaped where it is not text, and cut when long."""
    text = raw.decode("utf-8", "backslashreplace")
    text = "".join(c if c == "\t" or c >= " " and c != "\x7f" else "\\x%02x" % ord(c) for c in text)
    return cut(text)


def is_quit(raw):
    words = raw.split(b"#", 1)[0].split()
    return words == [b"quit"]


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


def play(session, scenario):
    """Feeds the scenario to the service line by line (so its answers name the file's lines)
    and waits until it has been played to the end."""
    lines = scenario.lines
    path = scenario.path
    answers = Answers(session)
    token = "scenario-played"
    try:
        for i in range(len(lines)):
            answers.send(scenario.played(i, session.prefix, session.env()),
                         Pending(shown_line(lines[i]), where="%s:%d" % (path, i + 1), index=i))
        session.send("sync " + token)
    except SessionError:
        pass    # the service ended on the way: found out below
    taken = []
    if not session.wait(lambda: taken.extend(answers.take()) or token in session.syncs or session.service_ended,
                        30 + scenario.wait_s()):
        raise SessionError("the scenario did not finish playing")
    taken += answers.settle(MESSAGE_WAIT_S * 2)
    if session.service_ended:
        last = taken[-1] if taken else None
        if last is not None and last[2] is None and is_quit(lines[last[1].index]):
            raise SessionError("%s:%d: 'quit' ends the handset's service, and the picture needs it "
                               "running (the viewer would be closing)" % (path, last[1].index + 1))
        raise SessionError("the handset's service ended while playing %s (after line %s)" % (
            path, last[1].index + 1 if last is not None else "none"))
    errors = ["%s: %s" % (p.where, message or "refused: '%s'" % p.what)
              for _n, p, message in taken if message is not None]
    if errors:
        more = len(errors) - ERRORS_SHOWN
        shown = errors[:ERRORS_SHOWN] + (["... and %d more refused lines" % more] if more > 0 else [])
        raise SessionError("the handset refused the scenario:\n  " + "\n  ".join(shown))


def play_trace(session, path, at, words=()):
    """Plays the recording from its start (or --from) up to at seconds, the last REAL_TIME_S of
    the wall clock at its own pace (or --speed) and what comes before at once; the handset then
    holds the sample of that moment."""
    speed = 1.0
    for name, value in zip(words, list(words[1:]) + [None]):
        if name == "--speed":
            speed = float(value)
    cue = max(at - REAL_TIME_S * speed, 0)
    number = session.send(session.trace_command(path, list(words) + ["--fast-to", "%g" % cue, "--to", "%g" % at]))
    word, message = session.answer(number)
    if word != "ok":
        raise SessionError("the handset did not play %s: %s" % (path, message or "no answer"))
    if not session.wait(lambda: session.handset_state.get("trace") != "playing" or session.service_ended,
                        REAL_TIME_S + 60):
        raise SessionError("the recording %s did not reach %g s" % (path, at))
    if session.service_ended:
        raise SessionError("the handset's service ended while playing %s" % path)
    stopped = session.trace_stop_reason(path)
    if stopped:
        raise SessionError("%s (before --at %g)" % (stopped, at))
    # Where the service says the recording stopped, in its own seconds.
    played = session.trace_time[0] if session.trace_time else 0
    if played < at - 0.25:
        raise SessionError("the recording %s ended after about %.1f s, before --at %g" % (
            shown_path(path), played, at))


def run(args):
    """./vantrelix shot, its command line parsed and checked (vantrelix/commands/shot.py): args has
    bin, prefix, logs, xvfb_base, out, scenario, trace, at (seconds, a float), the trace options
    (trace_units, ...) and trace_words (their words for the service)."""
    words = args.trace_words
    # What can be told of the scenario without playing it is told now, before anything waits.
    try:
        scenario = Scenario(args.scenario) if args.scenario else None
    except SessionError as e:
        print("vantrelix: shot: %s" % e, file=sys.stderr)
        return 1

    session = Session(args.bin, args.prefix, args.logs, xvfb_base=args.xvfb_base)

    def on_signal(_sig, _frame):
        raise KeyboardInterrupt
    install_stop_signals(on_signal)

    rc = shoot(session, args, scenario, words)
    if session.shared_changed:
        print(at_end(session.shared_changed), file=sys.stderr)
        rc = 1
    return rc


def shoot(session, args, scenario, words):
    try:
        session.start(demo=False, start_state=scenario.start_state() if scenario else ())
        session.wait_ready()
        if scenario:
            play(session, scenario)
        if args.trace:
            play_trace(session, args.trace, args.at, words)
        wait_settled(session)
        frame = session.frame
        if frame.boxes:
            raise SessionError("the viewer shows a box: %s: %s" % (frame.boxes[0][1], frame.boxes[0][2]))
        session.shot(args.out)
        print("vantrelix: wrote %s (%s)" % (args.out, ", ".join(
            "%s %s" % (label, text) for _cid, label, text in frame.rows if text)))
        return 0
    except PrefixBusy as e:
        print("vantrelix: shot: %s" % e, file=sys.stderr)
        return 1
    except SessionError as e:
        text = str(e)
        # A list of refused lines keeps its lines to itself.
        print("vantrelix: shot: %s%s(logs in %s)" % (text, "\n  " if "\n" in text else " ", shown_path(args.logs)),
              file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("vantrelix: shot: interrupted", file=sys.stderr)
        return 130
    finally:
        session.stop()


if __name__ == "__main__":
    from .cli import main
    sys.exit(main(["shot"] + sys.argv[1:]))
