"""The panel's Host check for each way it can be bound (no wine, no browser): which names a
request may use to reach it. A name that is not this machine's own (a site that rebinds its
name to this machine) is refused however the panel is bound; with --bind 0.0.0.0 an address
typed as a number is taken; the port must be the panel's."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from vantrelix.panel.guard import Guard  # noqa: E402

PORT = 8040
CASES = [
    # bind, Host header, taken
    ("127.0.0.1", "127.0.0.1:8040", True),
    ("127.0.0.1", "localhost:8040", True),
    ("127.0.0.1", "LOCALHOST:8040", True),
    ("127.0.0.1", "[::1]:8040", True),
    ("127.0.0.1", "127.0.0.1:8041", False),
    ("127.0.0.1", "127.0.0.1", False),
    ("127.0.0.1", "attacker.example:8040", False),
    ("127.0.0.1", "198.51.100.5:8040", False),
    ("127.0.0.1", "127.0.0.1:8040@attacker.example", False),
    ("127.0.0.1", "", False),
    ("198.51.100.5", "198.51.100.5:8040", True),
    ("198.51.100.5", "203.0.113.1:8040", False),
    ("0.0.0.0", "198.51.100.5:8040", True),
    ("0.0.0.0", "[fe80::1]:8040", True),
    ("0.0.0.0", "attacker.example:8040", False),
    ("0.0.0.0", "198.51.100.5:9999", False),
]


def bound(bind):
    """A panel's guard as it stands once bound."""
    return Guard(bind, port=PORT)


def main():
    failures = 0
    for bind, host, taken in CASES:
        if bound(bind).host_ok(host) != taken:
            print("FAIL: bound to %s, Host %r %s" % (bind, host, "refused" if taken else "taken"))
            failures += 1
    # Bound beyond the loopback, the panel says it is open to the network.
    for bind, loopback in (("127.0.0.1", True), ("::1", True), ("localhost", True),
                           ("0.0.0.0", False), ("::", False), ("198.51.100.5", False)):
        if bound(bind).loopback_bind() != loopback:
            print("FAIL: bound to %s is %staken for the loopback" % (bind, "not " if loopback else ""))
            failures += 1
    if failures:
        return 1
    print("ok: %d Host cases" % len(CASES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
