"""A real phone's feed through the real viewer: ./vantrelix watch --phyphox URL against a loopback
phyphox that does everything the app does (the measurement started by the feed, buffers of
unequal length, null values, a pause, a clear, another experiment, answers lost, cut and slow,
the phone gone and back), and ./vantrelix watch --listen against a Sensor Logger that pushes its
batches with repeats, messages out of order, junk and a gap. The rows must show the phone's
samples in order, recover after each fault, and name the phone's poses in turn; a session saved
with --save plays back as a recording to the same readings and orientations.

./vantrelix run --listen and the mirror's :live commands show the feed and its status.

usage: live_test.py [phyphox|sensor-logger|refused|mirror|lines|http|odd-number|
                     old-experiment|phyphox-odd|listener|bounds]...
"""

import collections
import csv
import http.client
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tool_harness import BUILD, ROOT, SCRIPT, Failure, Pane, check, check_nothing_left, main, tool_env  # noqa: E402
from mirror_test import mirrored, type_command, wait_end, wait_ready, wait_status  # noqa: E402
from fake_phones import G, NAMES, FakePhyphox, FakeSensorLogger, Pacer, Recording  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tools"))
from vantrelix.watch import WatchSession  # noqa: E402

PREFIX_NAME = "tools-live"
PREFIX = os.path.join(BUILD, "wine", PREFIX_NAME)
XVFB_BASE = 340
LINE = re.compile(r"^(\d+\.\d{3})  (\S+)  (.*)$")
WAIT_S = 20        # for anything the rows should show; far beyond what any step takes
# For what comes only once the watch is up: the case that runs first makes the watch's prefix
# before wine and the viewer start, which under a loaded machine alone takes 15 s.
START_S = 120


class Watcher:
    """./vantrelix watch ARGS in a pipe; its change lines read as they come into the samples the
    rows show (indices of the recording) and the orientations they name."""

    def __init__(self, args, recording):
        self.recording = recording
        self.process = subprocess.Popen(
            [SCRIPT, "watch"] + args, cwd=ROOT, env=tool_env(PREFIX_NAME, XVFB_BASE),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=True)
        self.lock = threading.Condition()
        self.rows = {}
        self.shown = []          # recording indices in the order the rows showed them
        self.orientations = []   # Orient. names as the row showed them, each change once
        self.errors = []
        self.out_done = False
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _frame_done(self):
        tilts = tuple(int(self.rows.get(k, "x")) if re.match(r"^-?\d+$", self.rows.get(k, "x")) else None
                      for k in ("TiltX", "TiltY", "TiltZ"))
        i = self.recording.find(tilts)
        if i is not None and (not self.shown or self.shown[-1] != i):
            self.shown.append(i)

    def _read_out(self):
        for line in self.process.stdout:
            m = LINE.match(line.rstrip("\n"))
            if not m:
                continue
            with self.lock:
                label, text = m.group(2), m.group(3)
                value = text.split(" -> ")[-1]
                value = "" if value == "(empty)" else value
                self.rows[label] = value
                if label == "Orient." and value and (not self.orientations or self.orientations[-1] != value):
                    self.orientations.append(value)
                # Taken after every line, a frame half printed included: one or two rows of the
                # next sample with the rest of the last give one of the two, or no sample at all.
                self._frame_done()
                self.lock.notify_all()
        with self.lock:
            self.out_done = True
            self.lock.notify_all()

    def _read_err(self):
        for line in self.process.stderr:
            with self.lock:
                self.errors.append(line.rstrip("\n"))
                self.lock.notify_all()

    def wait(self, condition, what, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not condition():
                left = deadline - time.monotonic()
                check(left > 0 and not self.out_done, "%s: not within %d s; rows showed %s ...; stderr:\n%s" % (
                    what, timeout, self.shown[-5:], "\n".join(self.errors[-8:])))
                self.lock.wait(min(left, 0.5))

    def wait_shown_after(self, index, what):
        """Until the rows show a sample later than index."""
        self.wait(lambda: self.shown and self.shown[-1] > index, what)

    def said(self, fragment, since=0):
        return any(fragment in line for line in self.errors[since:])

    def end(self):
        """SIGTERM, as a user's kill; the exit status and stderr."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
        try:
            rc = self.process.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            rc = self.process.wait()
        with self.lock:
            self.lock.wait_for(lambda: self.out_done, 10)
        return rc


def check_in_order(w, what):
    shown = w.shown
    check(len(shown) >= 10, "%s: the rows showed only %d of the phone's samples" % (what, len(shown)))
    back = [(a, b) for a, b in zip(shown, shown[1:]) if b <= a]
    check(not back, "%s: the rows went back from sample %s to %s" % (what, back[:3], ""))


def expected_orientations(recording, start="face-up"):
    names, last = [], start
    for pose in recording.pose_of:
        if pose != last:
            names.append(NAMES[pose])
            last = pose
    return names


def saved_samples(path, recording):
    """The saved CSV's rows as recording indices, and its times."""
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    check(rows and rows[0][:4] == ["Time (s)", "Acceleration x (m/s^2)", "Acceleration y (m/s^2)",
                                   "Acceleration z (m/s^2)"], "--save: not phyphox's header: %s" % rows[:1])
    times, indices = [], []
    for n, row in enumerate(rows[1:], 2):
        t, x, y, z = (float(v) for v in row[:4])
        tilts = tuple(int(round(-v * 1000 / G)) for v in (x, y, z))
        i = recording.find(tilts)
        check(i is not None, "--save line %d: %s is no sample of the phone's" % (n, row))
        times.append(t)
        indices.append(i)
    return times, indices


def play_back(path, speed, last_tilts):
    """The saved file played as a recording in a viewer of its own: the readings it ends with
    and the orientations its rows named."""
    logs = tempfile.mkdtemp(prefix="vt-live-play-")
    session = WatchSession(os.path.join(BUILD, "bin"), PREFIX, logs)
    orientations = []

    def seen(frame):
        text = frame.text(1005)
        if text and (not orientations or orientations[-1] != text):
            orientations.append(text)
    session.on_frame = seen
    try:
        session.start(demo=False)
        session.wait_ready()
        word, message = session.answer(session.send(session.trace_command(path, "--speed %g" % speed)), 30)
        check(word == "ok", "the handset refused the saved session: %s" % message)
        check(session.wait(lambda: session.trace_ends > 0, 60), "the saved session did not play to its end")
        shown = lambda: tuple(session.frame.text(c) for c in (1003, 1004, 1002))
        session.wait(lambda: shown() == last_tilts, 5)
        return dict((label, text) for cid, label, text in session.frame.rows), orientations
    finally:
        session.stop(close_timeout=10)


def case_phyphox():
    rec = Recording([("face-up", 2), ("portrait", 3), ("landscape", 3), ("reverse-landscape", 3),
                     ("face-up", 3), ("portrait", 3)])
    nulls = set(range(300, 305))
    phone = FakePhyphox(rec, nulls=nulls)
    save = os.path.join(tempfile.mkdtemp(prefix="vt-live-"), "phyphox session.csv")
    w = Watcher(["--phyphox", phone.url, "--save", save, "--for", "90"], rec)
    try:
        # The measurement is not running: the feed starts it, and the rows follow the phone.
        w.wait(lambda: w.shown, "the first sample", START_S)
        check(phone.starts == 1, "the feed did not start the measurement once (%d)" % phone.starts)

        steps = [
            ("a pause", lambda: phone.pause(), "paused on the phone", lambda: phone.play()),
            ("a clear", lambda: phone.clear(), None, None),
            ("a lost answer", lambda: phone.fault("lost"), None, None),
            ("a cut answer", lambda: phone.fault("cut"), None, None),
            ("a slow answer", lambda: phone.fault("slow"), None, None),
            ("another experiment", lambda: phone.new_experiment(), None, None),
        ]
        for what, do, says, undo in steps:
            mark, said = phone.next, len(w.errors)
            do()
            if says:
                w.wait(lambda: w.said(says, said), "%s: the status saying '%s'" % (what, says))
            if undo:
                undo()
            w.wait_shown_after(mark, "the rows after %s" % what)
        check(phone.starts == 2, "the new experiment was not started by the feed (%d starts)" % phone.starts)

        # The phone gone for 2.5 s: asked again at most every second, and back by itself.
        mark = phone.next
        phone.go_away(2.5)
        check(1 <= phone.refused_while_gone <= 4, "while the phone was gone for 2.5 s the feed "
              "asked %d times" % phone.refused_while_gone)
        w.wait_shown_after(mark, "the rows after the phone came back")
        check(w.said("retrying every second"), "the status did not say it was retrying:\n%s" % "\n".join(w.errors))

        w.wait(lambda: w.shown[-1] == len(rec) - 1, "the phone's last sample")
        rc = w.end()
        check(rc == 0, "watch ended with %s:\n%s" % (rc, "\n".join(w.errors)))
        check_in_order(w, "phyphox")
        want = expected_orientations(rec)
        check(w.orientations == want, "the rows named %s, the phone was turned %s" % (w.orientations, want))
        final = w.errors[-1]
        for words in ("dropped 5 (5 null)", "1 cut", "1 slow", "back after"):
            check(words in final, "the last status lacks '%s': %s" % (words, final))
        # The lost answer of the fault, and the one the feed may have been waiting for when the
        # phone went (its connection closed with no answer): a loaded machine makes that likely.
        check("1 lost" in final or "2 lost" in final, "the last status counts other lost answers "
              "than the fault's and the one the phone's going may take: %s" % final)

        # Every sample the app sent whole is saved once, in order, the time never going back.
        times, saved = saved_samples(save, rec)
        sent = sorted(set(phone.delivered) - nulls)
        check(saved == sent, "--save has %d samples, the phone sent %d: first difference at %s" % (
            len(saved), len(sent), next((k for k, (a, b) in enumerate(zip(saved, sent)) if a != b), "the end")))
        check(times[0] == 0 and all(b > a for a, b in zip(times, times[1:])),
              "--save's time does not start at 0 and go on: %s" % [
                  (a, b) for a, b in zip(times, times[1:]) if b <= a][:3])
        live_rows = {k: w.rows.get(k) for k in ("AngleX", "AngleY", "TiltX", "TiltY", "TiltZ")}
    finally:
        w.end()
        phone.stop()

    played, orientations = play_back(save, 4, tuple(str(v) for v in rec.mg[-1]))
    check({k: played.get(k) for k in live_rows} == live_rows,
          "the saved session played back ends at %s, the live one at %s" % (played, live_rows))
    check(orientations == want, "played back, the rows named %s, live %s" % (orientations, want))
    check_nothing_left(PREFIX)


def case_sensor_logger():
    rec = Recording([("face-up", 1.2), ("landscape", 2.4), ("upside-down", 2.4), ("face-down", 2.4),
                     ("portrait", 2.4)])
    w = Watcher(["--listen", "127.0.0.1:0", "--for", "90"], rec)
    phone = None
    try:
        w.wait(lambda: w.said("point the app at"), "the address to point the app at", START_S)
        line = next(l for l in w.errors if "point the app at" in l)
        url = re.search(r"(http://127\.0\.0\.1:\d+/data)", line).group(1)
        check("every interface" not in line, "127.0.0.1:0 is this machine only: %s" % line)
        phone = FakeSensorLogger(url, rec)
        pace = Pacer(0.2)
        status, _ = phone.send(phone.message())
        check(status == 200, "a message was answered %d" % status)
        w.wait(lambda: w.shown, "the first sample", START_S)

        # Junk: each refused with its status and one line, and the feed goes on.
        big = '{"messageId": 1, "sessionId": "s", "deviceId": "d", "payload": [%s]}' % ",".join(
            ['{"name": "x", "time": 1, "values": {}}'] * 40000)
        body, _ = phone.message(1)
        for what, answer, want in [
                ("not JSON", phone.post("messageId=1&payload="), 400),
                ("JSON of another shape", phone.post('{"messageId": "one", "payload": {}}'), 400),
                ("a sample with no time", phone.post(
                    '{"messageId": 9, "sessionId": "s", "deviceId": "d", "payload": '
                    '[{"name": "totalacceleration", "values": {"x": 1, "y": 2, "z": 3}}]}'), 400),
                ("nested too deeply", phone.post("[" * 200000 + "]" * 200000), 400),
                ("a time of 1e999", phone.post(
                    '{"messageId": 9, "sessionId": "s", "deviceId": "d", "payload": '
                    '[{"name": "gravity", "time": 1e999, "values": {"x": 1, "y": 2, "z": 3}}]}'), 400),
                ("NaN", phone.post(body.replace('"x": ', '"x": NaN, "w": ', 1)), 400),
                ("over 1 MiB", phone.post(big), 413),
                ("a browser's POST", phone.post(body, {"Origin": "http://203.0.113.9:8040"}), 403)]:
            check(answer[0] == want and answer[1], "%s: answered %s, not %d with a line" % (what, answer, want))
            check("\n" not in answer[1], "%s: more than one line" % what)
        pace.next()

        # Twice, and out of order: the repeat and the late one are dropped, the rest applied.
        mark = phone.next
        m = phone.message()
        check(phone.send(m)[0] == 200 and phone.send(m)[0] == 200, "a message sent twice was refused")
        pace.next()
        a, b = phone.message(), phone.message()
        check(phone.send(b)[0] == 200 and phone.send(a)[0] == 200, "messages out of order were refused")
        w.wait_shown_after(mark, "the rows after a repeat and messages out of order")
        late = set(a[1])

        # A gap of a second (the phone busy), then accelerometer and gravity apart, then
        # another recording on the phone.
        for what, before in [("a gap", lambda: time.sleep(1.0)),
                             ("accelerometer and gravity apart", lambda: setattr(phone, "mode", "parts")),
                             ("another session", lambda: phone.new_session())]:
            before()
            pace = Pacer(0.2)
            mark = phone.next
            for _ in range(5):
                phone.send(phone.message())
                pace.next()
            w.wait_shown_after(mark, "the rows after %s" % what)
        phone.mode = "total"
        while phone.next < len(rec):
            phone.send(phone.message())
            pace.next()
        w.wait(lambda: w.shown[-1] == len(rec) - 1, "the phone's last sample")
        rc = w.end()
        check(rc == 0, "watch ended with %s:\n%s" % (rc, "\n".join(w.errors)))
        check_in_order(w, "Sensor Logger")
        check(not late & set(w.shown), "the rows showed samples of the late message: %s" % sorted(late & set(w.shown)))
        want = expected_orientations(rec)
        check(w.orientations == want, "the rows named %s, the phone was turned %s" % (w.orientations, want))
        final = w.errors[-1]
        for words in ("%d late" % len(late), "%d repeated" % len(m[1]), "8 messages refused"):
            check(words in final, "the last status lacks '%s': %s" % (words, final))
    finally:
        if phone is not None:
            phone.close()
        w.end()
    check_nothing_left(PREFIX)


def case_refused():
    # An experiment without gravity is refused with the one to open; nothing stays running.
    rec = Recording([("face-up", 1)])
    phone = FakePhyphox(rec, experiment="linear_acceleration")
    try:
        w = Watcher(["--phyphox", phone.url], rec)
        rc = w.process.wait(90)
        with w.lock:
            w.lock.wait_for(lambda: w.out_done, 10)
        check(rc == 1, "watch with the wrong experiment ended %s" % rc)
        check(w.said("open 'Acceleration with g' in phyphox"), "no word of the experiment to open:\n%s"
              % "\n".join(w.errors))
    finally:
        phone.stop()
    check_nothing_left(PREFIX)
    # Arguments refused before anything starts.
    for args, words in [(["--phyphox", "ftp://phone"], "--phyphox takes the URL"),
                        (["--listen", "70000"], "--listen takes [ADDR:]PORT"),
                        (["--save", "x.csv"], "--save goes with"),
                        (["--listen", "8000", "--trace", "docs/turned-by-hand.csv"], "exclude each other")]:
        r = subprocess.run([SCRIPT, "watch"] + args, cwd=ROOT, env=tool_env(PREFIX_NAME, XVFB_BASE),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        check(r.returncode == 2 and words in r.stderr, "watch %s: %d %s" % (" ".join(args), r.returncode, r.stderr))


def case_mirror():
    rec = Recording([("face-up", 0.6), ("landscape", 1.4), ("upside-down", 1.4)])
    pane = Pane("live", height=40)
    phone = sender = None
    try:
        pane.start(["run", "--listen", "127.0.0.1:0"], tool_env(PREFIX_NAME, XVFB_BASE))
        screen = wait_ready(pane, "live: Sensor Logger on http://127.0.0.1:")
        url = re.search(r"live: Sensor Logger on (http://127\.0\.0\.1:\d+/data)", screen).group(1)
        check("waiting for the phone's first message" in screen, "no word of waiting:\n%s" % screen)
        sender = FakeSensorLogger(url, rec)
        pace = Pacer(0.2)
        while sender.next < len(rec):
            sender.send(sender.message())
            pace.next()
        check(wait_for_rows(pane, lambda rows: rows.get("Orient.") == "UpsideDown"),
              "the rows did not follow the phone to upside down:\n%s" % pane.screen())
        wait_status(pane, "samples/s, newest")
        type_command(pane, "live stop")
        wait_status(pane, "stopped after %d samples" % len(rec))
        check("live: " not in pane.screen(), "the feed still shows after :live stop:\n%s" % pane.screen())

        phone = FakePhyphox(Recording([("face-up", 0.5), ("portrait", 1.5)]))
        type_command(pane, "live phyphox %s" % phone.url)
        wait_status(pane, "live: phyphox %s: " % phone.url)
        check(wait_for_rows(pane, lambda rows: rows.get("Orient.") == "Portrait"),
              "the rows did not follow phyphox to portrait:\n%s" % pane.screen())
        type_command(pane, "live sideways")
        wait_status(pane, "usage: :live phyphox URL")
        pane.keys("q")
        wait_end(pane)
        check(phone.starts == 1, "the mirror's feed did not start phyphox's measurement")
    finally:
        if sender is not None:
            sender.close()
        if phone is not None:
            phone.stop()
        pane.close()
    check_nothing_left(PREFIX)


def case_lines():
    """What the feed writes to the service: an answer's samples on one `sample` line, in order, a
    backlog in lines of LINE_SAMPLES, a line whose send fails costing its own samples only (not
    counted, not saved), and the save file with every sample sent."""
    from vantrelix import live
    sent, failing = [], []

    def send(line):
        if failing:
            raise OSError("the service has ended")
        sent.append(line)

    def samples(line):
        words = line.split()
        check(words[0] == "sample" and (len(words) - 1) % 4 == 0, "not a sample line: %.80s" % line)
        values = [float(w) for w in words[1:]]
        return [tuple(values[k:k + 4]) for k in range(0, len(values), 4)]

    folder = tempfile.mkdtemp(prefix="vt-live-lines-")
    save = os.path.join(folder, "saved.csv")
    feed = live.Feed(send, save)
    feed.timeline = live.Timeline()
    feed.open_save()
    given = []

    def answer(count):
        for _ in range(count):
            i = len(given)
            t = feed.timeline.at(i * 0.005)
            given.append((t, 0.5, 9.80665, i * 0.01))
            check(feed.apply(*given[-1]), "sample %d was not taken" % i)
        feed.flush()

    answer(6)
    check(len(sent) == 1, "an answer of six samples went as %d lines" % len(sent))
    got = samples(sent[0])
    check(len(got) == 6 and [g[0] for g in got] == [g[0] for g in given],
          "the line's samples are not the answer's, in order: %s" % sent[0])
    check(all(abs(g[3] - v[3] * live.TO_MILLI_G) < 1e-9 and abs(g[2] + 1000) < 1e-9 for g, v in zip(got, given)),
          "the values are not milli-g of the handset's direction: %s" % sent[0])
    answer(2 * live.LINE_SAMPLES + 7)
    sizes = [len(samples(line)) for line in sent[1:]]
    check(sizes == [live.LINE_SAMPLES, live.LINE_SAMPLES, 7], "a backlog went as lines of %s samples" % sizes)
    check(feed.stats()["samples"] == 6 + 2 * live.LINE_SAMPLES + 7, "counted %s" % feed.stats())
    failing.append(True)
    kept = len(given)
    answer(5)
    failing.clear()
    check(feed.send_failures == 5 and feed.stats()["samples"] == kept, "a failed line counted %d, applied %d" % (
        feed.send_failures, feed.stats()["samples"]))
    answer(1)
    check(len(samples(sent[-1])) == 1, "one sample is a line of its own")
    feed.end()
    check(sent[-1] == "sample end", "the feed's end is not the last line: %s" % sent[-1])
    with open(save, newline="") as f:
        rows = list(csv.reader(f))[1:]
    saved = [given[i] for i in list(range(kept)) + [len(given) - 1]]
    check([float(r[0]) for r in rows] == [g[0] for g in saved],
          "the save file has %d rows, not the %d samples sent" % (len(rows), len(saved)))
    times = [t for line in sent[:-1] for t, _, _, _ in samples(line)]
    check(times == sorted(times), "times went back across lines")
    os.remove(save)
    os.rmdir(folder)


class ScriptedPhone:
    """A loopback HTTP server answering each request with the next of its replies, as bytes
    written in pieces (None: the connection closed there; a number: that many seconds first):
    the ways an app's answer can come, whole, in pieces, chunked, to the close, cut or never."""

    def __init__(self, replies):
        self.replies = list(replies)
        self.requests = []          # (connection number, request line)
        self.connections = 0
        self.closed = 0             # connections the phone has closed
        self.closing = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(10)
        while self.replies:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            with conn:
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conn.settimeout(10)
                data = b""
                while self.replies:
                    while b"\r\n\r\n" not in data:
                        more = conn.recv(4096)
                        if not more:
                            break
                        data += more
                    if b"\r\n\r\n" not in data:
                        break
                    head, data = data.split(b"\r\n\r\n", 1)
                    self.requests.append((self.connections, head.split(b"\r\n")[0].decode()))
                    closed = False
                    for piece in self.replies.pop(0):
                        if piece is None:
                            closed = True
                            break
                        if isinstance(piece, (int, float)):
                            self.closing.wait(piece)   # the phone's own pace; ended by close
                            continue
                        try:
                            conn.sendall(piece)
                        except OSError:     # the feed closed it: an answer it would not read
                            closed = True
                            break
                    if closed:
                        break
            self.closed += 1

    def close(self):
        self.replies = []
        self.closing.set()
        self.listener.close()
        self.thread.join(15)


def case_http():
    """Each of the feed's HTTP clients (live.StdHTTP on http.client, the feed's; live.PhoneHTTP,
    written for it) against every way an answer can come: each body
    read whole, the connection kept or not as the answer says, a connection the phone closed
    while idle opened again with nothing counted lost, and a lost, cut, slow or refused answer
    reported as such with the connection closed, so that nothing of it is read as the next."""
    from vantrelix import live
    for client in (live.StdHTTP, live.PhoneHTTP):
        try:
            http_client_case(live, client)
        except Failure as e:
            raise Failure("%s: %s" % (client.__name__, e))


def http_client_case(live, client):
    live.phyphox_http.REQUEST_TIMEOUT_S = 0.5
    body = b'{"buffer":{},"status":{"measuring":true}}'
    ok = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
    long_body = b"[" + b"1.2345678E0," * 300000 + b"0]"
    long_head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(long_body)
    cases = [
        # what, the replies, what get() gives (bytes or the NoAnswer's lost, why), the connections
        ("whole", [[ok + body]], body, 1),
        ("the head, then the body a byte at a time", [[ok] + [body[k:k + 1] for k in range(len(body))]], body, 1),
        ("chunked, with a trailer",
         [[b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"5\r\n" + body[:5] + b"\r\n",
           b"%x;x=1\r\n" % (len(body) - 5) + body[5:] + b"\r\n0\r\nX-T: 1\r\n\r\n"]], body, 1),
        ("no length: the body ends at the close", [[b"HTTP/1.1 200 OK\r\n\r\n", body, None]], body, 1),
        ("a 404", [[b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"]], (None, "HTTP 404"), 1),
        ("not HTTP", [[b"SSH-2.0-x\r\n\r\n"]], (None, "not HTTP"), 1),
        ("no answer: the connection closed", [[None]], ("lost", "closed the connection"), 1),
        ("cut: half the body, then the close", [[ok + body[:10], None]], ("cut", "cut off"), 1),
        ("slow: nothing within the timeout", [[0.8, ok + body]], ("slow", "no answer within"), 1),
        ("slow: the body late", [[ok, 0.8, body]], ("slow", "no answer within"), 1),
        ("a long body in pieces, read into one buffer", [[long_head] + [long_body[k:k + 100000] for k in
                                                          range(0, len(long_body), 100000)]], long_body, 1),
        ("a length over the cap: refused unread",
         [[b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (live.phyphox_http.MAX_ANSWER + 1), b"[1"]],
         ("too large", "over 8 MiB"), 1),
        ("chunks over the cap", [[b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"] +
                                 [b"%x\r\n" % (1 << 20) + b"1" * (1 << 20) + b"\r\n"] * 9],
         ("too large", "over 8 MiB"), 1),
        ("no length, past the cap before the close", [[b"HTTP/1.1 200 OK\r\n\r\n"] + [b"1" * (1 << 20)] * 9 + [None]],
         ("too large", "over 8 MiB"), 1),
    ]
    for what, replies, want, connections in cases:
        phone = ScriptedPhone(replies)
        http = client(phone.url)
        try:
            try:
                got = http.get("/get?acc_time=full")
            except live.NoAnswer as e:
                got = (e.lost, e.why)
            if isinstance(want, bytes):
                check(got == want, "%s: got %r" % (what, got))
            else:
                check(isinstance(got, tuple) and got[0] == want[0] and want[1] in got[1],
                      "%s: got %r, not %r" % (what, got, want))
                check(http.sock is None, "%s: the connection was kept after a failed answer" % what)
            check(phone.connections == connections and phone.requests[0][1] ==
                  "GET /get?acc_time=full HTTP/1.1", "%s: %d connections, requests %s" % (
                      what, phone.connections, phone.requests))
        finally:
            http.close()
            phone.close()

    # Several answers: the connection kept while the answers allow it, opened again when one
    # says close, when HTTP/1.0 says nothing of keeping it, or when the phone closed it while
    # idle (then no answer is lost: none was asked for on it). Bytes after an answer's body
    # that no request asked for are never read as the next answer.
    closing = b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(body)
    old = b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
    other = b'{"other":1}'
    stray = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(other) + other
    phone = ScriptedPhone([[ok + body], [closing + body], [old + body], [ok + body, None],
                           [ok + body + stray], [ok + body]])
    http = client(phone.url)
    try:
        got = []
        for k in range(6):
            if k == 4:
                # The phone's close of the connection has come before the next request.
                deadline = time.monotonic() + 5
                while phone.closed < 3 and time.monotonic() < deadline:
                    time.sleep(0.01)
            got.append(http.get("/get?n=%d" % k))
        check(got == [body] * 6, "several answers: got %s" % got)
        connections = [n for n, _ in phone.requests]
        # Bytes that came with an answer: PhoneHTTP keeps what it read and opens anew; http.client
        # reads each answer through a buffer of its own, and they go with it.
        want = [1, 1, 2, 3, 4, 5] if client is live.PhoneHTTP else [1, 1, 2, 3, 4, 4]
        check(connections == want, "several answers went on the connections %s, not %s (kept, kept, "
              "closed by the answer, by HTTP/1.0, by the phone, after bytes no request asked for)" % (
                  connections, want))
    finally:
        http.close()
        phone.close()

    # A stop while an answer is awaited ends the wait at once.
    phone = ScriptedPhone([[5, ok + body]])
    http = client(phone.url)
    live.phyphox_http.REQUEST_TIMEOUT_S = 30
    try:
        result = []
        waiting = threading.Thread(target=lambda: result.append(catch(lambda: http.get("/get"))))
        started = time.monotonic()
        waiting.start()
        deadline = started + 10
        while not phone.requests and time.monotonic() < deadline:
            time.sleep(0.01)
        http.abort()
        waiting.join(10)
        check(not waiting.is_alive() and result and isinstance(result[0], live.NoAnswer),
              "abort did not end the wait for an answer: %s" % result)
    finally:
        http.close()
        phone.close()


def case_odd_number():
    """An answer whose time is a whole number too large for a float (JSON allows it) is counted
    as not phyphox's, and the feed goes on to the next answer: its poll's thread used to end."""
    import json
    from vantrelix import live
    live.phyphox_http.REQUEST_TIMEOUT_S = 2.0
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
    config = json.dumps({"inputs": [{"source": "accelerometer", "outputs": [
        {"x": "accX"}, {"y": "accY"}, {"z": "accZ"}, {"t": "acc_time"}]}]}).encode()

    def answer(t):
        column = lambda v: b'{"size":0,"updateMode":"full","buffer":[%s]}' % v
        body = b'{"buffer":{"acc_time":%s,"accX":%s,"accY":%s,"accZ":%s},"status":{"session":"s",' \
               b'"measuring":true}}' % (column(t), column(b"1.0E0"), column(b"2.0E0"), column(b"9.8E0"))
        return head % len(body) + body
    # The config; the newest time asked (the odd answer); asked again, then what came after it.
    phone = ScriptedPhone([[head % len(config) + config], [answer(b"1" + b"0" * 400)], [answer(b"5.0E-1")],
                           [answer(b"5.0E-1")]])
    sent = []
    feed = live.LiveThread(live.PhyphoxSource(phone.url, sent.append))
    try:
        feed.start()
        deadline = time.monotonic() + WAIT_S
        while not any(line.startswith("sample 0.0 ") for line in sent) and time.monotonic() < deadline:
            time.sleep(0.01)
        stats = feed.stats()
    finally:
        feed.stop()
        phone.close()
    check(any(line.startswith("sample 0.0 ") for line in sent), "the answer after one with a time too "
          "large for a float was not taken: sent %s, %s" % (sent, stats["status"]))
    check(stats["lost"].get("not phyphox's") == 1, "the odd answer was not counted: %s" % stats["status"])


def started_phyphox(phone, counted=None):
    """A phyphox source polling phone in this process, its sent samples counted (or kept), and
    the states it went through with the status said in each."""
    from vantrelix import live
    sent, states = [], []
    send = sent.append if counted is None else (lambda line: counted.append(line.count(" ") // 4))
    source = live.make_source(("phyphox", phone.url), send)
    set_state = source.set_state

    def recorded(state):
        set_state(state)
        states.append((state, source.status()))
    source.set_state = recorded
    source.start()
    return source, sent, states


def wait_for(test, what, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while not test():
        check(time.monotonic() < deadline, "%s: not within %d s" % (what, timeout))
        time.sleep(0.01)


def case_old_experiment():
    """phyphox with an experiment that has run two hours (1.44 million samples a buffer): the
    feed asks for the newest time, then for the last second alone, and says so meanwhile. It
    used to ask for the whole buffer, 80 MB, which came neither within 2 s nor under the cap."""
    rec = Recording([("face-up", 1), ("portrait", 2)])
    phone = FakePhyphox(rec, history_s=2 * 3600)
    phone.unequal_every = 0
    phone.play()
    source = None
    try:
        source, sent, states = started_phyphox(phone)
        wait_for(lambda: any(phone.which and line.startswith("sample ") for line in sent),
                 "the first sample of an experiment two hours old", 60)
        wait_for(lambda: source.feed.applied > rec.rate, "a second of the recording")
        with phone.lock:
            sizes = list(phone.answer_values)
        check(max(sizes) <= 3 * rec.rate, "an answer held %d values a buffer; the feed asks for the "
              "last second (%d) and what came since: %s" % (max(sizes), rec.rate, sizes[:8]))
        said = [text for state, text in states if state == "finding"]
        check(said and "newest time" in said[0] and "last second" in said[0],
              "the status did not say what the feed was doing before its first sample: %s" % states)
        check(source.feed.dropped.get("history", 0) == 0, "samples of the past were replayed: %s" %
              source.status())
    finally:
        if source is not None:
            source.stop()
        phone.stop()


def case_phyphox_odd():
    """Times no app should send: one far ahead (1e9 s), one going back, one a string. Each is
    dropped and said in the status, and the feed goes on (a time of 1e9 s used to leave it asking
    for times after it for ever, saying nothing; one going back was dropped unsaid; a string was
    counted as a null). An answer of a million values a buffer is refused unread, said, and the
    feed goes on from the phone's newest second; taking one used to peak near 0.5 GB."""
    import tracemalloc
    rec = Recording([("face-up", 6)])
    phone = FakePhyphox(rec)
    phone.unequal_every = 0
    phone.play()
    source = None
    try:
        source, sent, states = started_phyphox(phone)
        wait_for(lambda: source.feed.applied > 20, "the first samples")
        for fault, words in (("far", "1 time far ahead"), ("back", "1 time went back"),
                             ("text", "1 not a number")):
            phone.fault(fault)
            wait_for(lambda: not phone.faults, "the answer with a time %s" % fault)
            mark = phone.next
            wait_for(lambda: phone.delivered and max(phone.delivered) > mark + 5,
                     "the samples after a time %s" % fault)
            applied = source.feed.applied
            wait_for(lambda: source.feed.applied > applied + 5, "samples taken after a time %s: %s" % (
                fault, source.status()))
            check(words in source.status(), "the status does not say '%s': %s" % (words, source.status()))
    finally:
        if source is not None:
            source.stop()
        phone.stop()

    # A million values a buffer, then the phone's usual answers.
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
    config = (b'{"inputs":[{"source":"accelerometer","outputs":[{"x":"accX"},{"y":"accY"},'
              b'{"z":"accZ"},{"t":"acc_time"}]}]}')

    def answer(times, value=b"9.8066502E0"):
        column = lambda v: b'{"size":0,"updateMode":"partial","buffer":[%s]}' % v
        values = b",".join([value] * len(times))
        body = (b'{"buffer":{"acc_time":%s,"accX":%s,"accY":%s,"accZ":%s},"status":{"session":"s",'
                b'"measuring":true,"timedRun":false,"countDown":0}}') % (
            column(b",".join(times)), column(values), column(values), column(values))
        return head % len(body) + body
    million = answer([b"%.7E" % (k / 200) for k in range(1000000)])
    small = answer([b"5.0000000E3", b"5.0050000E3"])
    scripted = ScriptedPhone([[head % len(config) + config], [million], [small], [small]])
    counted = []
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        source, _, _ = started_phyphox(scripted, counted)
        wait_for(lambda: sum(counted) > 0, "a sample after an answer of a million values: %s" % source.status())
        peak = tracemalloc.get_traced_memory()[1] - base
        status = source.status()
    finally:
        tracemalloc.stop()
        source.stop()
        scripted.close()
    check(peak < 64 * 1024 * 1024, "an answer of a million values a buffer (%d MB) took the feed's "
          "memory up %d MB" % (len(million) >> 20, peak >> 20))
    check("too large" in status, "the status does not say the answer was too large: %s" % status)


class RawClient:
    """A loopback connection that sends what it is given, as a hostile sender would."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)

    def send(self, data):
        self.sock.sendall(data)
        return self

    def answer(self, timeout):
        """What the server sent before it closed, or within timeout; None if nothing came."""
        self.sock.settimeout(timeout)
        data = b""
        try:
            while True:
                more = self.sock.recv(65536)
                if not more:
                    break
                data += more
        except socket.timeout:
            pass
        except OSError:
            pass
        return data or None

    def closed_by_server(self, timeout):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except OSError:
            return True

    def close(self):
        self.sock.close()


def case_listener():
    """Sensor Logger's listener against what a hostile sender on the network does: connections
    held open (more than the cap), a head that never ends, a body shorter than its
    Content-Length, an idle connection, 900 kB session ids, ids that fill what is remembered, a
    400-digit time, requests that are not HTTP. Each is bounded and answered, the phone's POSTs
    still taken, nothing printed on the terminal; a bare PORT's start line says who can reach it."""
    import contextlib
    import io
    from vantrelix import live
    from vantrelix.live import sensor_logger
    sensor_logger.HEAD_TIMEOUT_S = sensor_logger.BODY_TIMEOUT_S = 1.0
    sensor_logger.IDLE_TIMEOUT_S = 60.0     # until the idle connection's own check
    sensor_logger.WATCH_PERIOD_S = 0.1
    sensor_logger.SEEN_BYTES = 20000
    rec = Recording([("face-up", 1), ("landscape", 4)])
    sent = []
    source = live.make_source(("listen", "127.0.0.1:0"), sent.append)
    terminal = io.StringIO()
    held = []
    phone = None
    with contextlib.redirect_stderr(terminal):
        source.start()
        try:
            port = source.port
            phone = FakeSensorLogger(source.listening[0], rec)
            check(phone.send(phone.message())[0] == 200, "the phone's first message was refused")

            # A body refused unread (over 1 MiB): its answer reaches the sender, still sending it,
            # every time, not lost to the reset of a connection closed with data unread.
            big = b'{"messageId": 1, "payload": [' + b",".join(
                [b'{"name": "x", "time": 1, "values": {}}'] * 40000) + b"]}"
            answered = []
            for _ in range(30):
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                try:
                    c.request("POST", "/data", body=big, headers={"Content-Type": "application/json"})
                    r = c.getresponse()
                    r.read()
                    answered.append(r.status)
                except (ConnectionError, OSError) as e:
                    answered.append(type(e).__name__)
                finally:
                    c.close()
            check(answered == [413] * 30, "bodies over 1 MiB were answered %s" % collections.Counter(answered))

            # Held connections past the cap: the oldest without progress are closed, and the
            # phone's message still answered.
            cap = 32        # connections at once, at most (the listener's MAX_CONNECTIONS)
            held = [RawClient(port) for _ in range(cap + 40)]
            status, _ = phone.send(phone.message())
            check(status == 200, "with %d connections held the phone's message got %s" % (len(held), status))
            closed = set()
            deadline = time.monotonic() + 10
            while len(closed) < 40 and time.monotonic() < deadline:
                ready, _, _ = select.select([c.sock for c in held if c not in closed], [], [], 0.2)
                closed.update(c for c in held if c.sock in ready and c.closed_by_server(0))
            check(len(closed) >= 40, "of %d connections held only %d were closed (at most %d stay)" % (
                len(held), len(closed), cap))
            for c in held:
                c.close()
            held = []

            for what, data, want in [
                    ("a head that never ends", b"POST /data HTTP/1.1\r\nHost: x\r\nContent-", b" 408 "),
                    ("a body shorter than its Content-Length",
                     b"POST /data HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 100\r\n\r\n{}", b" 408 "),
                    ("a request that is not HTTP", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\r\n\r\n", b" 400 ")]:
                c = RawClient(port).send(data)
                got = c.answer(15)
                c.close()
                check(got is not None and want in got.split(b"\r\n")[0],
                      "%s: answered %r, not%s" % (what, got and got[:80], want.decode()))
            sensor_logger.IDLE_TIMEOUT_S = 1.0
            c = RawClient(port)
            check(c.closed_by_server(15), "an idle connection was kept for 15 s (its time is 1 s)")
            c.close()
            check(not terminal.getvalue(), "the listener printed on the terminal:\n%s" % terminal.getvalue()[:2000])
            check("malformed request" in source.status(), "the status does not count the malformed "
                  "request: %s" % source.status())

            # Session ids: a long one refused; many short ones remembered within their bytes.
            body, _ = phone.message(1)
            long_id = body.replace(phone.session, "s" * 900000)
            check(phone.post(long_id)[0] == 400, "a 900 kB sessionId was taken")
            digits = body.replace('"time": ', '"time": 1%s, "x": ' % ("0" * 400), 1)
            check(phone.post(digits)[0] == 400, "a 400-digit time was not answered 400: %s" % (
                phone.post(digits),))
            for k in range(300):
                phone.new_session()
                phone.session = "%03d" % k + "x" * 117
                status, _ = phone.send(phone.message(1))
                check(status == 200, "message %d was refused" % k)
            kept = sum(len(session) for session, _ in source.seen)
            check(kept <= sensor_logger.SEEN_BYTES, "the ids remembered hold %d bytes (at most %d)" % (
                kept, sensor_logger.SEEN_BYTES))
            check(source.feed.applied >= 300, "the phone's samples were not all taken: %s" % source.status())
        finally:
            for c in held:
                c.close()
            if phone is not None:
                phone.close()
            source.stop()
        check(not terminal.getvalue(), "the listener printed on the terminal:\n%s" % terminal.getvalue()[:2000])

    # A bare PORT: every interface, and its start line says who can move the handset.
    source = live.make_source(("listen", "0"), sent.append)
    source.start()
    try:
        line = source.describe()
    finally:
        source.stop()
    check("on every interface" in line and "anyone on this network can move the handset" in line
          and "127.0.0.1:%d" % source.port in line, "a bare PORT's start line: %s" % line)


def case_bounds():
    """What the feed remembers of a steady stream stays bounded however seldom its status is
    asked: the arrival times, once kept for every sample until the status pruned them."""
    from vantrelix import live
    feed = live.Feed(lambda line: None)
    feed.timeline = live.Timeline()
    for i in range(20000):
        feed.apply(feed.timeline.at(i * 0.005), 0.0, 0.0, 9.80665)
        feed.flush()
    check(len(feed.arrivals) <= 13, "20000 samples sent, %d arrival records kept" % len(feed.arrivals))
    check(feed.rate() > 0 and feed.stats()["samples"] == 20000, "the rate or count is lost: %s" % feed.stats())


def catch(call):
    try:
        return call()
    except Exception as e:
        return e


def wait_for_rows(pane, test, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if test(mirrored(pane.screen())[1]):
            return True
        time.sleep(0.05)
    return False


if __name__ == "__main__":
    main({"phyphox": case_phyphox, "sensor-logger": case_sensor_logger, "refused": case_refused,
          "mirror": case_mirror, "lines": case_lines, "http": case_http,
          "odd-number": case_odd_number, "old-experiment": case_old_experiment,
          "phyphox-odd": case_phyphox_odd, "listener": case_listener, "bounds": case_bounds})
