"""The Debian packages the build, the tests and the tools use, and their installation (apt-get,
with sudo when not root)."""

import os
import subprocess

from . import steps

# The build's, the tests' and the tools'.
BUILD = [
    "cmake", "ninja-build", "git", "python3",
    "g++-mingw-w64-x86-64-posix", "gcc-mingw-w64-x86-64-posix", "binutils-mingw-w64-x86-64",
    "wine", "wine64", "fonts-wine", "googletest",
    "xvfb", "x11-utils", "imagemagick", "tmux", "procps",
    "python3-matplotlib", "python3-aiohttp", "python3-cryptography", "python3-segno",
]
# The panel's own (its server, the window's pixels, the page's model and charts), installed by
# panel, test and bench; the browser that tests and measures the page by test and bench only: run
# installs no browser.
PANEL = ["python3-aiohttp", "python3-xlib", "python3-pil", "libjs-three", "libjs-chart.js"]
BROWSER = ["chromium", "chromium-driver", "python3-selenium"]
# A wait for another apt-get (another helper's, the daily update) rather than a failure.
LOCK_TIMEOUT_S = 600


def missing(names):
    """Of names, those not installed (one dpkg-query for them all)."""
    wanted = list(dict.fromkeys(names))
    try:
        found = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${Status}\n"] + wanted,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True).stdout
    except OSError:
        return wanted
    installed = set()
    for line in found.splitlines():
        name, _tab, status = line.partition("\t")
        if status == "install ok installed":
            installed.add(name.split(":")[0])
    return [name for name in wanted if name not in installed]


def as_root(argv):
    return argv if os.geteuid() == 0 else ["sudo"] + argv


def install(names):
    def work(log):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        lock = ["-o", "DPkg::Lock::Timeout=%d" % LOCK_TIMEOUT_S]
        log.run(as_root(["apt-get"] + lock + ["update"]), env=env)
        log.run(as_root(["apt-get"] + lock + ["install", "-y", "--no-install-recommends"] + names), env=env)
    steps.say("vantrelix: installing %s" % " ".join(names))
    steps.step("install packages", work)


def setup(*extra):
    """Installs what is missing of the build's packages and of the extra lists."""
    names = list(BUILD)
    for more in extra:
        names += more
    need = missing(names)
    if need:
        install(need)
