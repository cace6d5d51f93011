#!/usr/bin/env python3
"""The work of ./vantrelix watch: the viewer with the simulated handset, with no display at all,
and one line per change of any of its rows as the real window shows them (read by the probe, as
the mirror reads them); optionally every sample of the eight rows as CSV.

usage: watch.py --bin DIR --prefix DIR --logs DIR [--for SECONDS] [--csv FILE]
                [--scenario FILE | --trace FILE [TRACE OPTIONS] | --phyphox URL
                 | --listen [ADDR:]PORT | --sensorserver URL] [--save FILE.csv] [--invert]

The prefix is one with wine's null graphics driver: the viewer's windows, texts and boxes are all
there for the probe to read, and nothing is drawn, so no X server is needed.
"""

import collections
import csv
import os
import sys
import threading
import time

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
from .session import (CSV_HEADER, MESSAGE_WAIT_S, Scenario, Session, SessionError, csv_row,  # noqa: E402
                      install_stop_signals, shown_path)
from .session.closing import ANSWER_AGAIN_MS, Boxes, Closing, TIMEOUT_S as CLOSE_TIMEOUT_S  # noqa: E402,F401
from .controller import Answers, Pending, box_text, live_stopped  # noqa: E402
from . import live  # noqa: E402
from .shared_files import at_end  # noqa: E402

START_TIMEOUT_S = 60        # a prefix's first wine start, the service and the viewer
# The end of a scenario or recording is seen once the rows have stood still for three of the
# viewer's 100 ms polls (a scenario that leaves the demo running is ended after SETTLE_LIMIT_S).
SETTLED_MS = 300
SETTLE_LIMIT_MS = 2000
# The watch looks at what the probe read this often (a box or the viewer's end at once): every
# frame is still looked at, and a change is printed within the viewer's own 100 ms poll.
LOOK_S = 0.1
EMPTY = "(empty)"


class WatchError(Exception):
    pass


class WatchSession(Session):
    """A session on wine's null graphics driver that keeps every frame the probe reads until the
    watch has looked at it, so that no sample is lost between two looks."""

    def __init__(self, bin_dir, prefix, log_dir, interval_ms=None):
        self.interval_ms = interval_ms  # the probe's period; its own (the mirror's) by default
        self.frames = collections.deque()
        self.urgent = threading.Event()
        super().__init__(bin_dir, prefix, log_dir, display=None)
        # Nothing is drawn: no virtual display to start or to stop.
        self.xvfb = None
        self.on_frame = self._frame_read

    def _frame_read(self, frame):
        self.frames.append(frame)
        if frame.boxes or frame.exit_code is not None or frame.dialog is None:
            self.urgent.set()

    def env(self):
        env = super().env()
        env.pop("DISPLAY", None)
        return env

    def wine(self, args, log=None, **kwargs):
        if args and args[0] == "vantrelix-probe.exe" and self.interval_ms:
            args = args + ["--interval", str(self.interval_ms)]
        return super().wine(args, log, **kwargs)

    def take_frames(self, timeout):
        """The frames read since the last call, after waiting timeout seconds, or less for a
        frame with a box or without the viewer."""
        self.urgent.wait(timeout)
        with self.changed:
            self.urgent.clear()
            frames = list(self.frames)
            self.frames.clear()
        return frames


def shown(text):
    return text if text != "" else EMPTY


class Watch:
    def __init__(self, session, out, csv_file, scenario, trace, seconds, live_phone=None, save=None,
                 trace_words=(), invert=False):
        self.session = session
        self.out = out
        self.csv_file = csv_file
        self.csv = csv.writer(csv_file, lineterminator="\n") if csv_file else None
        self.scenario = scenario        # a Scenario or None
        self.trace = trace              # path or None
        self.trace_words = list(trace_words)    # how the recording is played
        self.seconds = seconds
        self.live_phone = live_phone      # ("phyphox", URL) | ("listen", "[ADDR:]PORT") or None
        self.save = save
        self.invert = invert            # the phone's axes negated
        self.live = None                # its LiveThread once started
        self.live_condition = None
        self.stops = 0                  # Ctrl-C / SIGTERM received
        self.t0 = None                  # probe clock (ms) at time 0
        self.rows = None                # id -> text, as last printed
        self.boxes = Boxes(session, self.box_seen)   # the viewer's boxes, printed and answered
        self.answers = Answers(session)  # the scenario's lines sent
        self.errors = []                # the scenario's refused lines
        self.last = None                # the last frame seen
        self.backlog = []               # frames read but not yet looked at
        self.output_closed = False

    # ------------------------------------------------------------------------------------------
    # Output

    def time_of(self, frame):
        return ((frame.ms - self.t0) & 0xFFFFFFFF) / 1000.0 if self.t0 is not None else 0.0

    def say(self, frame, text):
        if self.output_closed:
            return
        try:
            self.out.write("%.3f  %s\n" % (self.time_of(frame), text))
        except BrokenPipeError:
            self.pipe_closed()

    def pipe_closed(self):
        # The reader has gone (`watch | head`): end as on Ctrl-C, quietly.
        if not self.output_closed:
            self.output_closed = True
            self.stops += 1

    def flush(self):
        """What the last look printed and wrote goes out: once a look, not once a line."""
        if self.csv_file is not None:
            self.csv_file.flush()
        if not self.output_closed:
            try:
                self.out.flush()
            except BrokenPipeError:
                self.pipe_closed()

    def boxes_seen(self, frame):
        """Prints each new box of the viewer's with its caption and text, and answers it."""
        self.boxes.look(frame)

    def box_seen(self, _hwnd, caption, text, _answered=True):
        self.say(self.last, 'box  "%s": %s' % (caption, box_text(text)))

    def sample(self, frame):
        if frame.dialog is None or not frame.rows:
            return
        texts = dict((cid, text) for cid, _label, text in frame.rows)
        if self.rows is None:
            for cid, label, text in frame.rows:
                self.say(frame, "%s  %s" % (label, shown(text)))
        else:
            for cid, label, text in frame.rows:
                if self.rows.get(cid) != text:
                    self.say(frame, "%s  %s -> %s" % (label, shown(self.rows.get(cid, "")), shown(text)))
        self.rows = texts
        if self.csv is not None:
            self.csv.writerow(csv_row(self.time_of(frame), frame))

    # ------------------------------------------------------------------------------------------
    # Phases

    def frames(self, timeout=LOOK_S):
        self.flush()
        batch, self.backlog = self.backlog + self.session.take_frames(0 if self.backlog else timeout), []
        for frame in batch:
            self.last = frame
            yield frame

    def wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.stops:
                return False
            batch = list(self.frames())
            for i, frame in enumerate(batch):
                if self.t0 is None:
                    self.t0 = frame.ms
                if frame.boxes:
                    self.boxes_seen(frame)
                    box = frame.boxes[0]
                    raise WatchError('the viewer could not start: it showed the box "%s": %s' % (
                        box[1], box_text(box[2])))
                if frame.ready():
                    # Time 0: the viewer is up and connected, and the scenario or recording starts.
                    self.t0 = frame.ms
                    self.sample(frame)
                    self.backlog = batch[i + 1:]
                    return True
                if frame.exit_code is not None:
                    raise WatchError("the viewer ended as it started (exit code %d)" % frame.exit_code)
            viewer = self.session.viewer
            if viewer is not None and viewer.poll() is not None:
                raise WatchError("the viewer did not start (wine exit code %d); see %s" % (
                    viewer.returncode, shown_path(self.session.log("viewer"))))
            if self.session.probe_ended:
                raise WatchError("the probe that reads the window ended; see %s" % shown_path(self.session.log("probe")))
        raise WatchError("the viewer's window did not come up within %d s; see %s" % (
            START_TIMEOUT_S, shown_path(self.session.log_dir)))

    def start_driving(self):
        session = self.session
        if self.scenario is not None:
            for i in range(len(self.scenario.lines)):
                self.answers.send(self.scenario.played(i, session.prefix, session.env()),
                                  Pending("", where=self.scenario.where(i + 1), index=i))
            session.send("sync watch-scenario-end")
        elif self.live_phone is not None:
            source = live.session_source(self.live_phone, session, self.save, invert=self.invert)
            self.live = live.LiveThread(source)
            self.live.start()
            if hasattr(source, "announce"):
                # The phone page's QR codes too, on stderr: stdout carries the rows.
                print("vantrelix: watch: %s" % "\n".join(source.announce(sys.stderr)), file=sys.stderr,
                      flush=True)
            else:
                print("vantrelix: watch: %s" % source.describe(), file=sys.stderr)
            self.follow_live()
        elif self.trace is not None:
            number = session.send(session.trace_command(self.trace, self.trace_words))
            word, message = session.answer(number, timeout=30)
            if word != "ok":
                raise WatchError("the handset could not play the recording %s: %s" % (
                    self.trace, message or ("no answer" if word is None else "refused")))

    def follow_live(self):
        """The feed's status on stderr whenever it changes what it is doing (a pause, a retry, the
        phone back)."""
        if self.live is None:
            return
        condition = self.live.source.condition()
        if condition != self.live_condition:
            self.live_condition = condition
            print("vantrelix: watch: %s" % self.live.status(), file=sys.stderr)

    def stop_live(self):
        if self.live is not None:
            last = self.live.status()
            self.live.stop()
            print("vantrelix: watch: %s" % live_stopped(last, self.live), file=sys.stderr)
            self.live = None

    def scenario_errors(self, last=False):
        """Says the scenario's lines the service has refused since the last look; last: the
        scenario has been played, and its last refusals are waited for."""
        taken = self.answers.settle(MESSAGE_WAIT_S * 2) if last else self.answers.take()
        for _number, p, message in taken:
            if message is not None:
                self.errors.append("%s: %s" % (p.where, message or "refused"))
                print("vantrelix: watch: %s" % self.errors[-1], file=sys.stderr)

    def driven_to_end(self):
        """The scenario has been played, or the recording has ended."""
        session = self.session
        if self.scenario is not None:
            return "watch-scenario-end" in session.syncs or session.service_ended
        if self.trace is not None:
            return session.trace_ends > 0 or session.service_ended
        return False

    def watch(self):
        """Prints the changes until the time is up, the scenario or recording has ended, or a
        stop is asked for. Returns why it ended."""
        settle_from = None         # probe ms at which the end was seen
        still_since = None
        while not self.stops:
            self.scenario_errors()
            self.follow_live()
            ended = self.driven_to_end()
            for frame in self.frames():
                if frame.boxes:
                    self.boxes_seen(frame)
                if frame.exit_code is not None or frame.dialog is None:
                    return "viewer ended"
                before = self.rows
                self.sample(frame)
                if self.seconds is not None and self.time_of(frame) >= self.seconds:
                    return "time"
                if ended:
                    if settle_from is None:
                        settle_from = still_since = frame.ms
                    if before != self.rows or frame.boxes:
                        still_since = frame.ms
                    if ((frame.ms - still_since) & 0xFFFFFFFF >= SETTLED_MS
                            or (frame.ms - settle_from) & 0xFFFFFFFF >= SETTLE_LIMIT_MS):
                        return "end"
            if self.session.probe_ended:
                return "probe ended"
            if not self.session.viewer_running():
                return "viewer ended"
        return "stop"

    def close(self):
        """Closes the viewer as its close box does, printing and answering any box its closing
        shows. False if it did not close."""
        session = self.session
        if not session.viewer_running():
            return True
        # On this module's clock, which a test sets to the probe's.
        closing = Closing(session, on_box=self.box_seen, clock=time.monotonic, boxes=self.boxes)
        closing.close()
        while session.viewer_running() and (self.last is None or self.last.exit_code is None):
            if self.stops > 1:
                return False
            for frame in self.frames():
                result = closing.step(frame)
                if result == "late":
                    return False
                if result == "closed":
                    break
            if closing.late():
                return False
            if session.probe_ended:
                break
        return session.wait_viewer_exit(2)

def run(args):
    """./vantrelix watch, its command line parsed and checked (vantrelix/commands/watch.py): args
    has bin, prefix, logs, seconds, csv, probe_interval, scenario, trace, phyphox, listen,
    sensorserver, save, invert, the trace options (trace_units, ...), trace_words (their words for
    the service) and phone (("phyphox", URL), ("listen", "[ADDR:]PORT"), ("sensorserver", URL) or
    None)."""
    trace_words = args.trace_words
    live_phone = args.phone
    try:
        csv_file = None
        if args.csv:
            try:
                csv_file = open(args.csv, "w", encoding="utf-8", newline="")
            except OSError as e:
                raise WatchError("cannot write %s: %s" % (args.csv, e.strerror))
    except WatchError as e:
        print("vantrelix: watch: %s" % e, file=sys.stderr)
        return 2
    # What can be told of the scenario without playing it is told now, before anything waits.
    try:
        scenario = Scenario(args.scenario) if args.scenario else None
    except SessionError as e:
        print("vantrelix: watch: %s" % e, file=sys.stderr)
        if csv_file is not None:
            csv_file.close()
        return 1

    session = WatchSession(args.bin, args.prefix, args.logs, args.probe_interval)
    watch = Watch(session, sys.stdout, csv_file, scenario, args.trace, args.seconds, live_phone, args.save,
                  trace_words, args.invert)

    def on_signal(_sig, _frame):
        watch.stops += 1
    install_stop_signals(on_signal)

    rc = 0
    try:
        if args.csv:
            watch.csv.writerow(CSV_HEADER)
        session.start(demo=scenario is None and args.trace is None and live_phone is None,
                      start_state=scenario.start_state() if scenario else ())
        if watch.wait_ready():
            watch.start_driving()
            why = watch.watch()
            watch.scenario_errors(last=True)
            if why == "viewer ended":
                code = watch.last.exit_code if watch.last is not None else None
                raise WatchError("the viewer ended by itself (exit code %s)" % (
                    code if code is not None else session.viewer.returncode))
            if why == "probe ended":
                raise WatchError("the probe that reads the window ended; see %s" % shown_path(session.log("probe")))
            stopped = session.trace_stop_reason(args.trace) if args.trace else None
            if stopped:
                print("vantrelix: watch: %s" % stopped, file=sys.stderr)
                rc = 1
        watch.stop_live()
        if not watch.close():
            print("vantrelix: watch: the viewer did not close; ending it", file=sys.stderr)
            rc = 1
        if watch.errors:
            rc = 1
    except (SessionError, WatchError, live.LiveError) as e:
        print("vantrelix: watch: %s" % e, file=sys.stderr)
        watch.stop_live()
        watch.close()
        rc = 1
    finally:
        watch.stop_live()
        watch.flush()
        session.stop(close_timeout=0)
        if csv_file is not None:
            csv_file.close()
        if watch.output_closed:
            # Nothing more can reach the reader; the interpreter's own flush must not complain.
            sys.stdout = open(os.devnull, "w")
    if session.shared_changed:
        print(at_end(session.shared_changed), file=sys.stderr)
        rc = 1
    return rc


if __name__ == "__main__":
    # python3 -m vantrelix.watch --bin DIR --prefix DIR --logs DIR [WATCH OPTIONS]: the tool alone.
    from .cli import main
    sys.exit(main(["watch"] + sys.argv[1:]))
