"""The controller the mirror, the panel, watch and shot share (tools/vantrelix/controller/), on a
session whose service and probe are fakes speaking the real ones' formats (no wine, no tmux, no
browser): each action becomes the service's line; refusals are said whole and once, with or
without their message; the answers kept stay bounded whatever is sent; a recording keeps the
lines the service took, with every frame the probe read on the probe's own clock beside it; the
close sends the close box once and answers the boxes of the closing when no one else does, within
its time; a scenario plays with its refusals named by their line; the front-ends' keys and verbs
all name the controller's actions.

usage: controller_test.py [actions|refusals|bounded|recorder|close|player|front-ends|page]...
"""

import csv
import os
import shutil
import sys
import tempfile
import threading
import time

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_harness import ROOT, check, main, wait_for  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tools"))
from vantrelix import controller as control  # noqa: E402
from vantrelix.session import (ANSWER_AGAIN_MS, CSV_HEADER, Closing, Frame,  # noqa: E402
                               Session, channel)
from vantrelix.session import closing as closing_module  # noqa: E402

STEP_S = 10              # generous: a bound is by count, a wait is for a condition
VERBS = {"pose", "gravity", "tilt", "gesture", "touch", "shake", "demo", "event-lag", "fault",
         "angle", "trace", "sync", "quit", "wait"}


class FakeService:
    """gsensor-service.exe --ack as the channel sees it (handset/README.md): "ready" and a state
    line first; every line counted, blank and comment lines unanswered; a command answered
    "ok N", or refused with its message on stderr ("gsensor-service: line N: ...") just before
    "error N"; "sync T" printed; "demo on|off" changes the state line; quit ends it. silent:
    verbs whose refusal comes with no message."""

    def __init__(self, silent=()):
        self.silent = set(silent)
        self.lines = []
        in_r, in_w = os.pipe()
        out_r, self.out_w = os.pipe()
        err_r, self.err_w = os.pipe()
        self.stdin = os.fdopen(in_w, "wb")
        self.stdout = os.fdopen(out_r, "rb")
        self.stderr = os.fdopen(err_r, "rb")
        self.pid = 4242
        self.returncode = None
        self.seen = threading.Condition()
        self.thread = threading.Thread(target=self._serve, args=(os.fdopen(in_r, "rb"),), daemon=True)
        self.out("ready\nstate demo=off trace=none\n")
        self.thread.start()

    def out(self, text):
        os.write(self.out_w, text.encode())

    def _serve(self, stdin):
        demo = "off"
        for n, raw in enumerate(stdin, 1):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.seen:
                self.lines.append(line)
                self.seen.notify_all()
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            verb = words[0]
            if verb not in VERBS or verb in self.silent or (verb == "pose" and len(words) != 2):
                if verb not in self.silent:
                    message = ("unknown command '%s'" % line if verb not in VERBS else "usage: pose NAME")
                    os.write(self.err_w, ("gsensor-service: line %d: %s\r\n" % (n, message)).encode())
                self.out("error %d\n" % n)
                continue
            if verb == "sync":
                self.out("sync %s\n" % " ".join(words[1:]))
            self.out("ok %d\n" % n)
            if verb == "demo" and words[1:] and words[1] != demo:
                demo = words[1]
                self.out("state demo=%s trace=none\n" % demo)
            if verb == "quit":
                break
        self.returncode = 0
        os.close(self.out_w)
        os.close(self.err_w)

    def poll(self):
        return self.returncode

    def wait(self, timeout=None):
        self.thread.join(timeout)
        return self.returncode

    def kill(self):
        self.stdin.close()

    def sent(self):
        with self.seen:
            return list(self.lines)

    def wait_lines(self, count):
        with self.seen:
            self.seen.wait_for(lambda: len(self.lines) >= count, STEP_S)
            return list(self.lines)


class FakeViewer:
    def __init__(self):
        self.returncode = None

    def poll(self):
        return self.returncode


def frame(ms, rows=None, boxes=(), dialog=True, exit_code=None):
    """A Frame as parse_frames makes it from the probe's output."""
    f = Frame()
    f.seq, f.ms = ms // 50, ms
    if dialog:
        f.dialog, f.pid, f.xid, f.visible, f.caption = 0x10010, 77, 0x400001, True, "Vantrelix"
        f.rows = rows or [(1000, "AngleX", "0"), (1001, "AngleY", "0"), (1003, "TiltX", "0"),
                          (1004, "TiltY", "0"), (1002, "TiltZ", "-1000"), (1005, "Orient.", ""),
                          (1006, "Gesture", ""), (1007, "Touch", "")]
    f.boxes = [(hwnd, caption, text) for hwnd, caption, text in boxes]
    f.box_xids = dict((hwnd, 0) for hwnd, _c, _t in boxes)
    f.nav = (True, 0x30, 0x10010)
    f.reading = (0, 0, -1000, 0, 0, 5)
    f.exit_code = exit_code
    return f


class FakeSession(Session):
    """A Session whose service is a FakeService and whose probe is what the test shows it:
    everything else (its channel, its answers, its waits) the real session's."""

    def __init__(self, folder, silent=()):
        super().__init__(os.path.join(folder, "bin"), os.path.join(folder, "prefix"), folder, display=":0")
        self.silent = silent
        self.fake = None
        self.commands = []          # what the probe was told
        self.viewer = FakeViewer()
        self.show(frame(1000))
        self.start_service(demo=False, timeout=STEP_S)

    def wine(self, args, log=None, **kwargs):
        check(args[0] == "gsensor-service.exe", "the controller started %s" % args)
        self.fake = FakeService(self.silent)
        return self.fake

    def show(self, f):
        with self.changed:
            self.probe_frames.latest = f
            for listener in self.probe_frames.listeners:
                listener(f)
            self.changed.notify_all()

    def probe_command(self, command):
        self.commands.append(command)
        if command == "close" and self.frame.dialog is not None:
            self.show(frame(self.frame.ms + 50, dialog=False, boxes=self.closing_boxes))

    closing_boxes = ()

    def trace_command(self, path, options=()):
        return " ".join(['trace "%s"' % path] + list(options))


def ticked(c, test, timeout=STEP_S):
    """Ticks the controller as a front-end does, until test() holds."""
    return wait_for(lambda: c.tick() or test(), timeout, 0.01)


def new_controller(folder, silent=(), **kwargs):
    session = FakeSession(folder, silent)
    c = control.Controller(session, os.path.join(folder, "recordings"), demo=False,
                           shots_dir=os.path.join(folder, "shots"), **kwargs)
    c.tick()
    check(c.ready, "the controller did not see the viewer ready: %s" % c.status)
    return session, c


def in_folder(case):
    def run():
        folder = tempfile.mkdtemp(prefix="vt-controller-")
        try:
            case(folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return run


# Each action as a front-end asks for it, the line the service is sent, and what the status says
# once the service has taken it (in this order: a tilt or a turn goes on from the pose before).
ACTIONS = [
    ("pose", {"name": "portrait"}, "pose portrait", "pose portrait"),
    ("tilt", {"axis": (1, 0, 0), "deg": 10}, "gravity 174 -985 0", "tipped 10 degrees: gravity 174 -985 0"),
    ("tilt", {"axis": [0, -1, 0], "deg": 1}, "gravity 156 -988 0", "tipped 1 degree: gravity 156 -988 0"),
    ("pose", {"name": "portrait"}, "pose portrait", "pose portrait"),
    ("turn", {"deg": 5}, "gravity 87 -996 0", "turned 5 degrees clockwise: gravity 87 -996 0"),
    ("turn", {"deg": -1}, "gravity 70 -998 0", "turned 1 degree counter-clockwise: gravity 70 -998 0"),
    ("gravity", {"g": [1.4, -2, -1000]}, "gravity 1 -2 -1000", "turned by the mouse: gravity 1 -2 -1000"),
    ("wheel", {"way": "cw"}, "gesture cw", "wheel turned clockwise"),
    ("wheel", {"way": "ccw"}, "gesture ccw", "wheel turned counter-clockwise"),
    ("touch", {"area": "centre"}, "touch centre", "touched centre"),
    ("shake", {}, "shake", "shaken"),
    ("demo", {}, "demo on", "demo motion resumed"),
    ("demo", {"on": False}, "demo off", "demo motion paused"),
    ("command", {"line": "  event-lag 5 "}, "event-lag 5", "event-lag 5"),
    ("play", {"path": "/rec/walk.csv", "name": "walk.csv", "words": ["--speed", "2"]}, 'trace "/rec/walk.csv" --speed 2',
     "playing walk.csv"),
]


@in_folder
def case_actions(folder):
    session, c = new_controller(folder)
    fake = session.fake
    for i, (name, args, line, status) in enumerate(ACTIONS):
        refusal = c.do(name, **args)
        check(refusal is None, "%s %s was refused: %s" % (name, args, refusal))
        sent = fake.wait_lines(i + 1)
        check(sent[i] == line, "%s %s sent %r, not %r (all: %s)" % (name, args, sent[i], line, sent))
        check(ticked(c, lambda: c.status == status), "%s %s: the status says %r, not %r" % (
            name, args, c.status, status))
    # The box's OK goes to the probe, and only with a box up.
    c.do("ok")
    check("answer" not in session.commands, "an OK with no box up was pressed: %s" % session.commands)
    session.show(frame(1100, boxes=[(0x70, "G-Sensor exception!", "stuck")]))
    c.do("ok")
    check(session.commands == ["answer"] and c.status == "answered the box",
          "the box's OK sent %s, saying %r" % (session.commands, c.status))
    check(len(fake.sent()) == len(ACTIONS), "lines were sent beside the actions': %s" % fake.sent()[len(ACTIONS):])


# Malformed actions: refused by the controller with a text, nothing sent.
MALFORMED = [
    ("pose", {"name": "sideways"}, "no such pose"),
    ("pose", {}, "pose: missing a required argument: 'name'"),
    ("tilt", {"axis": (1, 1, 0), "deg": 10}, "tilt takes an edge and 1 or 10 degrees"),
    ("tilt", {"axis": (1, 0, 0), "deg": True}, "tilt takes an edge and 1 or 10 degrees"),
    ("turn", {"deg": 3}, "turn takes -5, -1, 1 or 5 degrees"),
    ("gravity", {"g": [1, 2]}, "gravity takes three numbers"),
    ("gravity", {"g": [1, 2, 40000]}, "gravity takes three numbers"),
    ("wheel", {"way": "up"}, "the wheel turns cw or ccw"),
    ("touch", {"area": "screen"}, "no such touch area"),
    ("demo", {"on": "false"}, "demo takes on, off or nothing (the other way)"),
    ("command", {"line": "   "}, "an empty command"),
    ("command", {"line": "shake\nquit"}, "a command is one line of text"),
    ("command", {"line": "pose \ud800"}, "a command is one line of text"),
    ("play", {"path": "x", "kind": "movie"}, "a trace or a scenario plays"),
    ("shake", {"hard": True}, "shake: got an unexpected keyword argument 'hard'"),
    ("fly", {}, "unknown action 'fly'"),
]


@in_folder
def case_refusals(folder):
    session, c = new_controller(folder, silent=("wait",))
    fake = session.fake
    for name, args, refusal in MALFORMED:
        got = c.do(name, **args)
        check(got == refusal, "%s %s: refused with %r, not %r" % (name, args, got, refusal))
    # The service's refusal, whole and once, as an error; a typed one is named by the service.
    c.do("command", line="tlit 1 2 3")
    c.do("wheel", way="cw")
    # The wheel's answer may be taken while the refusal's message is still on its way.
    check(ticked(c, lambda: any(error for _n, _t, error in c.messages)), "the refusal was not said")
    check(ticked(c, lambda: not c.answers.pending), "the wheel's turn was not answered")
    errors = [text for _n, text, error in c.messages if error]
    check(errors == ["unknown command 'tlit 1 2 3'"], "the refusal was said as %s" % errors)
    # One the service sends no message for is "refused", once its message has had its time.
    c.do("command", line="wait soon")
    before = time.monotonic()
    check(ticked(c, lambda: c.status == "refused"), "a refusal without its message is said as %r" % c.status)
    check(time.monotonic() - before >= channel.MESSAGE_WAIT_S - 0.05,
          "the refusal was said before its message had its time")
    # A refused scenario line or a line of the controller's own says what it was.
    c.do("pose", name="portrait")
    check(ticked(c, lambda: c.status == "pose portrait"), "pose not taken")
    c.send("pose a b", control.Pending("pose a b"))
    check(ticked(c, lambda: c.status == "pose a b: usage: pose NAME"), "its own line refused as %r" % c.status)
    check(fake.sent()[0] == "tlit 1 2 3" and len(fake.sent()) == 5,
          "the malformed actions reached the service: %s" % fake.sent())
    # While the viewer closes only the box's OK, a picture and a second quit mean anything.
    c.do("quit")
    check(c.do("shake") == "the viewer is closing" and c.do("record") == "the viewer is closing",
          "actions were taken while the viewer closes")


@in_folder
def case_bounded(folder):
    # A flood of refused commands (the page's typed ones) and of a live feed's lines keeps
    # nothing once taken: the answers and the messages were once kept for ever.
    session, c = new_controller(folder)
    fake = session.fake
    flood = 3000
    for i in range(flood):
        c.do("command", line="tlit %d" % i)
    for i in range(flood):
        session.send("tlat %d" % i, keep_answer=False, flush=False)
    session.flush_input()
    fake.wait_lines(2 * flood)
    ch = session.channel
    check(ticked(c, lambda: not c.answers.pending and session.wait(lambda: ch.last_answered == 2 * flood, 0)),
          "the flood was not all answered: %d waiting" % len(c.answers.pending))
    check(session.wait(lambda: ch.unkept_refused == flood and not ch.unkept, STEP_S),
          "the feed's refusals counted %d of %d" % (ch.unkept_refused, flood))
    check(not ch.acks and not ch.errors and not ch.error_at,
          "the channel keeps %d answers, %d messages after the flood" % (len(ch.acks), len(ch.errors)))
    check(len(c.messages) == control.MESSAGES_KEPT and c.messages[-1][1] == "unknown command 'tlit %d'" % (flood - 1),
          "the controller keeps %d messages (the last %r)" % (len(c.messages), c.messages[-1]))
    # Lines nobody asks about (a tool's own syncs) are kept up to their bound, the newest.
    for i in range(channel.ANSWERS_KEPT + 500):
        session.send("sync s%d" % i, flush=False)
    session.flush_input()
    last = 2 * flood + channel.ANSWERS_KEPT + 500
    check(session.wait(lambda: ch.last_answered == last, STEP_S), "the syncs were not answered")
    check(len(ch.acks) == channel.ANSWERS_KEPT and last in ch.acks and len(ch.syncs) == channel.SYNCS_KEPT,
          "%d answers and %d syncs kept, not %d and %d" % (len(ch.acks), len(ch.syncs), channel.ANSWERS_KEPT,
                                                            channel.SYNCS_KEPT))


@in_folder
def case_recorder(folder):
    # A recording: the lines the service took, the time between them, and beside it every frame
    # the probe read, timed by the probe's clock (the panel once timed its rows by the wall clock
    # once a wake-up, in a format of its own).
    session, c = new_controller(folder)
    session.show(frame(0xFFFFFF00))
    c.do("command", line="event-lag 5")
    check(ticked(c, lambda: c.status == "event-lag 5"), "event-lag not taken")
    c.do("record")
    check(c.recorder is not None and c.status.startswith("recording to "), "no recording: %s" % c.status)
    path = c.recorder.path
    # The probe's clock goes over its 32 bits during the recording; the same window twice is
    # still two frames.
    times = [(0xFFFFFF00 + d) & 0xFFFFFFFF for d in (50, 100, 150, 400, 450)]
    texts = ["0", "0", "10", "20", "20"]
    for ms, text in zip(times, texts):
        session.show(frame(ms, rows=[(1000, "AngleX", text), (1005, "Orient.", "Portrait")]))
    c.do("pose", name="portrait")
    c.do("command", line="tlit")
    c.do("command", line="wait 100")
    c.do("wheel", way="cw")
    check(ticked(c, lambda: c.status == "wheel turned clockwise"), "the wheel's turn not taken")
    c.do("record")
    check(c.recorder is None and c.status.startswith("recording saved: ") and c.recorded,
          "the recording did not end: %s" % c.status)
    scenario, log = c.recorded[-1]
    check(scenario == path and log == path[:-len(".scenario")] + ".watch.csv",
          "the recording went to %s and %s" % (scenario, log))
    with open(scenario) as f:
        lines = [line.rstrip("\n") for line in f]
    body = [line for line in lines if not line.startswith(("#", "start ", "wait "))]
    check("start event-lag 5" in lines and "start tilt 0 0 -1000" in lines and "start demo off" in lines,
          "the recording does not begin from the handset as it stood:\n%s" % "\n".join(lines))
    check(body == ["pose portrait", "gesture cw"],
          "the recording holds %s, not the lines the service took" % body)
    with open(log, newline="") as f:
        rows = list(csv.reader(f))
    check(rows[0] == CSV_HEADER, "the log's header is %s" % rows[0])
    seconds = [r[0] for r in rows[1:]]
    check(seconds == ["0.000", "0.050", "0.100", "0.150", "0.400", "0.450"] and
          [r[1] for r in rows[1:]] == ["0", "0", "0", "10", "20", "20"] and all(r[6] == "Portrait" for r in rows[2:]),
          "the log is not every frame on the probe's clock:\n%s" % "\n".join(",".join(r) for r in rows))


def stuck_closing(folder, person):
    """A controller closing a viewer whose closing shows a box that stays up, on a clock of the
    probe's: what its close does, and when."""
    session, c = new_controller(folder, answers_boxes=lambda: person)
    clock = {"ms": 1000}
    box = (0x40, "G-Sensor exception!", "Errorcode: 0x00000000\nstuck")
    session.closing_boxes = [box]
    c.do("quit")
    c.tick()        # the close box, the window still up
    c.closing.clock = lambda: clock["ms"] / 1000.0
    c.closing.started = c.closing.clock()
    c.closing.deadline = c.closing.started + c.closing.timeout
    while c.ended is None and clock["ms"] < 120000:
        clock["ms"] += 50
        session.show(frame(clock["ms"], dialog=False, boxes=[box]))
        c.tick()
    return session, c, (clock["ms"] - 1000) / 1000.0


@in_folder
def case_close(folder):
    # No one there to answer: the close box once, each box answered then again each second, and
    # the close ends within its time from the box.
    session, c, spent = stuck_closing(folder, person=False)
    answers = session.commands.count("answer")
    again = Closing.TIMEOUT_S * 1000 // ANSWER_AGAIN_MS
    check(session.commands[0] == "close" and session.commands.count("close") == 1 and again <= answers <= again + 1,
          "the close sent %s: not the close box once and an answer a second" % session.commands)
    check(c.ended == "the viewer did not close within %d s" % Closing.TIMEOUT_S and
          Closing.TIMEOUT_S <= spent <= Closing.TIMEOUT_S + 0.2,
          "the close ended %r after %.2f s" % (c.ended, spent))
    # A person answers: the box waits for them, holding the close, as the viewer does.
    session, c, spent = stuck_closing(folder, person=True)
    check(session.commands == ["close"] and c.ended is None and spent >= 100,
          "a box for a person was answered or gave up: %s, %r after %.1f s" % (session.commands, c.ended, spent))
    c.do("quit")
    c.tick()
    check(c.ended == "quit" and c.close_timeout() == 0, "a second quit did not end the close at once")
    # The viewer closes: the run ends, with no answer sent for a box it never showed.
    session, c = new_controller(folder)
    c.do("quit")
    c.tick()
    session.viewer.returncode = 0
    session.show(frame(2000, dialog=False, exit_code=0))
    c.tick()
    check(c.ended == "quit" and session.commands == ["close"], "the closed viewer ended the run %r after %s" % (
        c.ended, session.commands))
    # A limit for boxes that come one after the other, whatever each gives.
    fake = FakeSession(folder)
    clock = {"ms": 0}
    closing = Closing(fake, clock=lambda: clock["ms"] / 1000.0)
    result = None
    while result is None and clock["ms"] < 120000:
        clock["ms"] += 50
        hwnd = 0x100 + clock["ms"] // 5000         # a new box every 5 s
        result = closing.step(frame(clock["ms"], dialog=False, boxes=[(hwnd, "box", "again")]))
    check(result == "late" and closing_module.LIMIT_S <= clock["ms"] / 1000.0 <= closing_module.LIMIT_S + 0.2,
          "boxes one after the other held the close %.1f s" % (clock["ms"] / 1000.0))


@in_folder
def case_player(folder):
    path = os.path.join(folder, "walk.scenario")
    with open(path, "w") as f:
        f.write("# a walk\npose portrait\nwait 20\ntlit 1\n\nwheel\ngesture cw\n")
    session, c = new_controller(folder)
    c.do("play", path=path, kind="scenario", name="walk.scenario")
    check(ticked(c, lambda: c.status.startswith("played ")), "the scenario did not play: %s" % c.status)
    check(c.status == "played walk.scenario; 2 lines refused: 4, 6 (the first: walk.scenario:4: unknown "
                      "command 'tlit 1')", "the end of the scenario is said as %r" % c.status)
    sent = session.fake.sent()
    check(sent == ["pose portrait", "tlit 1", "wheel", "gesture cw"], "the scenario sent %s" % sent)
    check(c.playing is None and c.player is None and not c.answers.pending, "the scenario still plays")


def case_front_ends():
    # The mirror's keys and the page's verbs are the controller's actions by name; the panel
    # needs nothing of curses.
    from vantrelix import mirror
    folder = tempfile.mkdtemp(prefix="vt-controller-")
    try:
        _session, c = new_controller(folder)
        # Each key's action taken as it is (the quit last, no picture: there is no display).
        keys = sorted(list(mirror.KEY_ACTIONS.items()) + list(mirror.KEY_NAME_ACTIONS.items()),
                      key=lambda item: item[1][0] == "quit")
        for k, (action, args) in keys:
            if action != "picture":
                check(c.do(action, **args) is None,
                      "the key %r is the action %r %s, which the controller does not take" % (k, action, args))
        missing = set(c.actions) - set(a for a, _args in mirror.KEY_ACTIONS.values()) - {
            "gravity", "play", "stop-play", "command", "live-start", "live-stop"}
        check(not missing, "no key for the actions %s" % sorted(missing))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    import subprocess
    result = subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, %r); "
                             "import vantrelix.panel.control, vantrelix.panel.verbs; "
                             "print('curses' in sys.modules)" % os.path.join(ROOT, "tools")],
                            capture_output=True, text=True)
    check(result.stdout.strip() == "False", "the panel imports curses: %s%s" % (result.stdout, result.stderr))


# The page's requests as its buttons and keys send them (panel/static/panel.js), each through
# the page's verbs and the panel's side of the controller, and the line the service is sent.
PAGE = [
    ({"do": "pose", "name": "landscape"}, "pose landscape"),
    ({"do": "tilt", "axis": [0, 1, 0], "deg": 10}, "gravity -985 174 0"),
    ({"do": "turn", "deg": -5}, "gravity -966 259 0"),
    ({"do": "gravity", "g": [0, 0, -1000]}, "gravity 0 0 -1000"),
    ({"do": "gesture", "way": "ccw"}, "gesture ccw"),
    ({"do": "touch", "area": "left"}, "touch left"),
    ({"do": "shake"}, "shake"),
    ({"do": "demo"}, "demo on"),
    ({"do": "command", "line": "event-lag 3"}, "event-lag 3"),
    ({"do": "command", "line": "live sideways"}, None),
    ({"do": "play", "upload": "u1", "options": {"speed": 2, "loop": True}}, 'trace "/up/walk.csv" --speed 2 --loop'),
    ({"do": "stop"}, "trace stop"),
    ({"do": "record"}, None),
    ({"do": "answer"}, None),
    ({"do": "quit"}, None),
]


@in_folder
def case_page(folder):
    from vantrelix.panel import control as panel_control, verbs
    session, c = new_controller(folder)
    panel = panel_control.Panel.__new__(panel_control.Panel)
    panel.session, panel.controller, panel.frame_event = session, c, None
    uploads = {"u1": {"path": "/up/walk.csv", "name": "walk.csv", "kind": "trace"}}
    sent = 0
    session.show(frame(1100, boxes=[(0x70, "G-Sensor exception!", "stuck")]))
    for msg, line in PAGE:
        refusal = verbs.do(panel, msg, uploads)
        check(refusal is None, "the page's %s was refused: %s" % (msg, refusal))
        if line is not None:
            sent += 1
            got = session.fake.wait_lines(sent)
            check(got[-1] == line, "the page's %s sent %r, not %r" % (msg, got[-1], line))
        c.tick()
    check(len(session.fake.sent()) == sent, "the page's requests sent more: %s" % session.fake.sent())
    check(not any(error for _n, _text, error in c.messages if not _text.startswith("usage: :live ")),
          "the page's requests were refused: %s" % list(c.messages))
    check(any(text.startswith("usage: :live ") for _n, text, _e in c.messages),
          "the page's typed live was not the controller's: %s" % list(c.messages))
    check(session.commands == ["answer", "close"] and c.recorder is not None and panel.quitting,
          "the box's OK, the recording and the quit did not happen: %s" % session.commands)


if __name__ == "__main__":
    main({"actions": case_actions, "refusals": case_refusals, "bounded": case_bounded, "recorder": case_recorder,
          "close": case_close, "player": case_player, "front-ends": case_front_ends, "page": case_page})
