"""The suite's prefixes (named by CMake in build/tests/wine-prefixes.txt), their wine servers and
their desktops, kept up while ./vantrelix test runs."""

import os
import shutil
import subprocess
import tempfile
import threading
import time

from . import bin_dir, build_dir, prefixes, steps, wine_root

DESKTOP_TIMEOUT_S = 60


def listed():
    """The suite's prefix names, one a line, written by CMake (cmake/testing.cmake)."""
    try:
        with open(os.path.join(build_dir(), "tests", "wine-prefixes.txt"), encoding="utf-8") as f:
            return [line.strip() for line in f if line.strip()]
    except OSError:
        return []


def make_all():
    """Every prefix of the suite, made from the base unless current, as one step."""
    def work(log):
        for name in listed():
            prefixes.derive(os.path.join(wine_root(), name))
    steps.step("test prefixes", work)


def kept():
    """The prefixes whose servers this command keeps up: the base and the suite's. Other prefixes
    (a run in another terminal, the tools' tests) end their own servers."""
    return ["base"] + listed()


def quiet(argv, prefix):
    subprocess.call(argv, env=dict(os.environ, WINEPREFIX=prefix), stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_servers():
    for name in kept():
        prefix = os.path.join(wine_root(), name)
        if os.path.isfile(os.path.join(prefix, "system.reg")):
            quiet(["wineserver", "-k"], prefix)


def start_servers():
    """A wine server that stays up between the suite's many short programs saves a start for
    each. The first program in a prefix also starts wine's own services, which then stay up with
    the server; they are started here, detached from ctest's output pipes, because ctest waits for
    every process holding a test's output to end."""
    def start(prefix):
        # Fails harmlessly when that prefix's server is already up.
        quiet(["wineserver", "-p"], prefix)
        quiet(["wine", "cmd", "/c", "exit"], prefix)
    threads = [threading.Thread(target=start, args=(os.path.join(wine_root(), name),)) for name in kept()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    keep_desktops()


def keep_desktops():
    """Wine ends a desktop a second after its last program and makes one for the next, so each of
    the suite's short programs would meet a desktop being made or ended (and lose a box to it once
    in a thousand runs). One program on each suite prefix's desktop keeps it up until the prefix's
    server is ended; the tests start once every desktop is up."""
    folder = tempfile.mkdtemp(prefix="desktops.", dir=build_dir())
    try:
        outs = {}
        for name in kept():
            outs[name] = os.path.join(folder, name)
            with open(outs[name], "wb") as out:
                subprocess.Popen(["wine", os.path.join(bin_dir(), "desktop-keeper.exe")],
                                 env=dict(os.environ, WINEPREFIX=os.path.join(wine_root(), name)),
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                 start_new_session=True)
        deadline = time.monotonic() + DESKTOP_TIMEOUT_S
        for name, path in outs.items():
            while True:
                with open(path, "rb") as f:
                    said = f.read().decode("utf-8", "replace")
                if "desktop up" in said:
                    break
                if time.monotonic() > deadline:
                    raise steps.Refused("the desktop of prefix %s did not come up: %s" % (name, said.replace("\r", "")))
                time.sleep(0.1)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
