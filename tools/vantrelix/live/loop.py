"""An event loop on a thread of its own, for a source written with asyncio (a listener on aiohttp,
a WebSocket client): the source starts and stops directly, whatever thread or loop its caller has.

    self.loop = OwnLoop("sensor-logger")
    self.loop.start(self._start())     # runs the coroutine on the loop; its LiveError raised here
    ...
    self.loop.stop(self._stop())       # runs the coroutine, then ends the loop and its thread
"""

import asyncio
import threading

from .sink import LiveError

START_TIMEOUT_S = 15.0


class OwnLoop:
    def __init__(self, name):
        self.name = name
        self.loop = None
        self.thread = None

    def start(self, starting, timeout=START_TIMEOUT_S):
        """Runs the coroutine starting on a new loop of a new thread, which runs on after it;
        LiveError (the coroutine's own, or one saying what else went wrong) if it fails, the
        loop then ended."""
        started = threading.Event()
        error = []

        def run():
            loop = asyncio.new_event_loop()
            self.loop = loop
            try:
                loop.run_until_complete(starting)
            except LiveError as e:
                error.append(e)
            except Exception as e:  # a start that failed otherwise is the same for the user
                error.append(LiveError("the live feed could not start: %s" % (e or type(e).__name__)))
            started.set()
            if not error:
                loop.run_forever()
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()
        self.thread = threading.Thread(target=run, name=self.name, daemon=True)
        self.thread.start()
        if not started.wait(timeout):
            raise LiveError("the live feed did not start within %d s" % timeout)
        if error:
            self.thread.join(5)
            raise error[0]

    def running(self):
        return self.loop is not None and self.thread is not None and self.thread.is_alive()

    def stop(self, stopping=None, timeout=10):
        """Runs the coroutine stopping (if any) on the loop, then ends the loop and joins its thread."""
        if not self.running():
            if stopping is not None:
                stopping.close()
            return
        if stopping is not None:
            future = asyncio.run_coroutine_threadsafe(stopping, self.loop)
            try:
                future.result(timeout)
            except Exception:
                pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout)
