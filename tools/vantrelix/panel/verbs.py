"""The page's requests ({"do": VERB, ...} on the WebSocket), each checked before it drives the
controller."""

from ..controller import POSES

TOUCH_AREAS = ("left", "right", "wheel", "centre")
TRACE_UNITS = ("g", "mg", "m/s2")
TIME_UNITS = ("s", "ms")
LINE_LIMIT = 1000           # a typed command's length; the service takes longer lines, a page needs none


def trace_options(options):
    """The trace command's options from the page's choices, each checked; raises ValueError."""
    out = []
    options = options or {}
    if not isinstance(options, dict):
        raise ValueError("the options are not a set of choices")

    def number(name, low, high):
        value = options.get(name)
        if value in (None, ""):
            return None
        try:
            value = float(value)
        except (TypeError, ValueError):
            raise ValueError("%s is not a number" % name)
        if not (low <= value <= high):
            raise ValueError("%s is out of range (%g to %g)" % (name, low, high))
        return value

    speed = number("speed", 0.01, 1000)
    start = number("from", 0, 1e7)
    stop = number("to", 0, 1e7)
    if speed is not None and speed != 1:
        out += ["--speed", "%g" % speed]
    if start:
        out += ["--from", "%g" % start]
    if stop is not None:
        if stop <= (start or 0):
            raise ValueError("to must come after from")
        out += ["--to", "%g" % stop]
    if options.get("loop"):
        out.append("--loop")
    if options.get("units") not in (None, ""):
        if options["units"] not in TRACE_UNITS:
            raise ValueError("units must be one of %s" % ", ".join(TRACE_UNITS))
        out += ["--units", options["units"]]
    if options.get("time_units") not in (None, ""):
        if options["time_units"] not in TIME_UNITS:
            raise ValueError("time units must be one of %s" % ", ".join(TIME_UNITS))
        out += ["--time-units", options["time_units"]]
    if options.get("gravity"):
        out.append("--gravity")
    return out, {"speed": speed or 1.0, "loop": bool(options.get("loop"))}


def do(panel, msg, uploads):
    """One of the page's requests to the controller panel; uploads: upload id -> {path, name,
    kind}. Returns an error text for a malformed one."""
    what = msg.get("do")
    if panel.quitting and what not in ("answer", "quit"):
        return "the panel is stopping"
    if what == "pose":
        name = msg.get("name")
        if name not in POSES:
            return "no such pose"
        panel.pose_named(name)
    elif what == "gravity":
        g = msg.get("g")
        if (not isinstance(g, list) or len(g) != 3
                or not all(isinstance(c, (int, float)) and abs(c) <= 32767 for c in g)):
            return "gravity takes three numbers"
        panel.want_gravity(g)
    elif what == "tilt":
        axis = msg.get("axis")
        deg = msg.get("deg")
        if axis not in ([1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0]) or deg not in (1, 10):
            return "tilt takes an edge and 1 or 10 degrees"
        panel.tilt(axis, deg)
    elif what == "turn":
        deg = msg.get("deg")
        if deg not in (-5, -1, 1, 5):
            return "turn takes -5, -1, 1 or 5 degrees"
        panel.turn(deg)
    elif what == "gesture":
        way = msg.get("way")
        if way not in ("cw", "ccw"):
            return "the wheel turns cw or ccw"
        panel.wheel(way)
    elif what == "touch":
        area = msg.get("area")
        if area not in TOUCH_AREAS:
            return "no such touch area"
        panel.touch(area)
    elif what == "shake":
        panel.shake()
    elif what == "demo":
        on = msg.get("on")
        panel.set_demo(None if on is None else bool(on))
    elif what == "command":
        line = msg.get("line")
        if not isinstance(line, str) or not line.strip():
            return "an empty command"
        line = line.strip()
        if len(line) > LINE_LIMIT or any(c < " " and c != "\t" or c == "\x7f" for c in line):
            return "a command is one line of text of at most %d characters" % LINE_LIMIT
        panel.typed(line)
    elif what == "answer":
        panel.ok()
    elif what == "record":
        panel.record()
    elif what == "play":
        upload_id = msg.get("upload")
        upload = uploads.get(upload_id) if isinstance(upload_id, str) else None
        if upload is None:
            return "no such upload"
        try:
            words, timing = trace_options(msg.get("options"))
        except ValueError as e:
            return "trace options: %s" % e
        panel.play_file(upload["path"], upload["name"], upload["kind"], words, timing)
    elif what == "stop":
        panel.stop_playing()
    elif what == "service":
        panel.restart_service()
    elif what == "quit":
        panel.request_quit()
    else:
        return "unknown request"
    return None
