"""The clean: the wine prefixes and the logs go from the build folder; the programs, pictures and
bench results stay."""

import os
import shutil

from . import build_dir, logs_dir, prefixes, shown, wine_root


class Busy(Exception):
    pass


def size_kb(path):
    total = 0
    seen = set()
    for top, dirs, files in os.walk(path):
        for name in dirs + files:
            try:
                st = os.lstat(os.path.join(top, name))
            except OSError:
                continue
            if (st.st_dev, st.st_ino) in seen:
                continue
            seen.add((st.st_dev, st.st_ino))
            total += st.st_blocks * 512
    return total // 1024


def clean():
    """What it says; Busy when a run holds one of the prefixes (then nothing is removed)."""
    build, wine, logs = build_dir(), wine_root(), logs_dir()
    if not os.path.isdir(wine) and not os.path.isdir(logs):
        return "vantrelix: no wine prefixes or logs in %s" % shown(build)
    folders = [os.path.join(wine, n) for n in sorted(os.listdir(wine))
               if not n.startswith(".") and os.path.isdir(os.path.join(wine, n))] if os.path.isdir(wine) else []
    for folder in folders:
        if prefixes.in_use(folder):
            raise Busy("a run holds %s; quit it first (nothing removed)" % shown(folder))
    before = size_kb(build)
    for folder in folders:
        if os.path.isfile(os.path.join(folder, "system.reg")):
            prefixes.kill_server(folder)
    shutil.rmtree(wine, ignore_errors=True)
    shutil.rmtree(logs, ignore_errors=True)
    freed = (before - size_kb(build)) // 1024
    return ("vantrelix: removed the wine prefixes and logs under %s: %d MB freed "
            "(the next run, shot, test or bench makes the prefixes again)" % (shown(build), freed))
