#!/usr/bin/env python3
"""The work of ./vantrelix panel: the viewer with the simulated handset on a virtual display, and
a page in the browser that shows the real window's pixels and its rows, turns a 3D handset with
the mouse, charts the readings, plays a dropped recording and answers the viewer's boxes.

usage: panel.py --bin DIR --prefix DIR --logs DIR --recordings DIR --uploads DIR
                [--port N] [--bind ADDR] [--xvfb-base N]
                [--trace FILE | --scenario FILE | --phyphox URL | --listen [ADDR:]PORT] [--save F.csv]

The server is aiohttp (HTTP and the WebSocket on one port, app.py) behind its guard (guard.py);
it binds 127.0.0.1 unless told otherwise. The page's requests are checked by verbs.py and drive
the controller (control.py); pictures.py reads the window's pixels.
"""

import argparse
import asyncio
import sys

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
from .app import serve  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description="the Vantrelix panel in a browser")
    parser.add_argument("--bin", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--logs", required=True)
    parser.add_argument("--recordings", required=True)
    parser.add_argument("--uploads", required=True)
    parser.add_argument("--port", type=int, default=8040)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--xvfb-base", type=int, default=90)
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--trace")
    group.add_argument("--scenario")
    group.add_argument("--phyphox")
    group.add_argument("--listen")
    parser.add_argument("--save")
    args = parser.parse_args(argv)
    return asyncio.run(serve(args))


if __name__ == "__main__":
    sys.exit(main())
