"""A recording of what drives the handset: a scenario of the lines the service took, with the
time between, and beside it FILE.watch.csv of every frame the probe read, on the probe's clock."""

import collections
import csv
import os
import time

from ..session import CSV_HEADER, csv_row


def fresh_path(folder, name, extension):
    """A file of folder named after name and the time, with a count when that is taken."""
    stem = os.path.join(folder, time.strftime(name + "-%Y%m%d-%H%M%S"))
    path, n = stem + extension, 1
    while os.path.exists(path):
        n += 1
        path = "%s-%d%s" % (stem, n, extension)
    return path


class Recorder:
    """Writes what drives the handset, with the time between, as a scenario file. A line goes
    in once the service has taken it, so the file plays back without errors; it is written
    as it comes, so a run that ends suddenly keeps what was recorded. Beside it, FILE.watch.csv:
    every frame the probe read of the window meanwhile, on the probe's clock (as ./vantrelix
    watch --csv writes it, for plot)."""

    def __init__(self, path, header, clock=time.monotonic):
        self.path = path
        self.log_path = path[:-len(".scenario")] + ".watch.csv" if path.endswith(".scenario") else path + ".watch.csv"
        self.clock = clock
        self.file = open(path, "w", encoding="utf-8")
        try:
            self.log = open(self.log_path, "w", encoding="utf-8", newline="")
        except OSError:
            self.file.close()
            raise
        self.csv = csv.writer(self.log, lineterminator="\n")
        self.csv.writerow(CSV_HEADER)
        self.frames = collections.deque()   # frames the probe read, not yet in the log
        self.t0 = None               # the probe's clock (ms) at the recording's start
        self.started = clock()
        self.written_ms = 0          # time the file's waits add up to
        self.queue = collections.OrderedDict()   # number -> [line, time sent, answer or None]
        self.count = 0               # commands written
        for line in header:
            self.file.write(line + "\n")
        self.file.flush()

    def frame_read(self, frame):
        # On the probe reader's thread, with the session's lock held: only kept here.
        if frame.dialog is not None and frame.rows:
            self.frames.append(frame)

    def write_frames(self):
        wrote = False
        while self.frames:
            frame = self.frames.popleft()
            if self.t0 is None:
                self.t0 = frame.ms
            self.csv.writerow(csv_row(((frame.ms - self.t0) & 0xFFFFFFFF) / 1000.0, frame))
            wrote = True
        if wrote:
            self.log.flush()

    def sent(self, number, line):
        self.queue[number] = [line if isinstance(line, str) else line.decode("utf-8", "replace"), self.clock(), None]

    def answered(self, number, ok):
        """The service's answer to a line sent; the lines go in the file in the order sent."""
        entry = self.queue.get(number)
        if entry is None:
            return
        entry[2] = "ok" if ok else "error"
        while self.queue:
            number, (line, at, word) = next(iter(self.queue.items()))
            if word is None:
                break
            del self.queue[number]
            if word == "ok":
                self._wait_until(at)
                self.file.write(line + "\n")
                self.count += 1
        self.file.flush()

    def _wait_until(self, at):
        ms = int(round((at - self.started) * 1000)) - self.written_ms
        if ms > 0:
            self.file.write("wait %d\n" % ms)
            self.written_ms += ms

    def seconds(self):
        return self.clock() - self.started

    def finish(self, why=None):
        # Lines the service never answered are not known to have happened.
        self._wait_until(self.clock())
        self.file.write("# %s\n" % (why or "the recording ends here"))
        self.file.close()
        self.write_frames()
        self.log.close()


def recording_header(intro, lasting, reading, trace_playing, demo, pause):
    """A recording's first lines: intro, its comments, then the handset as it stood when it
    began (lasting: the faults and the event lag set; reading: the service's published one or
    None), as start lines, which a replay gives the service before the viewer starts, so that it
    shows only what this run showed. pause says how the demo motion is paused."""
    header = list(intro) + ["demo off", "fault clear"] + sorted(lasting.values()) + (
        [] if "event-lag" in lasting else ["event-lag 0"])
    if reading is not None:
        tx, ty, tz, ax, ay, orientation = reading
        # tilt sets the readings and the pose the next tilt key turns from; orient the
        # orientation the pose model goes on from; angle the angles as they stood.
        header += ["tilt %d %d %d" % (tx, ty, tz), "angle %d %d" % (ax, ay),
                   ("orient %d" % orientation) if 0 <= orientation <= 5 else "raw orient %d" % orientation]
    else:
        header.append("# (the handset's reading was not known yet)")
    if trace_playing:
        header.append("# a trace was playing; it is not part of this recording")
    if demo:
        header += ["# The demo motion was running: it goes on from where the playing service has it",
                   "# in its round, not from where it was here; %s for an exact replay." % pause,
                   "demo on"]
    # The comments stay as they are.
    return [line if line.startswith("#") else "start " + line for line in header]


def lasting_state(lasting, line):
    """Keeps in lasting the faults and the event lag a taken line set, for a recording to begin
    with."""
    words = (line or "").split("#", 1)[0].split()
    if len(words) >= 2 and words[0] == "fault":
        if words[1] == "clear":
            for name in [n for n in lasting if n.startswith("fault ") and (len(words) == 2 or n == "fault " + words[2])]:
                del lasting[name]
        else:
            lasting["fault " + words[1]] = " ".join(words)
    elif len(words) == 2 and words[0] == "event-lag":
        lasting["event-lag"] = " ".join(words)
