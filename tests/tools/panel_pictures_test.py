"""The panel's pictures alone (tools/vantrelix/panel/pictures.py), on an Xvfb of the test's own with
a window it draws itself (no wine, no viewer): a window followed gives its picture, its size and
its pixels; each change of its pixels gives a new one; a window standing still gives none; a
window gone (destroyed) is no error; stop() ends the thread."""

import io
import os
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from tool_harness import Failure, check, main  # noqa: E402
from vantrelix.panel.pictures import Pictures  # noqa: E402

STEP_S = 20
WIDTH, HEIGHT = 120, 90


class Xvfb:
    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "320x240x24", "-nolisten", "tcp"],
                                        pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            self.stop()
            raise Failure("Xvfb gave no display")
        self.name = ":" + number

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


class Seen:
    """The pictures delivered: (seq, size, colour at the middle)."""

    def __init__(self):
        self.pictures = []
        self.changed = threading.Condition()

    def deliver(self, seq, png, changed_at):
        from PIL import Image
        image = Image.open(io.BytesIO(png)).convert("RGB")
        with self.changed:
            self.pictures.append((seq, image.size, image.getpixel((WIDTH // 2, HEIGHT // 2))))
            self.changed.notify_all()

    def wait(self, test, what):
        deadline = time.monotonic() + STEP_S
        with self.changed:
            while not test(self.pictures):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("%s; pictures: %s" % (what, self.pictures))
                self.changed.wait(left)


def case_pictures():
    from Xlib import X, display

    xvfb = Xvfb()
    pictures = None
    try:
        d = display.Display(xvfb.name)
        screen = d.screen()
        window = screen.root.create_window(10, 10, WIDTH, HEIGHT, 0, screen.root_depth, X.InputOutput,
                                           X.CopyFromParent, background_pixel=screen.black_pixel)
        window.map()
        colormap = screen.default_colormap

        def paint(rgb):
            pixel = colormap.alloc_color(*(c * 257 for c in rgb)).pixel
            gc = window.create_gc(foreground=pixel)
            window.fill_rectangle(gc, 0, 0, WIDTH, HEIGHT)
            gc.free()
            d.sync()
        paint((200, 30, 40))
        seen = Seen()
        pictures = Pictures(xvfb.name, seen.deliver)
        pictures.start()
        pictures.follow(window.id)
        seen.wait(lambda p: p and p[-1][1:] == ((WIDTH, HEIGHT), (200, 30, 40)), "no picture of the red window")
        for rgb in ((20, 180, 60), (10, 20, 230)):
            paint(rgb)
            seen.wait(lambda p: p[-1][2] == rgb, "no picture of the window painted %s" % (rgb,))
        # The same pixels painted again are no change to send.
        count = len(seen.pictures)
        paint((10, 20, 230))
        time.sleep(1.0)     # a span in which nothing may come; nothing is waited for
        check(len(seen.pictures) == count, "pictures came of a window that did not change: %s" % seen.pictures[count:])
        seqs = [s for s, _size, _c in seen.pictures]
        check(seqs == list(range(1, len(seqs) + 1)), "the pictures' numbers are %s" % seqs)
        # Its window gone: no error; stop ends the thread.
        window.destroy()
        d.sync()
        time.sleep(0.3)     # its damage and its end reach the pictures' thread; nothing is waited for
        pictures.stop()
        pictures.join(STEP_S)
        check(not pictures.is_alive(), "the pictures' thread did not end on stop()")
        check(pictures.error is None, "the pictures ended in an error: %s" % pictures.error)
        d.close()
    finally:
        if pictures is not None:
            pictures.stop()
        xvfb.stop()


if __name__ == "__main__":
    main({"pictures": case_pictures})
