"""Where a listening source can be reached: its [ADDR:]PORT, and this machine's addresses."""

import re
import socket
import subprocess
import urllib.parse

from .sink import LiveError


def parse_listen(text):
    """'PORT' or 'ADDR:PORT' -> (host or None for all interfaces, port)."""
    host, _, port = text.rpartition(":")
    host = host.strip("[]") or None
    if not port.isdigit() or not 0 <= int(port) <= 65535:
        raise LiveError("--listen takes [ADDR:]PORT, a port 0-65535 (got '%s')" % text)
    return host, int(port)



def this_machines_addresses():
    """The PC's IPv4 addresses a phone on its network could reach, best first."""
    found = []
    try:
        out = subprocess.run(["ip", "-o", "-4", "addr", "show", "scope", "global"],
                             capture_output=True, text=True, timeout=5).stdout
        found = re.findall(r"\binet (\d+\.\d+\.\d+\.\d+)/", out)
    except (OSError, subprocess.SubprocessError):
        pass
    if not found:
        try:
            found = [a for a in socket.gethostbyname_ex(socket.gethostname())[2]
                     if not a.startswith("127.")]
        except OSError:
            pass
    return found


def shut_down(sock):
    """Ends a socket's connection from any thread: a read blocked on it returns at once."""
    if sock is not None:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def app_address(url, scheme, option, takes):
    """The parts and port of an address as a phone's app shows it (SCHEME:// may be left out);
    LiveError saying what option takes."""
    text = url.strip()
    if "://" not in text:
        text = scheme + "://" + text
    parts = urllib.parse.urlsplit(text)
    if parts.scheme != scheme or not parts.hostname:
        raise LiveError("%s takes %s (got '%s')" % (option, takes, url))
    try:
        port = parts.port
    except ValueError:
        raise LiveError("%s: '%s' has no valid port" % (option, url))
    return parts, port
