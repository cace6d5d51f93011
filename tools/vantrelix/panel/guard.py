"""Who may talk to the panel: every request carries the run's token (the printed address, then a
cookie), and its Host and Origin must be the panel's own, so that no other site open in the
browser, and no site that rebinds its name to this machine, can drive the handset. An aiohttp
middleware; it knows nothing of what the panel serves."""

import hmac
import ipaddress
import re
import secrets
import socket

from aiohttp import web

CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
       "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'")


class Guard:
    """bind: the address the panel listens on; port: its port, set once it is bound."""

    def __init__(self, bind, token=None, port=None):
        self.bind = bind
        self.token = token or secrets.token_urlsafe(24)
        self.port = port

    def loopback_bind(self):
        try:
            return ipaddress.ip_address(self.bind).is_loopback
        except ValueError:
            return self.bind == "localhost"

    def allowed_hosts(self):
        names = {"127.0.0.1", "localhost", "[::1]"}
        bind = self.bind
        if bind not in ("0.0.0.0", "::", ""):
            names.add(bind if ":" not in bind else "[%s]" % bind)
        return names

    def host_ok(self, host):
        if not host:
            return False
        m = re.fullmatch(r"(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+):(\d+)", host)
        if not m or int(m.group(2)) != self.port:
            return False
        name = m.group(1).lower()
        if name in self.allowed_hosts():
            return True
        if self.bind in ("0.0.0.0", "::"):
            # Open to the network: an address of this machine typed as a number (a name could
            # be anyone's, rebound to us), or this machine's own names.
            try:
                ipaddress.ip_address(name.strip("[]"))
                return True
            except ValueError:
                return name in (socket.gethostname().lower(), socket.getfqdn().lower())
        return False

    def token_ok(self, given):
        """The run's token, compared in constant time; any other text (of any characters) is not."""
        return hmac.compare_digest(given.encode("utf-8", "surrogatepass"), self.token.encode("ascii"))

    def cookie_name(self):
        return "vantrelix-panel-%d" % self.port

    @web.middleware
    async def middleware(self, request, handler):
        host = request.headers.get("Host", "")
        if not self.host_ok(host):
            return web.Response(status=403, text="forbidden: not this panel's address\n")
        origin = request.headers.get("Origin")
        websocket = request.headers.get("Upgrade", "").lower() == "websocket"
        if origin is not None and origin != "http://" + host:
            return web.Response(status=403, text="forbidden: another site\n")
        if origin is None and (websocket or request.method not in ("GET", "HEAD")):
            return web.Response(status=403, text="forbidden: no origin\n")
        given = request.query.get("token")
        cookie = request.cookies.get(self.cookie_name())
        if not any(t and self.token_ok(t) for t in (given, cookie)):
            return web.Response(status=403, text="forbidden: this panel's address has a token; use the one it printed\n")
        return await answer(request, handler, given, websocket, self.cookie_name(), self.token, CSP)


async def answer(request, handler, given, websocket, cookie_name, token, csp, secure=False):
    """A request the guard let through, answered: a token given in the address goes into a cookie
    (the page's own address sent to itself without it, out of the address bar), and every answer
    but a WebSocket's carries the page's headers (csp its Content-Security-Policy)."""
    if given and request.path == "/":
        response = web.HTTPSeeOther("/")
    else:
        response = await handler(request)
    if given:
        response.set_cookie(cookie_name, token, httponly=True, secure=secure, samesite="Strict", path="/")
    if not websocket:
        response.headers["Content-Security-Policy"] = csp
        response.headers["X-Content-Type-Options"] = "nosniff"
        response.headers["Referrer-Policy"] = "no-referrer"
        response.headers["Cache-Control"] = "no-store"
    return response
