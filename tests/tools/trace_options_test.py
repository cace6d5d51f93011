"""The one table of the trace options (vantrelix/trace_options.py) as the page uses it: the
page's choices become the service's words, checked as the command line checks them (the same
messages), with the play's speed and loop; what the command line gives is the same words.

usage: trace_options_test.py
"""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_harness import ROOT, check, main  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tools"))
from vantrelix import cli, trace_options  # noqa: E402

# The page's choices, and the words and timing, or the refusal's words.
PAGE = [
    ({}, [], 1.0, False),
    ({"speed": "2"}, ["--speed", "2"], 2.0, False),
    ({"speed": 1, "from": 0}, [], 1.0, False),
    ({"speed": "", "from": "1.50", "to": "4"}, ["--from", "1.5", "--to", "4"], 1.0, False),
    ({"loop": True, "units": "mg", "time_units": "ms", "gravity": True},
     ["--units", "mg", "--time-units", "ms", "--gravity", "--loop"], 1.0, True),
    ({"units": "m/s2", "speed": 0.5}, ["--units", "m/s2", "--speed", "0.5"], 0.5, False),
    ({"speed": "fast"}, "--speed takes a number (got 'fast')", None, None),
    ({"speed": "5000"}, "--speed takes a factor from 0.01 to 1000 (got '5000')", None, None),
    ({"speed": True}, "--speed takes a number", None, None),
    ({"units": "kg"}, "--units takes g, mg or m/s2 (got 'kg')", None, None),
    ({"time_units": "h"}, "--time-units takes s or ms (got 'h')", None, None),
    ({"from": "-1"}, "--from takes a number of seconds, 0 or more (got '-1')", None, None),
    ({"to": "nan"}, "--to takes a number (got 'nan')", None, None),
    ({"from": "3", "to": "2"}, "--to must come after --from", None, None),
    ("speed=2", "the options are not a set of choices", None, None),
]


def test():
    for choices, words, speed, loop in PAGE:
        try:
            got = trace_options.from_page(choices)
        except ValueError as e:
            got = str(e)
        if isinstance(words, str):
            check(isinstance(got, str) and got.startswith(words), "the page's %r gave %r, not '%s'" % (
                choices, got, words))
            continue
        check(got == (words, {"speed": speed, "loop": loop}), "the page's %r gave %r" % (choices, got))
        # The command line's same options give the same words.
        args = cli.parse(["watch", "--trace", os.path.join(ROOT, "docs", "turned-by-hand.csv")] + words)
        check(args.trace_words == words, "the command line's %s gave %s" % (words, args.trace_words))
    # The page's controls: every option of the table, by its page name.
    names = [c["name"] for c in trace_options.for_page()]
    check(names == ["units", "time_units", "gravity", "speed", "from", "to", "loop"], "the page's names: %s" % names)
    print("ok: %d sets of the page's choices" % len(PAGE))


if __name__ == "__main__":
    main({"trace-options": test})
