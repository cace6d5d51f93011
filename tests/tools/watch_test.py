"""./vantrelix watch in a pipe, with no terminal and no display: the change lines and the CSV of a
scenario, the end of a scenario and of a recording, Ctrl-C and SIGTERM, a box printed and
answered, clear failures when the viewer cannot start, and a close that ends whatever the viewer
does; a recording that stops on a bad line is an error naming it, and the trace's options reach
the handset; a scenario's paths are its folder's, its start lines set the handset before the
viewer looks, and what is wrong with it is said before anything starts. Every run closes the
viewer as its close box does and leaves nothing running.

usage: watch_test.py [scenario|trace|signals|box|no-viewer|close|usage|start]...
"""

import csv
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import types

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_harness import (BUILD, ROOT, SCRIPT, check, check_closed_as_user,  # noqa: E402
                          check_nothing_left, log_position, log_since, main, session_log, tool_env,
                          wait_for)

PREFIX_NAME = "tools-watch"
PREFIX = os.path.join(BUILD, "wine", PREFIX_NAME)
LOG = session_log(PREFIX_NAME)
# watch starts no display of its own; these numbers are where one would be, to check it does not.
XVFB_BASE = 300
RUN_S = 90

HEADER = ["time", "AngleX", "AngleY", "TiltX", "TiltY", "TiltZ", "Orient.", "Gesture", "Touch"]
# The service starts face up and still.
START = {"AngleX": "0", "AngleY": "0", "TiltX": "0", "TiltY": "0", "TiltZ": "-1000",
         "Orient.": "", "Gesture": "", "Touch": ""}
LINE = re.compile(r"^(\d+\.\d{3})  (\S+)  (.*)$")

SCENARIO = """# turned to landscape and back upright, then the wheel and a touch
pose landscape
wait 400
pose portrait
wait 400
gesture cw
wait 200
touch left
"""
SCENARIO_WAITS_S = 1.0
# What each row showed, in order, after the scenario's start state: every value it took.
SCENARIO_SHOWN = {"AngleX": ["0", "-90", "0"], "AngleY": ["0", "-90"], "TiltX": ["0", "-1000", "0"],
                  "TiltY": ["0", "-1000"], "TiltZ": ["-1000", "0"], "Orient.": ["Landscape", "Portrait"],
                  "Gesture": ["Clockwise"], "Touch": ["PaneLeft"]}


def watch(args, cwd=ROOT, **kwargs):
    return subprocess.Popen([SCRIPT, "watch"] + args, cwd=cwd, env=tool_env(PREFIX_NAME, XVFB_BASE),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True, **kwargs)


def finished(process, timeout=RUN_S):
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        raise_failure("watch did not end within %d s:\n%s%s" % (timeout, out, err))
    return process.returncode, out, err


def raise_failure(message):
    check(False, message)


def parsed(out):
    """The change lines: (time, label, before or None, after), with texts as the window had
    them ("" for an empty row); box lines apart."""
    changes, boxes = [], []
    for line in out.splitlines():
        m = LINE.match(line)
        check(m, "not a watch line: %r in:\n%s" % (line, out))
        t, label, rest = float(m.group(1)), m.group(2), m.group(3)
        if label == "box":
            boxes.append((t, rest))
            continue
        check(label in START, "unknown row %r in %r" % (label, line))
        before, arrow, after = rest.partition(" -> ")
        if not arrow:
            before, after = None, rest
        unempty = lambda text: "" if text == "(empty)" else text  # noqa: E731
        changes.append((t, label, None if before is None else unempty(before), unempty(after)))
    times = [c[0] for c in changes]
    check(times == sorted(times), "the times go back:\n%s" % out)
    return changes, boxes


def check_changes(changes, start, out):
    """The first eight lines give every row at 0.000; each change starts from what the row
    showed before. Returns each row's values in order, empty texts left out."""
    first = changes[:len(HEADER) - 1]
    check([(c[0], c[1], c[2]) for c in first] == [(0.0, name, None) for name in HEADER[1:]],
          "the watch does not start with every row at 0.000:\n%s" % out)
    now = dict((c[1], c[3]) for c in first)
    check(now == start, "the rows at the start are %s, not %s" % (now, start))
    shown = dict((name, [text] if text else []) for name, text in now.items())
    for t, label, before, after in changes[len(first):]:
        check(before == now[label] and after != before,
              "%.3f %s: a change from %r, but the row showed %r" % (t, label, before, now[label]))
        now[label] = after
        if after:
            shown[label].append(after)
    return shown, now


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    check(rows and rows[0] == HEADER, "the CSV's header is %r, not %r" % (rows[:1], HEADER))
    samples = rows[1:]
    check(samples, "the CSV has no samples")
    check(all(len(r) == len(HEADER) for r in samples), "a CSV line without its %d fields" % len(HEADER))
    times = [float(r[0]) for r in samples]
    check(times == sorted(times) and times[0] == 0.0, "the CSV's times do not run from 0 on: %s" % times[:5])
    return samples


def check_csv_matches(samples, changes):
    """Every change the watch printed is in the CSV, at its time, and nothing else changed."""
    replayed = []
    before = None
    for row in samples:
        for name, text in zip(HEADER[1:], row[1:]):
            if before is not None and before[name] != text:
                replayed.append((float(row[0]), name, before[name], text))
        before = dict(zip(HEADER[1:], row[1:]))
    printed = [c for c in changes if c[2] is not None]
    check(replayed == printed, "the CSV's changes differ from the printed ones:\nCSV: %s\nprinted: %s" % (
        replayed, printed))
    gaps = sorted(float(b[0]) - float(a[0]) for a, b in zip(samples, samples[1:]))
    # The mirror's read rate is 20 a second; the median leaves room for a busy machine, not for
    # a watch that loses every other frame.
    check(gaps and gaps[len(gaps) // 2] <= 0.09, "the CSV's samples are %.3f s apart, not 0.05" % (
        gaps[len(gaps) // 2] if gaps else -1))


def case_scenario():
    folder = tempfile.mkdtemp(prefix="vt-watch-")
    try:
        scenario = os.path.join(folder, "turn.scenario")
        with open(scenario, "w") as f:
            f.write(SCENARIO)
        log = os.path.join(folder, "turn.csv")
        position = log_position(LOG)
        # Under nohup, from a pipe, with no terminal and no display.
        process = subprocess.Popen(["nohup", SCRIPT, "watch", "--scenario", scenario, "--csv", log],
                                   cwd=folder, env=tool_env(PREFIX_NAME, XVFB_BASE),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, start_new_session=True)
        rc, out, err = finished(process)
        check(rc == 0, "watch --scenario ended with %d:\n%s%s" % (rc, out, err))
        changes, boxes = parsed(out)
        check(not boxes, "boxes in a plain scenario: %s" % boxes)
        shown, _now = check_changes(changes, START, out)
        check(shown == SCENARIO_SHOWN, "the rows showed %s, not %s:\n%s" % (shown, SCENARIO_SHOWN, out))
        samples = read_csv(log)
        check_csv_matches(samples, changes)
        # It ends once the scenario has played: after its waits, by itself.
        check(float(samples[-1][0]) >= SCENARIO_WAITS_S - 0.1,
              "the watch ended at %s s, before the scenario's %.1f s of waits" % (samples[-1][0], SCENARIO_WAITS_S))
        check(samples[-1][6:] == ["Portrait", "Clockwise", "PaneLeft"],
              "the last sample %s does not show the scenario's last events" % samples[-1])
        check_closed_as_user(LOG, position)
        check_nothing_left(PREFIX)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def recording(seconds_per_pose, poses):
    """A recording with no header, `t x y z` in m/s^2 as a phone's app records the force it
    feels (lying face up: z = +9.81)."""
    lines = []
    for i in range(int(100 * seconds_per_pose * len(poses))):
        x, y, z = poses[int(i / (100 * seconds_per_pose))]
        lines.append("%.2f %.3f %.3f %.3f" % (i / 100.0, x, y, z))
    return "\n".join(lines) + "\n"


def case_trace():
    folder = tempfile.mkdtemp(prefix="vt-watch ")      # a space in the path, as users have
    try:
        path = os.path.join(folder, "turned by hand.txt")
        g = 9.81
        with open(path, "w") as f:
            f.write(recording(1.0, [(0, 0, g), (0, g, 0), (g, 0, 0)]))
        log = os.path.join(folder, "trace.csv")
        position = log_position(LOG)
        rc, out, err = finished(watch(["--trace", path, "--csv", log]))
        check(rc == 0, "watch --trace ended with %d:\n%s%s" % (rc, out, err))
        changes, _boxes = parsed(out)
        shown, now = check_changes(changes, START, out)
        check(shown["Orient."] == ["Portrait", "Landscape"], "a recording turned face up, upright, then "
              "to landscape shows the orientations %s:\n%s" % (shown["Orient."], out))
        check(now["TiltX"] == "-1000" and now["TiltZ"] == "0", "the rows at the end are %s" % now)
        samples = read_csv(log)
        check_csv_matches(samples, changes)
        check(float(samples[-1][0]) >= 2.9, "the watch ended at %s s, before the recording's 3 s" % samples[-1][0])
        check_closed_as_user(LOG, position)

        bad = os.path.join(folder, "not a recording.csv")
        with open(bad, "w") as f:
            f.write("foo,bar\n1,2\n")
        rc, out, err = finished(watch(["--trace", bad]))
        check(rc == 1 and "could not play the recording" in err and "not a recording.csv" in err,
              "a file that is no recording gave %d:\n%s" % (rc, err))

        # A recording that stops on its line 52 (a value that is not a number) is no success:
        # the handset's message, with the line, on stderr.
        broken = os.path.join(folder, "broken.csv")
        samples = ["%.2f,0,0,9.81" % (i / 100.0) for i in range(50)]
        with open(broken, "w") as f:
            f.write("t,x,y,z\n" + "\n".join(samples + ["0.50,abc,0,9.81"] + samples) + "\n")
        rc, out, err = finished(watch(["--trace", broken]))
        check(rc == 1 and re.search(r"^vantrelix: watch: the recording .*broken\.csv stopped on its line 52: "
                                    r".*'abc'.*not a number", err, re.M),
              "a recording that stops on its line 52 gave %d:\n%s" % (rc, err))

        # The trace's options reach the handset: a file in g that does not say so, played from
        # its second second (upright, then on its left edge) as g.
        in_g = os.path.join(folder, "in g.csv")
        with open(in_g, "w") as f:
            f.write("t,x,y,z\n" + recording(1.0, [(0, 0, 1), (0, 1, 0), (1, 0, 0)]).replace(" ", ","))
        rc, out, err = finished(watch(["--trace", in_g, "--units", "g", "--from", "1"]))
        check(rc == 0, "watch --trace --units g --from 1 ended with %d:\n%s%s" % (rc, out, err))
        shown, now = check_changes(parsed(out)[0], START, out)
        check(shown["Orient."] == ["Portrait", "Landscape"] and now["TiltX"] == "-1000",
              "a file in g played as g from 1 s shows %s, ending at %s:\n%s" % (shown["Orient."], now, out))
        check_nothing_left(PREFIX)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class Lines:
    """A running watch's standard output, read as it comes."""

    def __init__(self, process):
        self.lines = []
        self.thread = threading.Thread(target=self._read, args=(process.stdout,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            self.lines.append(line.rstrip("\n"))


def case_signals():
    # The demo motion runs until a signal ends the watch; a second watch cannot start beside it.
    for sig in (signal.SIGINT, signal.SIGTERM):
        position = log_position(LOG)
        first = watch([])
        lines = Lines(first)
        try:
            check(wait_for(lambda: len(lines.lines) >= len(HEADER) + 3, RUN_S),
                  "the watch printed no changes of the demo motion: %s" % lines.lines)
            rc, out, err = finished(watch(["--for", "5"]))
            check(rc == 1 and re.search(r"^vantrelix: watch: another (session is running in|run holds the "
                                        r"wine prefix) \S+", err, re.M),
                  "a second watch in the same prefix gave %d:\n%s%s" % (rc, out, err))
            check(not out, "the refused watch printed %r" % out)
            check(first.poll() is None, "the first watch ended beside the refused one")
            first.send_signal(sig)
            first.wait(RUN_S)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
        lines.thread.join(5)
        err = first.stderr.read()
        check(first.returncode == 0, "%s ended the watch with %d:\n%s" % (sig.name, first.returncode, err))
        parsed("\n".join(lines.lines))
        check_closed_as_user(LOG, position)
        check_nothing_left(PREFIX)


def case_box():
    # The closing shows a box (the wheel's touch mode will not close); the watch prints it and
    # answers it. A line the handset refuses is named by the scenario's file and line.
    folder = tempfile.mkdtemp(prefix="vt-watch-")
    try:
        scenario = os.path.join(folder, "box.scenario")
        with open(scenario, "w") as f:
            f.write("fault close-mode-4\ngesture ccw\ntlit 1 2 3\nwait 300\n")
        position = log_position(LOG)
        rc, out, err = finished(watch(["--scenario", scenario]))
        changes, boxes = parsed(out)
        check(boxes == [(boxes[0][0] if boxes else 0, '"G-Sensor exception!": Errorcode: 0x2000FA17 / '
                         "NavClose: unable to close mode touch!")],
              "the closing's box was not printed as it reads:\n%s" % out)
        check(rc == 1 and re.search(r"box\.scenario:3: unknown command 'tlit 1 2 3'", err),
              "the refused line 3 was not named (exit %d):\n%s" % (rc, err))
        check(check_changes(changes, START, out)[0]["Gesture"] == ["CounterClockwise"],
              "the wheel turn of the scenario was not seen:\n%s" % out)
        check_closed_as_user(LOG, position, released=False)
        check_nothing_left(PREFIX)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def case_no_viewer():
    # First a plain watch for a second (which also makes the prefix): it ends by itself.
    position = log_position(LOG)
    log = tempfile.mktemp(prefix="vt-watch-", suffix=".csv")
    try:
        rc, out, err = finished(watch(["--for", "1", "--csv", log]))
        check(rc == 0, "watch --for 1 ended with %d:\n%s%s" % (rc, out, err))
        check_csv_matches(read_csv(log), parsed(out)[0])
        last = float(read_csv(log)[-1][0])
        check(1.0 <= last <= 2.0, "watch --for 1 took its last sample at %.3f s" % last)
    finally:
        if os.path.exists(log):
            os.remove(log)
    check_closed_as_user(LOG, position)

    # The viewer's folder lacks the tilt library: its box is printed and answered, and the watch
    # says the viewer could not start. (The tool as ./vantrelix runs it, with another folder.)
    folder = tempfile.mkdtemp(prefix="vt-watch-")
    try:
        for name in ("vantrelix.exe", "HTCAPI.dll", "gsensor-service.exe", "vantrelix-probe.exe"):
            shutil.copy(os.path.join(BUILD, "bin", name), folder)
        env = tool_env(PREFIX_NAME, XVFB_BASE)
        process = subprocess.Popen(
            [sys.executable, "-m", "vantrelix.watch", "--bin", folder, "--prefix", PREFIX,
             "--logs", os.path.dirname(LOG), "--for", "20"], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        rc, out, err = finished(process)
        box = '"G-Sensor exception!": Errorcode: 0x0000007E / Unable to load HTCSensorSDK.dll !'
        check(rc == 1, "a viewer that could not start gave exit code %d:\n%s%s" % (rc, out, err))
        check(re.search(r"^\d+\.\d{3}  box  %s$" % re.escape(box), out, re.M),
              "the viewer's box was not printed:\n%s" % out)
        check(err.strip() == "vantrelix: watch: the viewer could not start: it showed the box %s" % box,
              "not a clear message:\n%s" % err)
        check_nothing_left(PREFIX)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class StuckClosing:
    """What the watch uses of a session, for a viewer whose closing shows a box that stays up
    whatever its answers: a wedged viewer, which the real one is only on a bad day. Its probe's
    clock is the watch's clock too (clock()), and a wait for frames moves it on rather than
    taking that time: what the close does is decided by its own logic, never by how the machine
    keeps pace."""

    BOX = (0x40, "G-Sensor exception!", "Errorcode: 0x00000000\nstuck")

    def __init__(self, frame_class):
        self.frame_class = frame_class
        self.ms = 1000
        self.commands = []
        self.probe_ended = False

    def viewer_running(self):
        return True

    def close_viewer(self):
        self.commands.append("close")

    def probe_command(self, command):
        self.commands.append(command)

    def clock(self):
        return self.ms / 1000.0

    def take_frames(self, timeout):
        frames = []
        for _ in range(max(1, int(timeout / 0.05))):
            self.ms += 50
            frame = self.frame_class()
            frame.seq, frame.ms, frame.dialog, frame.boxes = self.ms // 50, self.ms, None, [self.BOX]
            frames.append(frame)
        return frames

    def wait_viewer_exit(self, timeout):
        return False


def case_close():
    # A close ends, whatever the viewer does: a box that stays up is printed once and answered
    # again each second, and the close gives up after its limit (it once waited for as long as
    # frames showed a box).
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    from vantrelix import watch as watch_tool
    from vantrelix.session import Frame
    session = StuckClosing(Frame)
    watch_tool.time = types.SimpleNamespace(monotonic=session.clock)
    out = io.StringIO()
    closer = watch_tool.Watch(session, out, None, None, None, None)
    closer.t0 = 1000
    closer.last = Frame()       # the frames seen before the close showed the viewer up
    result = []
    thread = threading.Thread(target=lambda: result.append(closer.close()), daemon=True)
    thread.start()
    thread.join(30)
    check(not thread.is_alive(), "the close of a viewer whose box stays up did not end in 30 s")
    check(result == [False], "the close of a viewer that never ended says %s" % result)
    lines = out.getvalue().splitlines()
    check(len(lines) == 1 and lines[0].endswith('box  "G-Sensor exception!": Errorcode: 0x00000000 / stuck'),
          "the box was not printed once as it reads: %s" % lines)
    answers = session.commands.count("answer")
    again = watch_tool.CLOSE_TIMEOUT_S * 1000 // watch_tool.ANSWER_AGAIN_MS
    check(session.commands[0] == "close" and again <= answers <= again + 1,
          "the close sent %s: not the close box and an answer a second" % session.commands)
    spent = session.clock() - 1
    check(watch_tool.CLOSE_TIMEOUT_S <= spent <= watch_tool.CLOSE_TIMEOUT_S + 0.5,
          "the close gave up after %.2f s of the probe's clock, not after %d s" % (spent, watch_tool.CLOSE_TIMEOUT_S))


def case_usage():
    # Bad command lines are refused before anything starts, each with what is wrong.
    folder = tempfile.mkdtemp(prefix="vt-watch-")
    try:
        scenario = os.path.join(folder, "a.scenario")
        open(scenario, "w").close()
        for args, words in [(["--for"], "--for needs a value"),
                            (["--for", "0"], "above 0"),
                            (["--for", "soon"], "above 0"),
                            (["--scenario", os.path.join(folder, "none")], "no scenario file"),
                            (["--trace", os.path.join(folder, "none.csv")], "no recording"),
                            (["--scenario", scenario, "--trace", scenario], "exclude each other"),
                            (["--csv", os.path.join(folder, "no", "log.csv")], "no folder"),
                            (["--colour"], "unknown argument '--colour'")]:
            rc, out, err = finished(watch(args), 30)
            check(rc == 2 and err.startswith("vantrelix: watch") and words in err.splitlines()[0] and not out,
                  "watch %s gave %d, %r:\n%s" % (" ".join(args), rc, out, err))
        for args in (["help", "watch"], ["watch", "--help"]):
            result = subprocess.run([SCRIPT] + args, capture_output=True, text=True, stdin=subprocess.DEVNULL)
            check(result.returncode == 0 and result.stdout.startswith("usage: ./vantrelix watch "),
                  "%s does not describe watch:\n%s" % (" ".join(args), result.stdout))
        listing = subprocess.run([SCRIPT, "--help"], capture_output=True, text=True).stdout
        check(re.search(r"^  watch ", listing, re.M), "./vantrelix --help does not list watch")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def case_start():
    # A scenario beside its recording, watched from another folder: the recording is the
    # scenario's folder's; its start lines set the handset before the viewer starts (face down,
    # and no FaceDown event for it); a scenario naming a recording that is not there is refused
    # at once, before the viewer starts or the scenario's waits pass.
    folder = tempfile.mkdtemp(prefix="vt-watch-")
    elsewhere = tempfile.mkdtemp(prefix="vt-watch-cwd-")
    try:
        with open(os.path.join(folder, "upright.csv"), "w") as f:
            f.write("t,x,y,z\n" + "".join("%.2f,0,9.81,0\n" % (i / 20.0) for i in range(20)))
        scenario = os.path.join(folder, "from face down.scenario")
        with open(scenario, "w") as f:
            f.write("# as it lay when this began\nstart tilt 0 0 1000\nstart orient face-down\n"
                    "wait 200\ntrace upright.csv\nwait 1500\n")
        position = log_position(LOG)
        rc, out, err = finished(watch(["--scenario", scenario], cwd=elsewhere))
        check(rc == 0, "a scenario with start lines and its recording beside it gave %d:\n%s%s" % (rc, out, err))
        start = dict(START, TiltZ="1000")
        shown, now = check_changes(parsed(out)[0], start, out)
        check(shown["Orient."] == ["Portrait"] and now["TiltY"] == "-1000",
              "from face down, the scenario's recording showed %s and ended at %s:\n%s" % (
                  shown["Orient."], now, out))
        check_closed_as_user(LOG, position)

        missing = os.path.join(folder, "missing.scenario")
        with open(missing, "w") as f:
            f.write("pose portrait\nwait 60000\ntrace gone.csv\n")
        late = os.path.join(folder, "late start.scenario")
        with open(late, "w") as f:
            f.write("pose portrait\nstart orient face-down\n")
        for path, words in ((missing, r"missing\.scenario:3: no recording gone\.csv"),
                            (late, r"late start\.scenario:2: a start line .* come first")):
            position = log_position(LOG)
            rc, out, err = finished(watch(["--scenario", path], cwd=elsewhere), 30)
            check(rc == 1 and re.search(words, err) and not out,
                  "%s gave %d, not an error at once:\n%s%s" % (os.path.basename(path), rc, out, err))
            check(log_position(LOG) == position, "%s was refused only after a session started:\n%s" % (
                os.path.basename(path), log_since(LOG, position)))

        # A start line the handset refuses is named by the scenario's line.
        refused = os.path.join(folder, "refused.scenario")
        with open(refused, "w") as f:
            f.write("# first\nstart tilt 1 2\npose portrait\n")
        rc, out, err = finished(watch(["--scenario", refused], cwd=elsewhere))
        check(rc == 1 and re.search(r"refused\.scenario:2: tilt 1 2: usage: tilt X Y Z", err),
              "a start line the handset refuses gave %d:\n%s%s" % (rc, out, err))
        check_nothing_left(PREFIX)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(elsewhere, ignore_errors=True)


if __name__ == "__main__":
    main({"scenario": case_scenario, "trace": case_trace, "signals": case_signals, "box": case_box,
          "no-viewer": case_no_viewer, "close": case_close, "usage": case_usage, "start": case_start})
