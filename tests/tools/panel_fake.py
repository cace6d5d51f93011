"""A fake of the panel's controller for its server's tests (no wine, no browser): what the server
asks of control.Panel, with the actions it is asked to do kept in .calls. It publishes a state
every few ms and a picture every 50 ms from a thread of its own, about as the real one does under
the demo (a state of some kB, a picture of some ten kB), so that a page that stops reading fills
its connection within seconds.

The typed command is encoded as the session encodes a line for the service, so a line no UTF-8
can carry fails here as it does there."""

import asyncio
import os
import threading
import time

ACTIONS = ("pose_named", "want_gravity", "tilt", "turn", "wheel", "touch", "shake", "set_demo", "ok",
           "record", "play_file", "stop_playing", "restart_service")
STATE_EVERY_S = 0.005
PICTURE_EVERY_S = 0.05


class FakePanel:
    """closes: whether a first quit ends it (a viewer that closes), or only a second (forced)."""

    def __init__(self, args=None, closes=True, state_pad=4000, picture_size=30000):
        self.args = args
        self.closes = closes
        self.front = None
        self.loop = None
        self.frame_event = None
        self.quitting = False
        self.forced = False
        self.done = None
        self.files = {}
        self.calls = []
        self.messages = []
        self.published = 0
        self.pad = "x" * state_pad
        self.picture = os.urandom(picture_size)

    def prepare(self):
        self.loop = asyncio.get_running_loop()
        self.frame_event = asyncio.Event()
        self.ended = asyncio.Event()

    def state(self):
        return {"type": "state", "n": self.published, "quitting": self.quitting, "pad": self.pad}

    def message(self, text, error=False):
        self.messages.append(text)

    def wake(self):
        self.frame_event.set()

    def typed(self, line):
        line.encode("utf-8")
        self.calls.append(("typed", line))

    def request_quit(self):
        if self.quitting:
            self.forced = True
        self.quitting = True
        if self.closes or self.forced:
            self.done = "quit"
            self.ended.set()

    async def run(self):
        if self.loop is None:
            self.prepare()
        stop = threading.Event()
        pictures = threading.Thread(target=self._pictures, args=(stop,), daemon=True)
        pictures.start()
        try:
            while self.done is None:
                self.published += 1
                self.front.publish(self.state())
                try:
                    await asyncio.wait_for(self.ended.wait(), STATE_EVERY_S)
                except asyncio.TimeoutError:
                    pass
        finally:
            stop.set()
            self.front.stopping()
        print("vantrelix: stopped", flush=True)
        return 0

    def _pictures(self, stop):
        seq = 0
        while not stop.wait(PICTURE_EVERY_S):
            seq += 1
            self.front.on_picture(seq, self.picture, time.monotonic())


def _action(name):
    def act(self, *args):
        self.calls.append((name,) + args)
    act.__name__ = name
    return act


for _name in ACTIONS:
    setattr(FakePanel, _name, _action(_name))
