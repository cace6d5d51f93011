"""The files the wine prefixes share with their base, and the record that tells a write through
them.

A prefix made by ./vantrelix holds wine's stand-ins for its own modules as hard links to the base's
files (see vantrelix/infra/prefixes.py): a write onto one of them inside any prefix (a `copy /y`, a
`wineboot -u`) lands in the base and in every prefix made from it, and as root a read-only bit does
not stop it. So the base keeps, beside the list of those files, what each was when the base was
made, and every command that used a prefix compares them at its end.

What is recorded is each file's inode, size and modification time to the nanosecond: a stat of each
of the 704 files, a few milliseconds. A write sets the modification time to the moment of the write,
and wine's copy sets it to the source's, in 100 ns steps, which no recorded time matches but by
chance. The change time would catch a time set back as well, but it moves whenever a link to the
file is made or removed, which every prefix made or removed does; hashing the 714 MB would take
seconds.

    shared_files.py record BASE    lists and records the shared files of a base just made
    shared_files.py check DIR      names the shared files of DIR (a base, or a prefix made from
                                   one) that changed, on one line; exit status 1 if any did,
                                   3 if DIR has no record of them (a base of an older
                                   ./vantrelix)
"""

import os
import sys

LISTING = ".vantrelix-shared"            # their paths, one a line: what a prefix links
RECORD = ".vantrelix-shared-record"      # and what each was
MARKS = (b"Wine builtin DLL", b"Wine placeholder DLL")
SHOWN = 5                                # changed files named in a message; the rest are counted


def stand_ins(base):
    """The paths, relative to the base, of wine's stand-ins for its modules: files that start
    with a DOS header and carry wine's mark right after it, which wine's loader reads to load its
    own module instead."""
    found = []
    for top, _dirs, files in os.walk(os.path.join(base, "drive_c")):
        for name in sorted(files):
            path = os.path.join(top, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                head = f.read(0x60)
            if head[:2] == b"MZ" and head[0x40:].startswith(MARKS):
                found.append(os.path.relpath(path, base))
    return found


def record(base):
    """Writes the listing and the record of a base. Paths have no tab or line end in them: wine
    names these files itself."""
    paths = stand_ins(base)
    home = os.stat(base)
    lines = ["base\t%d\t%d" % (home.st_dev, home.st_ino)]
    for path in paths:
        st = os.lstat(os.path.join(base, path))
        lines.append("%d\t%d\t%d\t%s" % (st.st_ino, st.st_size, st.st_mtime_ns, path))
    write(os.path.join(base, LISTING), "".join(p + "\n" for p in paths))
    write(os.path.join(base, RECORD), "".join(line + "\n" for line in lines))
    return len(paths)


def write(path, text):
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".new", path)


class NoRecord(Exception):
    pass


def read_record(prefix):
    path = os.path.join(prefix, RECORD)
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise NoRecord("no record of its shared files (%s)" % (e.strerror or e))
    try:
        kind, dev, ino = lines[0].split("\t")
        if kind != "base":
            raise ValueError
        files = []
        for line in lines[1:]:
            inode, size, mtime, name = line.split("\t", 3)
            files.append((int(inode), int(size), int(mtime), name))
    except (IndexError, ValueError):
        raise NoRecord("its record of the shared files, %s, is not one this ./vantrelix writes" % RECORD)
    return (int(dev), int(ino)), files


def changes(prefix):
    """What changed of the shared files of prefix, as (path, what) pairs. In the base every
    recorded file must be as it was; in a prefix only those it still shares (the same inode):
    one it has replaced by a file of its own, or removed, is its own business. A prefix on
    another file system shares nothing. Raises NoRecord."""
    (dev, ino), files = read_record(prefix)
    home = os.stat(prefix)
    if home.st_dev != dev:
        return []
    is_base = home.st_ino == ino
    found = []
    for inode, size, mtime, name in files:
        try:
            st = os.lstat(os.path.join(prefix, name))
        except FileNotFoundError:
            if is_base:
                found.append((name, "is gone"))
            continue
        if st.st_ino != inode:
            if is_base:
                found.append((name, "is another file"))
            continue
        if st.st_size != size:
            found.append((name, "was written (%d bytes, %d before)" % (st.st_size, size)))
        elif st.st_mtime_ns != mtime:
            found.append((name, "was written (its modification time changed)"))
    return found


def reason(prefix, found):
    """What changed, the first few files by name, and what that means."""
    named = ["%s %s" % (shown(os.path.join(prefix, name)), what) for name, what in found[:SHOWN]]
    if len(found) > SHOWN:
        named.append("and %d more" % (len(found) - SHOWN))
    if len(found) == 1:
        return ("%s, a file the wine prefixes share with their base by a hard link: the base and every "
                "prefix made from it changed with it" % named[0])
    return ("%s, files the wine prefixes share with their base by hard links: the base and every "
            "prefix made from it changed with them" % "; ".join(named))


def shown(path):
    rel = os.path.relpath(path)
    return path if rel.startswith("..") else rel


def check(prefix):
    """None if the shared files of prefix are as its base recorded them (or it has no record:
    then nothing is known of them), else what changed."""
    try:
        found = changes(prefix)
    except NoRecord:
        return None
    return reason(prefix, found) if found else None


def at_end(reason):
    """What a command that used a prefix says at its end when the check found reason (./vantrelix
    says the same)."""
    return "vantrelix: %s; the next command makes them again" % reason


def main(argv):
    if len(argv) != 3 or argv[1] not in ("record", "check"):
        print("usage: shared_files.py record BASE | check PREFIX", file=sys.stderr)
        return 2
    if argv[1] == "record":
        record(argv[2])
        return 0
    # The reason alone, on one line: the caller says what follows from it.
    try:
        found = changes(argv[2])
    except NoRecord as e:
        print(e)
        return 3
    if found:
        print(reason(argv[2], found))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
