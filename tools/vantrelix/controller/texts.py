"""How the controller and the tools say things: a clock, a box's text, a feed's end."""


def clock(seconds):
    """12 s as 0:12, an hour and a bit as 1:02:03."""
    s = int(max(seconds, 0))
    return "%d:%02d:%02d" % (s // 3600, s // 60 % 60, s % 60) if s >= 3600 else "%d:%02d" % (s // 60, s % 60)


def trace_clock(trace_time):
    """" 0:12 / 1:00" for a trace 12 s into a minute's recording, as the service reports it."""
    if trace_time is None:
        return ""
    at, total = trace_time
    return " %s / %s" % (clock(at), "?" if total is None else clock(total))


def box_text(text):
    return text.replace("\r", "").replace("\n", " / ")


def live_stopped(last, feed):
    """What a feed says as it stops: its last state and how many samples it gave."""
    return "%s; stopped after %d samples" % (last, feed.source.feed.applied)
