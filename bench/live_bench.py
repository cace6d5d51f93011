#!/usr/bin/env python3
"""What a phone's live feed costs and how fresh the viewer's rows are with it, with a fake phone on
loopback (tests/tools/fake_phones.py, fake_sensorserver.py, the apps' own formats): phyphox and
Sensor Logger at 200 samples a second, phyphox also through a server that writes each answer's
head and body apart (as Python's http.server does), SensorServer at 100 events a second:

- latency: for each sample the rows show, the time from the moment the phone had it (phyphox: it
  went into the app's buffer; Sensor Logger: the POST carrying it was sent; SensorServer: its
  event's message was written) to the first frame of the probe, reading the window every 10 ms,
  that shows it;
- CPU: the share of a core the feed adds, ./vantrelix watch following the phone against the same
  watch with the handset moved by a command every 100 ms (the rows change as often): its own
  process (where the feed runs), the service and the wine server;
- the phyphox feed's own process with its HTTP client and with the standard library's
  http.client, in the same run (a process that only polls, its samples counted);
- phyphox's first sample after an experiment two hours old (1.44 million samples a buffer);
- Sensor Logger's listener under HOSTILE_S of hostile senders (connections held, heads and bodies
  that never end, long and many session ids, 400-digit times, bytes that are not HTTP): its
  memory at the start and the end, and the latency of the phone's POSTs meanwhile.

Prints a Markdown table. usage: live_bench.py BUILD_DIR [--runs N] [--seconds S] [--parts P,...]
[--kinds K,...] [--before REV]

--kinds takes the latency and CPU figures of those feeds only (phyphox, phyphox-apart,
sensor-logger, sensorserver, sensorserver-gathered); --before REV measures the same feeds again,
in each run beside today's, with the tools of that git revision (their feed in this process's
place, in a process of its own, and in watch's): a change's figures before and after, one run.
"""

import argparse
import json
import os
import re
import resource
import socket
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The tools measured: the tree's own, or those of another revision (--before).
TOOLS = os.environ.get("VANTRELIX_BENCH_TOOLS") or os.path.join(ROOT, "tools")
# The tools' package, for this process and the tools it starts (python3 -m vantrelix.…).
os.environ["PYTHONPATH"] = TOOLS + os.pathsep + os.environ["PYTHONPATH"] if os.environ.get("PYTHONPATH") else TOOLS
sys.dont_write_bytecode = True
from debian_python import PYTHON, need  # noqa: E402

need("aiohttp")

sys.path.insert(0, TOOLS)
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vantrelix import live  # noqa: E402
from fake_phones import FakePhyphox, FakeSensorLogger, HeadThenBody, Pacer, turning  # noqa: E402
from fake_sensorserver import FakeSensorServer  # noqa: E402
from vantrelix.watch import WatchSession  # noqa: E402
from watch_bench import cell, measure, print_table  # noqa: E402

PROBE_MS = 10         # the probe's quickest reading
HOSTILE_S = 600       # of hostile senders at the listener
FIRST_SAMPLE_GOAL_S = 5.0
CLIENT_CPU_GOAL = 2.5  # % of a core: the whole feed's, were it to take http.client
PARTS = ("latency", "cpu", "client", "old", "listener")
SETTLE_S = 8          # the start of wine, the service and the viewer is not measured
CPU_GOAL = 2.0
APART = "phyphox, head and body apart"
# The gathered SensorServer feed's period (VANTRELIX_BENCH_GATHER_MS, 25 by default).
GATHER_MS = int(os.environ.get("VANTRELIX_BENCH_GATHER_MS") or 25)
GATHERED = "SensorServer, a line at most every %d ms" % GATHER_MS
GOALS = {"phyphox": (30, 60), APART: (30, 60), "Sensor Logger": (None, 110), "SensorServer": (20, 35),
         GATHERED: (20, 35)}
KIND_NAMES = {"phyphox": "phyphox", "phyphox-apart": APART, "sensor-logger": "Sensor Logger",
              "sensorserver": "SensorServer", "sensorserver-gathered": GATHERED}
SENSORSERVER_RATE = 100


recording = turning


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def latencies(build, prefix, kind, seconds):
    """ms from the phone having each sample to the rows first showing it. The phone is a process
    of its own, as a real one is: its times are not held up by this one's threads."""
    rec = recording(seconds + 5)
    logs = tempfile.mkdtemp(prefix="vt-live-bench-")
    session = WatchSession(os.path.join(build, "bin"), prefix, logs, PROBE_MS)
    first_seen = {}

    def seen(frame):
        tilts = tuple(frame.text(c) for c in (1003, 1004, 1002))
        if all(t is not None and t.lstrip("-").isdigit() for t in tilts):
            i = rec.find(tuple(int(t) for t in tilts))
            if i is not None and i not in first_seen:
                first_seen[i] = time.monotonic()
    phone = feed = None
    fake = [PYTHON, os.path.join(ROOT, "tests", "tools", "fake_phones.py")]
    polled = kind in ("phyphox", APART, "SensorServer", GATHERED)   # the phone serves, the feed connects
    from vantrelix.live import sensorserver
    sensorserver.GATHER_S = GATHER_MS / 1000.0 if kind == GATHERED else 0.0
    try:
        session.start(demo=False)
        session.wait_ready()
        session.on_frame = seen
        if kind in ("phyphox", APART):
            phone = subprocess.Popen(fake + ["phyphox" if kind == "phyphox" else "phyphox-apart", str(seconds + 5)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            source = live.session_source(("phyphox", phone.stdout.readline().strip()), session)
        elif kind in ("SensorServer", GATHERED):
            phone = subprocess.Popen([PYTHON, os.path.join(ROOT, "tests", "tools", "fake_sensorserver.py"),
                                      str(seconds + 5), str(SENSORSERVER_RATE)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            source = live.session_source(("sensorserver", phone.stdout.readline().strip()), session)
        else:
            source = live.session_source(("listen", "127.0.0.1:0"), session)
        feed = live.LiveThread(source)
        feed.start()
        if polled:
            time.sleep(seconds)
            out, _ = phone.communicate("quit\n", timeout=30)
        else:
            phone = subprocess.Popen(fake + ["sensor-logger", source.listening[0], str(seconds)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
            out, _ = phone.communicate(timeout=seconds + 30)
        had = dict((int(k), v) for k, v in json.loads(out.strip().splitlines()[-1]).items())
    finally:
        if feed is not None:
            feed.stop()
        session.stop(close_timeout=10)
        if phone is not None and phone.poll() is None:
            phone.kill()
            phone.wait()
        shutil.rmtree(logs, ignore_errors=True)
    return [(first_seen[i] - had[i]) * 1000 for i in first_seen if i in had]


def watch_cpu(build, prefix, seconds, folder, kind=None, tools=None):
    """CPU of watch (its own process: the feed's), the service and the wine server, with the feed
    following a phone, or with the handset moved by a command every 100 ms."""
    phone = None
    rec = recording(SETTLE_S + seconds + 40, unique=False)
    args = [PYTHON, "-m", "vantrelix.watch", "--bin", os.path.join(build, "bin"), "--prefix", prefix,
            "--logs", os.path.join(build, "logs", "bench-live"), "--for", str(SETTLE_S + seconds + 30)]
    if kind in ("phyphox", APART):
        phone = FakePhyphox(rec)
        phone.unequal_every = 0
        if kind == APART:
            phone = HeadThenBody(phone)
        args += ["--phyphox", phone.url]
    elif kind in ("SensorServer", GATHERED):
        phone = FakeSensorServer(rec, rate=SENSORSERVER_RATE)
        args += ["--sensorserver", phone.url]
    elif kind == "Sensor Logger":
        args += ["--listen", "127.0.0.1:0"]
    else:
        # The handset moved at the viewer's rate by commands: the rows change as often as with a
        # phone, so that the watch's printing of them is no part of the feed's figure.
        moved = os.path.join(folder, "moved.scenario")
        with open(moved, "w") as f:
            for k in range(int((SETTLE_S + seconds + 30) * 10)):
                f.write("gravity %d %d -1000\nwait 100\n" % (k % 41 - 20, k % 37 - 18))
        args += ["--scenario", moved]
    env = dict(os.environ, VANTRELIX_SENSORSERVER_GATHER_MS=str(GATHER_MS) if kind == GATHERED else "")
    if tools:
        env["PYTHONPATH"] = tools
    watch = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
    stop = threading.Event()
    sender = None
    try:
        watch.stdout.readline()
        threading.Thread(target=lambda: watch.stdout.read(), daemon=True).start()
        if kind == "Sensor Logger":
            line = ""
            while "point the app at" not in line:
                line = watch.stderr.readline()
                if not line:
                    raise SystemExit("live_bench: watch --listen did not say where it listens")
            url = re.search(r"(http://\S+/data)", line).group(1)
            phone = FakeSensorLogger(url, rec)

            def push():
                pace = Pacer(0.2)
                while not stop.is_set() and phone.next < len(rec):
                    phone.send(phone.message())
                    pace.next()
            sender = threading.Thread(target=push, daemon=True)
            sender.start()
        threading.Thread(target=lambda: watch.stderr.read(), daemon=True).start()
        time.sleep(SETTLE_S)
        figures = measure(prefix, seconds, {"watch": watch.pid})
    finally:
        stop.set()
        if sender is not None:
            sender.join(5)
        watch.terminate()
        try:
            watch.wait(60)
        except subprocess.TimeoutExpired:
            watch.kill()
            watch.wait()
        if isinstance(phone, (FakePhyphox, HeadThenBody, FakeSensorServer)):
            phone.stop()
        elif phone is not None:
            phone.close()
    return figures


# ------------------------------------------------------------------------------------------------
# phyphox through the standard library's client (the feed's), against the one written for it


def poll_only(url, client, seconds):
    """In a process of its own: the phyphox feed polling url for seconds with the client named,
    its samples counted; prints its CPU seconds (user + system) and the samples."""
    from vantrelix.live.phyphox import PhyphoxSource
    from vantrelix.live.phyphox_http import PhoneHTTP, StdHTTP
    counted = [0]

    def send(line):
        counted[0] += line.count(" ") // 4
    source = PhyphoxSource(url, send, http=StdHTTP if client == "http.client" else PhoneHTTP)
    source.start()
    time.sleep(2)            # its first requests are not measured
    before = resource.getrusage(resource.RUSAGE_SELF)
    start, samples = time.monotonic(), counted[0]
    time.sleep(seconds)
    after = resource.getrusage(resource.RUSAGE_SELF)
    elapsed, samples = time.monotonic() - start, counted[0] - samples
    source.stop()
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    print(json.dumps({"cpu_percent": 100 * cpu / elapsed, "samples": samples, "answers": source.answers}))


def client_cpu(seconds):
    """% of a core of the phyphox feed alone, each client, against a phone of its own in a process
    of its own (whose recording lasts the poll's time: 18 s at most)."""
    fake = [PYTHON, os.path.join(ROOT, "tests", "tools", "fake_phones.py")]
    out = {}
    for client in ("PhoneHTTP", "http.client"):
        phone = subprocess.Popen(fake + ["phyphox", str(seconds + 5)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        try:
            url = phone.stdout.readline().strip()
            r = subprocess.run([PYTHON, os.path.abspath(__file__), "_poll", url, client, str(seconds)],
                               capture_output=True, text=True, timeout=seconds + 60)
            if r.returncode != 0:
                raise SystemExit("live_bench: the %s poll failed:\n%s" % (client, r.stderr))
            out[client] = json.loads(r.stdout.strip().splitlines()[-1])
        finally:
            try:
                phone.communicate("quit\n", timeout=30)
            except subprocess.TimeoutExpired:
                phone.kill()
                phone.wait()
    return out


# ------------------------------------------------------------------------------------------------
# phyphox with an experiment two hours old


def first_sample_old():
    """Seconds from the feed's start to its first sample, the phone's experiment two hours old."""
    from fake_phones import FakePhyphox, Recording
    phone = FakePhyphox(Recording([("face-up", 10)]), history_s=2 * 3600)
    phone.unequal_every = 0
    phone.play()
    first = []
    started = time.monotonic()

    def send(line):
        if not first and line.startswith("sample ") and line != "sample end":
            first.append(time.monotonic())
    source = live.make_source(("phyphox", phone.url), send)
    try:
        source.start()
        deadline = started + 60
        while not first and time.monotonic() < deadline:
            time.sleep(0.005)
    finally:
        source.stop()
        phone.stop()
    return first[0] - started if first else float("inf")


# ------------------------------------------------------------------------------------------------
# The listener under hostile senders


def listen_only():
    """In a process of its own: a Sensor Logger listener on loopback; prints its URL, then on
    each line read answers its memory (VmRSS, kB) and counts, until 'quit'."""
    source = live.make_source(("listen", "127.0.0.1:0"), lambda line: None)
    source.start()
    print(source.listening[0], flush=True)
    for line in sys.stdin:
        if line.strip() == "quit":
            break
        stats = source.stats()
        print(json.dumps({"rss_kb": rss_kb(os.getpid()), "samples": stats["samples"],
                          "malformed": stats["malformed"], "refused": sum(stats["refused"].values()),
                          "evicted": stats["evicted"], "closed": sum(stats["closed_for_time"].values()),
                          "connections": stats["connections"], "remembered": stats["remembered"]}), flush=True)
    source.stop()


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def hostile(port, seconds):
    """In a process of its own: every kind of hostile sender at once, for seconds."""
    end = time.monotonic() + seconds
    address = ("127.0.0.1", port)

    def connect():
        s = socket.create_connection(address, timeout=5)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        return s

    def holder():
        held = []
        while time.monotonic() < end:
            try:
                held.append(connect())
            except OSError:
                time.sleep(0.05)
            if len(held) >= 200:
                held.pop(0).close()
            time.sleep(0.01)
        for s in held:
            s.close()

    def dribble():
        # Heads that never end: a byte every half second on ten connections.
        conns = []
        while time.monotonic() < end:
            while len(conns) < 10:
                try:
                    c = connect()
                    c.sendall(b"POST /data HTTP/1.1\r\nHost: x\r\n")
                    conns.append(c)
                except OSError:
                    break
            for c in list(conns):
                try:
                    c.sendall(b"X")
                except OSError:
                    conns.remove(c)
                    c.close()
            time.sleep(0.5)

    def poster(make, period):
        while time.monotonic() < end:
            try:
                c = connect()
                c.sendall(make())
                c.settimeout(15)
                c.recv(4096)
                c.close()
            except OSError:
                pass
            time.sleep(period)

    def post(body, length=None, extra=b""):
        return (b"POST /data HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n%s\r\n" % (len(body) if length is None else length, extra)) + body

    def message(session, t=b"1700000000000000000"):
        return (b'{"messageId":1,"sessionId":"%s","deviceId":"d","payload":[{"name":"totalacceleration",'
                b'"time":%s,"values":{"x":0.1,"y":0.2,"z":9.8}}]}' % (session, t))
    counter = [0]

    def fresh_id():
        counter[0] += 1
        return b"%08d" % counter[0] + b"x" * 120
    kinds = [
        (holder, ()),
        (dribble, ()),
        (poster, (lambda: post(b'{"messageId":', length=1000000), 0.05)),        # a body that never comes
        (poster, (lambda: post(message(b"s" * 900000)), 0.2)),                   # 900 kB session ids
        (poster, (lambda: post(message(fresh_id())), 0.005)),                    # ids to fill the memory
        (poster, (lambda: post(message(b"s", b"1" + b"0" * 400)), 0.05)),         # a 400-digit time
        (poster, (lambda: b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc" * 50 + b"\r\n\r\n", 0.05)),  # not HTTP
        (poster, (lambda: b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n", 0.05)),   # a line too long
    ]
    threads = [threading.Thread(target=f, args=a, daemon=True) for f, a in kinds]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 30)


def listener_under_attack(seconds):
    """The listener's memory at the start, after a minute and at the end of seconds of hostile
    senders, and the phone's POST latency (ms) meanwhile, a POST every 0.2 s."""
    listener = subprocess.Popen([PYTHON, os.path.abspath(__file__), "_listen"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
    attacker = None
    try:
        url = listener.stdout.readline().strip()

        def ask():
            listener.stdin.write("stats\n")
            listener.stdin.flush()
            return json.loads(listener.stdout.readline())
        phone = FakeSensorLogger(url, turning(seconds + 30, unique=False))
        pace = Pacer(0.2)
        for _ in range(25):             # five seconds of the phone alone
            phone.send(phone.message())
            pace.next()
        start = ask()
        port = int(url.rsplit(":", 1)[1].split("/")[0])
        attacker = subprocess.Popen([PYTHON, os.path.abspath(__file__), "_hostile", str(port), str(seconds)])
        latencies, failures, minute = [], 0, None
        begun = time.monotonic()
        pace = Pacer(0.2)
        while time.monotonic() - begun < seconds:
            message = phone.message()
            t0 = time.monotonic()
            try:
                status, _ = phone.send(message)
            except OSError:
                status = None
            latencies.append((time.monotonic() - t0) * 1000)
            if status != 200:
                failures += 1
            if minute is None and time.monotonic() - begun >= 60:
                minute = ask()
            pace.next()
        end = ask()
        phone.close()
    finally:
        if attacker is not None:
            try:
                attacker.wait(60)
            except subprocess.TimeoutExpired:
                attacker.kill()
                attacker.wait()
        try:
            listener.communicate("quit\n", timeout=30)
        except (subprocess.TimeoutExpired, OSError, ValueError):
            listener.kill()
            listener.wait()
    return {"start": start, "minute": minute, "end": end, "latencies": latencies, "failures": failures}


def latencies_of(build, prefix, kind, seconds, tools=None):
    """latencies(), with the feed of tools (another revision's) in a process of its own."""
    if not tools:
        return latencies(build, prefix, kind, seconds)
    r = subprocess.run([PYTHON, os.path.abspath(__file__), "_latency", build, prefix, kind, str(seconds)],
                       env=dict(os.environ, VANTRELIX_BENCH_TOOLS=tools, PYTHONPATH=tools),
                       capture_output=True, text=True, timeout=seconds + 120)
    if r.returncode != 0:
        raise SystemExit("live_bench: the latency with %s failed:\n%s" % (tools, r.stderr))
    return json.loads(r.stdout.strip().splitlines()[-1])


def tools_of(revision, folder):
    """The tools of a git revision, unpacked in folder."""
    out = os.path.join(folder, "before")
    os.makedirs(out)
    archive = subprocess.run(["git", "-C", ROOT, "archive", revision, "tools"], capture_output=True)
    if archive.returncode != 0:
        raise SystemExit("live_bench: --before %s: %s" % (revision, archive.stderr.decode(errors="replace")))
    subprocess.run(["tar", "-x", "-C", out], input=archive.stdout, check=True)
    return os.path.join(out, "tools")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "_latency":
        print(json.dumps(latencies(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]))))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "_poll":
        return poll_only(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    if len(sys.argv) > 1 and sys.argv[1] == "_listen":
        return listen_only()
    if len(sys.argv) > 1 and sys.argv[1] == "_hostile":
        return hostile(int(sys.argv[2]), float(sys.argv[3]))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--parts", default=",".join(PARTS),
                        help="which figures, of %s (default: all)" % ", ".join(PARTS))
    parser.add_argument("--kinds", default=",".join(KIND_NAMES),
                        help="the latency and CPU figures of which feeds, of %s (default: all)" % ", ".join(KIND_NAMES))
    parser.add_argument("--before", metavar="REV",
                        help="the same feeds measured also with the tools of git revision REV, in each run")
    args = parser.parse_args()
    for k in args.kinds.split(","):
        if k not in KIND_NAMES:
            parser.error("--kinds: no kind '%s' (%s)" % (k, ", ".join(KIND_NAMES)))
    kinds = [KIND_NAMES[k] for k in args.kinds.split(",")]
    parts = [p for p in args.parts.split(",") if p]
    for p in parts:
        if p not in PARTS:
            parser.error("--parts: no part '%s' (%s)" % (p, ", ".join(PARTS)))
    if args.seconds > 12:
        parser.error("--seconds: at most 12 (the fake phone's samples tell apart 18 s at 200 a second)")
    build = os.path.abspath(args.build)
    prefix = os.environ.get("VANTRELIX_BENCH_PREFIX", os.path.join(build, "wine", "bench"))
    if ("latency" in parts or "cpu" in parts) and not os.path.exists(os.path.join(prefix, "system.reg")):
        raise SystemExit("live_bench: no prefix at %s (./vantrelix bench makes it)" % prefix)

    folder = tempfile.mkdtemp(prefix="vt-live-bench-")
    # Each figure's feed: (its row's name, the kind, the tools measured: None for the tree's own).
    before = tools_of(args.before, folder) if args.before else None
    feeds = [(kind, kind, None) for kind in kinds]
    if before:
        feeds = [f for kind in kinds for f in ((kind, kind, None), ("%s (before: %s)" % (kind, args.before), kind, before))]
    lat = {name: [] for name, _k, _t in feeds}
    base, cpu = [], {name: [] for name, _k, _t in feeds}
    clients = {"PhoneHTTP": [], "http.client": []}
    old = []
    try:
        for _ in range(args.runs):
            if "latency" in parts:
                for kind, what, tools in feeds:
                    values = latencies_of(build, prefix, what, args.seconds, tools)
                    lat[kind].append((statistics.median(values), percentile(values, 95), len(values)))
                    print("live_bench: %s latency p50 %.1f ms, p95 %.1f ms over %d samples shown" % (
                        kind, lat[kind][-1][0], lat[kind][-1][1], len(values)), file=sys.stderr)
            if "cpu" in parts:
                base.append(watch_cpu(build, prefix, args.seconds, folder))
                for kind, what, tools in feeds:
                    cpu[kind].append(watch_cpu(build, prefix, args.seconds, folder, what, tools))
                print("live_bench: still %s; %s" % (base[-1], "; ".join(
                    "%s %s" % (k, v[-1]) for k, v in cpu.items())), file=sys.stderr)
            if "client" in parts:
                got = client_cpu(args.seconds)
                for name in clients:
                    clients[name].append(got[name]["cpu_percent"])
                print("live_bench: the phyphox feed alone: %s" % got, file=sys.stderr)
            if "old" in parts:
                old.append(first_sample_old())
                print("live_bench: first sample of an experiment two hours old after %.2f s" % old[-1],
                      file=sys.stderr)
        attack = listener_under_attack(HOSTILE_S) if "listener" in parts else None
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    def added(runs, name):
        return [r.get(name, 0.0) - b.get(name, 0.0) for r, b in zip(runs, base)]

    def met(value, goal):
        return "yes" if value <= goal else "**no**"

    rows = []
    if "latency" in parts:
        for kind, what, _tools in feeds:
            p50_goal, p95_goal = GOALS[what]
            p50 = [r[0] for r in lat[kind]]
            p95 = [r[1] for r in lat[kind]]
            rows.append(("%s: phone to rows, p50 (ms)" % kind, cell(p50),
                         "≤ %d" % p50_goal if p50_goal else "—",
                         met(statistics.median(p50), p50_goal) if p50_goal else "—"))
            rows.append(("%s: phone to rows, p95 (ms)" % kind, cell(p95), "≤ %d" % p95_goal,
                         met(statistics.median(p95), p95_goal)))
    totals = {}
    if "cpu" in parts:
        for kind in cpu:
            parts_cpu = [added(cpu[kind], name) for name in ("watch", "service", "wine server")]
            total = [sum(v) for v in zip(*parts_cpu)]
            totals[kind] = total
            rows.append(("%s: the feed's CPU, watch's process + service + wine server (%% of a core)" % kind,
                         "%s = %s + %s + %s" % (cell(total), cell(parts_cpu[0]), cell(parts_cpu[1]),
                                                cell(parts_cpu[2])),
                         "≤ %g %%" % CPU_GOAL, met(statistics.median(total), CPU_GOAL)))
    if "client" in parts:
        mine, std = clients["PhoneHTTP"], clients["http.client"]
        rows.append(("phyphox: the feed's own process polling, http.client (the feed's; % of a core)",
                     cell(std), "—", "—"))
        rows.append(("phyphox: the feed's own process polling, PhoneHTTP (% of a core)", cell(mine), "—", "—"))
        if totals.get("phyphox"):
            rows.append(("phyphox: the whole feed on http.client (the CPU row above; % of a core)",
                         cell(totals["phyphox"]), "≤ %g %%" % CLIENT_CPU_GOAL,
                         met(statistics.median(totals["phyphox"]), CLIENT_CPU_GOAL)))
            whole = [t - (b - a) for t, a, b in zip(totals["phyphox"], mine, std)]
            rows.append(("phyphox: the whole feed were it on PhoneHTTP (the process's difference taken off; "
                         "% of a core)", cell(whole), "—", "—"))
    if "old" in parts:
        rows.append(("phyphox: first sample, the experiment two hours old (s)", cell(old),
                     "≤ %g" % FIRST_SAMPLE_GOAL_S, met(statistics.median(old), FIRST_SAMPLE_GOAL_S)))
    if attack is not None:
        mb = lambda k: attack[k]["rss_kb"] / 1024.0 if attack[k] else float("nan")
        lat_ms = attack["latencies"]
        rows.append(("Sensor Logger: the listener's memory, before / after 1 min / after %d min of hostile "
                     "senders (MB)" % (HOSTILE_S // 60), "%.1f / %.1f / %.1f" % (mb("start"), mb("minute"), mb("end")),
                     "flat", met(mb("end") - mb("minute"), 5.0)))
        rows.append(("Sensor Logger: the phone's POST meanwhile, p50 / p95 (ms), failed",
                     "%.1f / %.1f, %d of %d" % (statistics.median(lat_ms), percentile(lat_ms, 95),
                                                attack["failures"], len(lat_ms)),
                     "0 failed", met(attack["failures"], 0)))
        print("live_bench: the listener at the end: %s" % attack["end"], file=sys.stderr)
    print("Live feed: %d runs; a fake phone on loopback at 200 samples a second (SensorServer: 100 events a second); latency over %g s, "
          "the probe reading every %d ms (so up to %d ms of each figure is the probe's); CPU over %g s, "
          "%d s after the start, against the same watch with the handset moved by a command every 100 ms; "
          "the listener under %d s of hostile senders. "
          "Each cell: median (min–max)." % (args.runs, args.seconds, PROBE_MS, PROBE_MS, args.seconds, SETTLE_S,
                                           HOSTILE_S))
    print()
    print_table(rows)


if __name__ == "__main__":
    main()
