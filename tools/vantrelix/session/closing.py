"""The viewer's close as its close box does it, answering the boxes its closing shows: the one
way the mirror, the panel, watch and a session's own end close the viewer."""

import time

# A box of the closing gives the close this long again from when it shows.
TIMEOUT_S = 10
# Boxes answered here (no one else there to) hold the close no longer than this in all: a box
# that stays up whatever its answers ends it too.
LIMIT_S = 30
# A box answered here is answered again if it is still up this long after, by the probe's clock.
ANSWER_AGAIN_MS = 1000


class Boxes:
    """The viewer's boxes as the probe shows them, answered where no one else will: each new one
    told once (on_box(hwnd, caption, text)), each answered at once and again ANSWER_AGAIN_MS
    later by the probe's clock while it stays up."""

    def __init__(self, session, on_box=None):
        self.session = session
        self.on_box = on_box
        self.seen = {}               # hwnd -> probe ms of its last answer here, or None

    def look(self, frame, answer=True):
        """The boxes of frame new since the last look, each told; with answer, each answered
        when it is due."""
        new = []
        for hwnd, caption, text in frame.boxes:
            if hwnd not in self.seen:
                self.seen[hwnd] = None
                new.append(hwnd)
                if self.on_box is not None:
                    self.on_box(hwnd, caption, text)
            last = self.seen[hwnd]
            if answer and (last is None or (frame.ms - last) & 0xFFFFFFFF >= ANSWER_AGAIN_MS):
                self.seen[hwnd] = frame.ms
                self.session.probe_command("answer")
        return new


class Closing:
    """One close of the viewer. step(frame) with each frame the probe reads, until it says
    "closed" (the viewer has ended) or "late" (it did not within its time). The close box is
    sent once the viewer's dialog is there (a viewer still starting gets it when it shows), or
    at once by close(). answers() says whether the boxes are answered here (True: no one else
    is there to); else a box up waits for whoever answers it, holding the close, as the viewer
    does. on_box(hwnd, caption, text, answered_here) is called once for each box. clock is the
    close's time in seconds (the probe's, in a test)."""

    TIMEOUT_S = TIMEOUT_S

    def __init__(self, session, answers=lambda: True, on_box=None, timeout=TIMEOUT_S, limit=LIMIT_S,
                 clock=time.monotonic, boxes=None):
        self.session = session
        self.answers = answers
        self.on_box = on_box
        self.timeout = timeout
        self.limit = limit
        self.clock = clock
        self.started = clock()
        self.deadline = self.started + timeout
        self.sent = False
        # The boxes seen before the close (a tool that answered them meanwhile) are no news.
        self.boxes = boxes or Boxes(session)
        self.here = True
        self.boxes.on_box = lambda hwnd, caption, text: on_box and on_box(hwnd, caption, text, self.here)

    def close(self):
        if not self.sent:
            self.sent = True
            self.session.close_viewer()

    def answered(self, hwnd):
        """A box answered by someone else: the close waits no longer for them."""
        self.boxes.seen.setdefault(hwnd, None)

    def late(self):
        return self.clock() > self.deadline

    def step(self, frame):
        session = self.session
        if not self.sent and frame.dialog is not None:
            self.close()
        if frame.exit_code is not None or not session.viewer_running():
            return "closed"
        now = self.clock()
        here = self.here = self.answers()
        if self.boxes.look(frame, answer=here):
            # A new box of the closing waits for its answer, as the viewer does; an answered
            # one that stays up gets no more time.
            self.deadline = min(now + self.timeout, self.started + self.limit) if here else now + self.timeout
        if frame.boxes and not here:
            self.deadline = now + self.timeout
        return "late" if now > self.deadline else None
