"""What every part of a session uses: its errors, and how paths, long texts and waits are put."""

import os
import time


class SessionError(Exception):
    pass


class PrefixBusy(SessionError):
    """Another session holds the wine prefix; nothing of it was touched."""


def shown_path(path):
    """A path as the user would type it from here: relative below the current folder."""
    rel = os.path.relpath(path)
    return path if rel.startswith("..") else rel


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            out.append({"n": "\n", "r": "\r", "t": "\t", "\\": "\\"}.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)



def cut(text, limit=200):
    """text, or its first limit characters and how long it was."""
    return text if len(text) <= limit else "%s... (%d characters)" % (text[:limit], len(text))


def wait_on(changed, condition, timeout):
    """Waits, holding the Condition changed, until condition() holds (True) or timeout seconds
    pass (False); whoever changes what condition reads notifies changed."""
    deadline = time.monotonic() + timeout
    with changed:
        while not condition():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            changed.wait(min(left, 0.5))
        return True
