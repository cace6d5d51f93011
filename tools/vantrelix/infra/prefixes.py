"""Wine prefixes. Every test theme, `run`, `shot` and the bench has a prefix of its own (the
service's event, the registry and the viewer's one-copy rule are per prefix), each made from one
settled base prefix, build/wine/base. Of a prefix's 725 MB, 714 MB are the 704 files by which wine
stands in for its own modules in C:\\windows (system32's DLLs and programs, marked "Wine builtin
DLL" or "Wine placeholder DLL" right after the DOS header): wine's loader reads the mark and loads
the module from wine's own installation instead, and no program of ours writes those files. A
prefix made here shares exactly those files with the base, as hard links, and has its own copy of
everything else, about 12 MB: the registry files (the wine server rewrites them in place, through
any link), .update-timestamp, win.ini and system.ini (rewritten in place by the profile calls),
the NLS tables, the fonts, the users' folders with their Temp, and its own folders and dosdevices
links (C: is its own ../drive_c).

The update is the danger: when wine's version changes, the first program in a prefix runs
`wineboot --update`, which truncates and rewrites every one of those files in place -- through the
link, into the base and every prefix made from it, while the suite's programs may be running in
them (tried with a stale timestamp in a linked prefix: kernel32.dll and the other stand-ins of the
base were rewritten, same inodes, new times). So no prefix here updates itself: each has "disable"
in .update-timestamp, which wineboot honours (tried: nothing of the base changes), and the base
records the wine it was made with (.vantrelix-wine, copied into each prefix made from it). When
wine changes, the next command makes the base afresh, and every prefix whose record differs from
the base's is made again from it before it is used. Never run `wineboot -u` in one of them;
`./vantrelix clean` removes them all.

Any other write onto one of those files inside a prefix goes through in the same way (tried: a
`copy /y` onto system32's kernel32.dll in one prefix changed the base's; as root a read-only bit
does not stop it). So the base also records what each of them was (.vantrelix-shared-record,
vantrelix/shared_files.py), every command that used a prefix compares them at its end and fails
naming what changed, and the next command finds the base changed and makes it afresh as for a new
wine. For the same reason the dist test unpacks its zip into a drive of its own, not into its
prefix's C:.
"""

import contextlib
import datetime
import fcntl
import os
import shutil
import subprocess
import sys
import time

from . import shown, steps, wine_root
from .. import shared_files

MARK = ".vantrelix-wine"
SESSION_LOCK = "vantrelix-session.lock"
# Wine draws the caption's close box with its Marlett font, which this wine finds only in the
# prefix's own Fonts folder; without it the box shows a letter "r".
MARLETT = ("/usr/share/wine/fonts/marlett.ttf", "/usr/lib/wine/fonts/marlett.ttf")


class PrefixError(steps.Refused):
    pass


def base_dir():
    return os.path.join(wine_root(), "base")


_wine_version = None


def wine_version():
    global _wine_version
    if _wine_version is None:
        try:
            _wine_version = subprocess.run(["wine", "--version"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL, text=True).stdout.strip() or "wine not found"
        except OSError:
            _wine_version = "wine not found"
    return _wine_version


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def first_line(path):
    text = read(path)
    return None if text is None else text.decode("utf-8", "replace").split("\n", 1)[0]


@contextlib.contextmanager
def made_one_at_a_time():
    """Prefixes are made one at a time, whoever asks (the suite's tests made on demand, a run and
    a shot started together)."""
    os.makedirs(wine_root(), exist_ok=True)
    with open(os.path.join(wine_root(), ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def in_use(prefix):
    """A run or a shot (vantrelix/session.py), a panel or a service holds the lock file in its
    prefix while it runs."""
    path = os.path.join(prefix, SESSION_LOCK)
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return True
    finally:
        os.close(fd)
    return False


def kill_server(prefix):
    subprocess.call(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix), stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_base(log, prefix):
    """A settled wine prefix of the project's own, with no display driver, and the list and record
    of the files the prefixes made from it share with it."""
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    env = dict(os.environ, WINEPREFIX=prefix)
    log.run(["wineboot", "-i"], env=env)
    log.run(["wine", "reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f"], env=env)
    log.run(["wineserver", "-w"], env=env)
    with open(os.path.join(prefix, ".update-timestamp"), "w") as f:
        f.write("disable\n")
    log.write("%d shared files recorded\n" % shared_files.record(prefix))
    # Written last: a base without it is unfinished and is made again. The time tells this base
    # from one made later with the same wine.
    with open(os.path.join(prefix, MARK), "w") as f:
        f.write("%s\nmade %s\n" % (wine_version(), datetime.datetime.now(datetime.timezone.utc).isoformat()))


def base():
    """The base prefix, made (again) unless it is whole, of this wine, with its shared files as
    recorded."""
    with made_one_at_a_time():
        prefix = base_dir()
        changed = None
        if os.path.isfile(os.path.join(prefix, "system.reg")) and first_line(os.path.join(prefix, MARK)) == wine_version():
            try:
                found = shared_files.changes(prefix)
            except shared_files.NoRecord:
                found = None
            if found == []:
                return
            if found:
                changed = shared_files.reason(prefix, found)
        if changed:
            steps.say("vantrelix: %s; making them again" % changed)
        elif os.path.isdir(prefix):
            steps.say("vantrelix: the wine prefixes under %s are from another wine or an older ./vantrelix; "
                      "making them again" % shown(wine_root()))
        if os.path.isdir(prefix):
            # The prefixes made from the old base go with it (each is made again when next used):
            # they would keep its files alive. One a run holds stays, and is made again once free.
            for name in sorted(os.listdir(wine_root())):
                if name.startswith("."):
                    continue
                other = os.path.join(wine_root(), name)
                if not os.path.isdir(other) or os.path.islink(other):
                    continue
                if not (os.path.isfile(os.path.join(other, "system.reg")) or os.path.isfile(os.path.join(other, MARK))):
                    continue
                if in_use(other):
                    continue
                kill_server(other)
                shutil.rmtree(other, ignore_errors=True)
        steps.step("wine prefix", lambda log: make_base(log, prefix))


def current(prefix):
    """prefix is one made from the current base."""
    mark = read(os.path.join(base_dir(), MARK))
    return (mark is not None and os.path.isfile(os.path.join(prefix, "system.reg"))
            and read(os.path.join(prefix, MARK)) == mark)


def copy_linked(source, target):
    """target: source's folders, symbolic links and files, the shared ones (its listing) as hard
    links, the rest copies of their own; on another file system than source, all copies."""
    with open(os.path.join(source, shared_files.LISTING), encoding="utf-8") as f:
        shared = set(f.read().splitlines())
    if os.stat(source).st_dev != os.stat(os.path.dirname(target)).st_dev:
        shared = set()

    def copy(src, dst):
        if os.path.relpath(src, source) in shared:
            os.link(src, dst)
        else:
            shutil.copy2(src, dst)
    shutil.copytree(source, target, symlinks=True, copy_function=copy)


def derive(prefix, finish=None, settled=lambda prefix: True):
    """A prefix made from the base as the module's docstring says, unless prefix already is one
    made from the current base and settled(prefix) holds; finish, given the new prefix's folder,
    completes it before it takes its name. Needs the base."""
    with made_one_at_a_time():
        if current(prefix) and settled(prefix):
            return
        if in_use(prefix):
            raise PrefixError("%s is from another wine or made for another use but a run holds it; "
                              "quit that run first" % shown(prefix))
        if os.path.isdir(prefix):
            kill_server(prefix)
        new = prefix + ".new"
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.rmtree(new, ignore_errors=True)
        os.makedirs(os.path.dirname(prefix), exist_ok=True)
        # Made beside and renamed when whole: no wine has run in it yet, and nothing in a prefix
        # names its own folder.
        copy_linked(base_dir(), new)
        if finish is not None:
            finish(new)
        os.rename(new, prefix)


# What an X11 prefix was made for, in the prefix: its windows left to a window manager
# ("managed") or not ("unmanaged").
X11_MARK = ".vantrelix-x11"


def x11_settings(prefix, managed=True):
    """A prefix whose windows the X11 driver draws. Wine draws the caption itself (Decorated=N), so
    a picture of the X window has the caption as the handset shows it, with or without a window
    manager. A prefix whose viewer only ever runs on a virtual display of ours, where no window
    manager runs, has its windows unmanaged (Managed=N): wine waits up to 2 s for a window
    manager to take a managed window's hiding, so each box and the dialog's end cost 2 s there
    (a panel's quit took 2.9 s, 0.9 s unmanaged; the pictures are the same). No wine has run in the new prefix yet, so its user registry is a file nobody else
    writes: the two settings are written into it, not set by starting wine's reg there (which,
    the first program in a new prefix on a loaded machine, once failed to start and left the null
    driver)."""
    path = os.path.join(prefix, "user.reg")
    with open(path, encoding="utf-8", newline="") as f:
        lines = f.read().split("\n")
    out, section, found = [], None, False
    for line in lines:
        if line.startswith("["):
            section = line.split("]", 1)[0] + "]"
        if section == "[Software\\\\Wine\\\\Drivers]" and line == '"Graphics"="null"':
            found = True
            continue
        out.append(line)
    if not found:
        raise PrefixError("%s: no null graphics driver to take out" % path)
    text = "\n".join(out).rstrip("\n") + "\n"
    text += '\n[Software\\\\Wine\\\\X11 Driver] %d\n"Decorated"="N"\n' % int(time.time())
    if not managed:
        text += '"Managed"="N"\n'
    # A file of its own in place of the old, whatever links the old had.
    with open(path + ".new", "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(path + ".new", path)
    with open(os.path.join(prefix, X11_MARK), "w") as f:
        f.write("managed\n" if managed else "unmanaged\n")
    caption_font(prefix)


def caption_font(prefix):
    fonts = os.path.join(prefix, "drive_c", "windows", "Fonts")
    if os.path.isfile(os.path.join(fonts, "marlett.ttf")):
        return
    for font in MARLETT:
        if os.path.isfile(font):
            os.makedirs(fonts, exist_ok=True)
            shutil.copy(font, fonts)
            return


def viewer(prefix, managed=True):
    """The viewer's prefix for run, panel, shot or service (X11 driver, the caption's font), made
    once (and again when wine changes, or when it was made for the other kind of display:
    managed for a display that may have a window manager, unmanaged for our virtual one only)."""
    def settled(prefix):
        # A prefix with no mark is as prefixes were made before the mark: managed, or one a watch
        # made (the null driver), which a run in the same prefix has always used as it is.
        unmanaged = read(os.path.join(prefix, X11_MARK)) == b"unmanaged\n"
        return unmanaged != managed
    if not (current(prefix) and settled(prefix)):
        steps.step("viewer prefix %s" % os.path.basename(prefix),
                   lambda log: derive(prefix, lambda new: x11_settings(new, managed), settled))
    caption_font(prefix)


def watch(prefix):
    """The watch's prefix keeps the base's null graphics driver: watch reads the window's texts and
    boxes, never its pixels, so it needs no display."""
    def settled(prefix):
        # Not one made for the X11 driver (a run's or panel's in the same prefix).
        return read(os.path.join(prefix, X11_MARK)) is None
    if not (current(prefix) and settled(prefix)):
        steps.step("watch prefix %s" % os.path.basename(prefix), lambda log: derive(prefix, settled=settled))


def intact(prefix):
    """At the end of a command that used prefixes: the shared files of prefix (the base, or one
    made from it) as the base recorded them; else it says which changed, and returns False."""
    reason = shared_files.check(prefix)
    if reason is None:
        return True
    sys.stderr.write(shared_files.at_end(reason) + "\n")
    return False


def base_current():
    """The base is whole and of this wine (its shared files not looked at)."""
    return (os.path.isfile(os.path.join(base_dir(), "system.reg"))
            and first_line(os.path.join(base_dir(), MARK)) == wine_version())


def ready_for_viewer(prefix, managed=True):
    """The programs, the settled base prefix and the viewer's prefix (see viewer)."""
    from . import build
    build.unless_skipped()
    base()
    viewer(prefix, managed)
