"""The viewer's window as pictures: a PNG for each change of its pixels on the virtual display,
read on a thread of its own and handed to whoever shows them. It needs only an X display and a
window id, so it can be tried on any X server (Xvfb) without the viewer."""

import io
import select
import threading
import time

PICTURES_PER_S = 10
# The viewer redraws its rows one after the other: a picture is taken once the window has had no
# change for SETTLE_S (but no later than SETTLE_LIMIT_S after the first), so that one poll's
# rows go in one picture, not half in this one and the rest a period later.
SETTLE_S = 0.008
SETTLE_LIMIT_S = 0.03
# The period is kept between the changes pictured, not between the pictures: the viewer's 100 ms
# poll comes a little early or late, and a period kept from the picture, which comes a few ms
# after its change, would fall behind a little more with every poll until a picture lagged its
# change by a whole period. So a poll PERIOD_SLACK_S early still gets its own picture, and a
# change between two polls (an event row) waits up to HOLD_S past the next poll's time and goes
# in that poll's picture: one picture a poll.
PERIOD_SLACK_S = 0.005
HOLD_S = 0.02


class Pictures(threading.Thread):
    """Reads the viewer's X window from the virtual display: a picture for each change of its
    pixels, at most PICTURES_PER_S a second, none while it stands still. The X server tells of
    each change (the DAMAGE extension), so a still window costs nothing; without the extension
    the window is read PICTURES_PER_S times a second and only a change is passed on."""

    def __init__(self, display_name, deliver):
        super().__init__(daemon=True)
        self.display_name = display_name
        self.deliver = deliver          # called (seq, png bytes, time of the change) on this thread
        self.xid = 0
        self.wanted = threading.Event()  # a new window to follow, or the end
        self.stopping = False
        self.seq = 0
        self.error = None
        self.captures = 0

    def follow(self, xid):
        if xid != self.xid:
            self.xid = xid
            self.wanted.set()

    def stop(self):
        self.stopping = True
        self.wanted.set()

    def run(self):
        try:
            self._run()
        except Exception as e:    # the display went away with the session, or a bad window
            if not self.stopping:
                self.error = "%s: %s" % (type(e).__name__, e)

    def _run(self):
        from Xlib import X, display, error
        from Xlib.ext import damage
        from PIL import Image

        d = display.Display(self.display_name)
        has_damage = d.has_extension("DAMAGE")
        if has_damage:
            d.damage_query_version()
        period = 1.0 / PICTURES_PER_S
        xid, window, dmg = 0, None, None
        dirty_since = last_damage = None
        last_capture = 0.0
        anchor = -1.0               # the newest change the last picture holds
        last_pixels = None

        def due_time():
            allowed = anchor + period - PERIOD_SLACK_S
            if dirty_since >= allowed:
                return max(min(last_damage + SETTLE_S, dirty_since + SETTLE_LIMIT_S), last_capture + period / 2)
            # A change between two polls waits for the next poll, due about a period after the
            # last, and goes in its picture.
            if last_damage >= allowed:
                return max(last_damage + SETTLE_S, last_capture + period / 2)
            return anchor + period + HOLD_S

        while not self.stopping:
            if self.xid != xid:
                if dmg is not None:
                    try:
                        d.damage_destroy(dmg)
                    except error.XError:
                        pass
                    dmg = None
                xid, last_pixels = self.xid, None
                window = d.create_resource_object("window", xid) if xid else None
                if window is not None and has_damage:
                    dmg = window.damage_create(damage.DamageReportRawRectangles)
                d.sync()
                dirty_since = last_damage = time.monotonic() - SETTLE_S if window is not None else None
            self.wanted.clear()
            now = time.monotonic()
            if not has_damage and window is not None and dirty_since is None:
                dirty_since = last_damage = last_capture + period - SETTLE_S
                anchor = -1.0
            timeout = max(0.0, due_time() - now) if dirty_since is not None else 1.0
            readable, _, _ = select.select([d.fileno()], [], [], timeout)
            if readable or d.pending_events():
                while d.pending_events():
                    event = d.next_event()
                    if has_damage and event.type == d.extension_event.DamageNotify:
                        last_damage = time.monotonic()
                        if dirty_since is None:
                            dirty_since = last_damage
            if self.wanted.is_set() or window is None or dirty_since is None:
                continue
            if time.monotonic() < due_time():
                continue
            if dmg is not None:
                # What is drawn from here on is news again.
                d.damage_subtract(dmg, X.NONE, X.NONE)
            changed_at, dirty_since = dirty_since, None
            last_capture = time.monotonic()
            anchor = last_damage
            try:
                geometry = window.get_geometry()
                image = window.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF)
            except (error.BadDrawable, error.BadWindow, error.BadMatch):
                # Gone or not mapped (a closing viewer): the next window, if any, comes by follow.
                window = None
                continue
            self.captures += 1
            pixels = (geometry.width, geometry.height, image.data)
            if pixels == last_pixels:
                continue
            last_pixels = pixels
            picture = Image.frombytes("RGB", (geometry.width, geometry.height), image.data, "raw", "BGRX")
            out = io.BytesIO()
            picture.save(out, "PNG", compress_level=1)
            self.seq += 1
            self.deliver(self.seq, out.getvalue(), changed_at)
