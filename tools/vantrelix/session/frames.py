"""The probe's view of the viewer: a Frame for each look at its windows (parse_frames reads
them from the probe's output), and the watch log's rows of them (CSV_HEADER, csv_row)."""

from .common import unescape

# The value controls in the order the dialog shows them, with the labels the window has beside
# them (used only until the probe has read the real ones).
ROWS = [(1000, "AngleX"), (1001, "AngleY"), (1003, "TiltX"), (1004, "TiltY"), (1002, "TiltZ"),
        (1005, "Orient."), (1006, "Gesture"), (1007, "Touch")]
EVENT_ROWS = (1005, 1006, 1007)

NAV_GESTURE_AND_TOUCH = 0x30   # modes 4 and 5, as the viewer sets them once connected


class Frame:
    """What the probe saw at one moment."""

    def __init__(self):
        self.seq = 0
        self.ms = 0
        self.dialog = None          # hwnd of the viewer's dialog
        self.pid = 0
        self.xid = 0                # its X11 window
        self.visible = False
        self.caption = ""
        self.rows = []              # (id, label, text), top to bottom
        self.boxes = []             # (hwnd, caption, text)
        self.box_xids = {}          # box hwnd -> its X11 window, or 0
        self.exit_code = None       # set once the viewer's process has ended
        self.nav = None             # (open, modes, window) of the handset's navigation session
        self.reading = None         # (tiltX, tiltY, tiltZ, angleX, angleY, orientation value) the
                                    # service publishes, once one has run in the prefix

    def text(self, control_id):
        for cid, _label, text in self.rows:
            if cid == control_id:
                return text
        return None

    def ready(self):
        """The viewer is up and connected: its dialog shows and the handset has its window."""
        return (self.dialog is not None and self.visible and not self.boxes
                and self.nav is not None and self.nav[0]
                and self.nav[1] & NAV_GESTURE_AND_TOUCH == NAV_GESTURE_AND_TOUCH
                and all(t not in ("", "Static") for cid, _l, t in self.rows if cid not in EVENT_ROWS))

    def values(self):
        return (self.caption, tuple(self.rows), tuple(b[1:] for b in self.boxes))


def parse_frames(lines):
    """Yields a Frame for each frame..end block of the probe's output."""
    frame = None
    for line in lines:
        fields = line.rstrip("\r\n").split("\t")
        kind = fields[0]
        if kind == "frame":
            frame = Frame()
            frame.seq, frame.ms = int(fields[1]), int(fields[2])
        elif frame is None:
            continue
        elif kind == "dialog":
            frame.dialog = int(fields[1], 16)
            frame.pid = int(fields[2])
            frame.xid = int(fields[3], 16)
            frame.visible = fields[4] == "1"
        elif kind == "caption":
            frame.caption = unescape(fields[1])
        elif kind == "row":
            frame.rows.append((int(fields[1]), unescape(fields[2]), unescape(fields[3])))
        elif kind == "box":
            hwnd = int(fields[1], 16)
            frame.boxes.append((hwnd, unescape(fields[2]), unescape(fields[3])))
            frame.box_xids[hwnd] = int(fields[4], 16) if len(fields) > 4 else 0
        elif kind == "exited":
            frame.exit_code = int(fields[1])
        elif kind == "nav":
            frame.nav = (fields[1] == "1", int(fields[2], 16), int(fields[3], 16))
        elif kind == "reading":
            frame.reading = tuple(int(v) for v in fields[1:7])
        elif kind == "end":
            yield frame
            frame = None



# A watch log (./vantrelix watch --csv, and a recording's .watch.csv): the time in seconds, then
# the rows by the names the window gives them.
CSV_HEADER = ["time"] + [label for _cid, label in ROWS]


def csv_row(seconds, frame):
    texts = dict((cid, text) for cid, _label, text in frame.rows)
    return ["%.3f" % seconds] + [texts.get(cid, "") for cid, _l in ROWS]
