#!/usr/bin/env python3
"""The work of ./vantrelix panel: the viewer with the simulated handset on a virtual display, and
a page in the browser that shows the real window's pixels and its rows, turns a 3D handset with
the mouse, charts the readings, plays a dropped recording and answers the viewer's boxes.

The server is aiohttp (HTTP and the WebSocket on one port, app.py) behind its guard (guard.py);
it binds 127.0.0.1 unless told otherwise. The page's requests are checked by verbs.py and drive
the controller (control.py); pictures.py reads the window's pixels.
"""

import asyncio
import sys

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
from .app import serve  # noqa: E402


def run(args):
    """./vantrelix panel, its command line parsed and checked (vantrelix/commands/panel.py): args
    has bin, prefix, logs, recordings, uploads, port (an int), bind, xvfb_base, trace, scenario,
    phyphox, listen, save, the trace options (trace_units, ...), trace_words (their words for the
    service) and phone (("phyphox", URL), ("listen", "[ADDR:]PORT") or None)."""
    return asyncio.run(serve(args))


if __name__ == "__main__":
    from ..cli import main
    sys.exit(main(["panel"] + sys.argv[1:]))
