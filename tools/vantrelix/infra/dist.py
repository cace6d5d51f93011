"""The desktop package: the viewer, both vendor libraries and the service, stripped (the build
keeps its symbols for debugging), with dist/start.cmd and dist/README.txt (Windows line ends), in
one folder "vantrelix" of the zip; programs mode 0755, texts 0644, as unzip gives them out."""

import os
import shutil
import subprocess
import tempfile
import time
import zipfile

from . import ROOT, bin_dir, build_dir, shown

PROGRAMS = ("vantrelix.exe", "HTCSensorSDK.dll", "HTCAPI.dll", "gsensor-service.exe")
TEXTS = ("start.cmd", "README.txt")


class DistError(Exception):
    pass


def write_zip(out, stage, texts):
    tmp = out + ".new"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        for name in PROGRAMS:
            info = zipfile.ZipInfo.from_file(os.path.join(stage, name), "vantrelix/" + name)
            info.external_attr = 0o100755 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(stage, name), "rb") as f:
                z.writestr(info, f.read())
        for name in TEXTS:
            with open(os.path.join(texts, name), encoding="utf-8") as f:
                text = f.read().replace("\r\n", "\n").replace("\n", "\r\n")
            info = zipfile.ZipInfo("vantrelix/" + name, time.localtime(os.path.getmtime(os.path.join(texts, name)))[:6])
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, text.encode("cp1252"))
    os.replace(tmp, out)


def make():
    """Writes build/dist/vantrelix-windows.zip; returns its path. DistError when a program cannot
    be stripped."""
    folder = os.path.join(build_dir(), "dist")
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, "vantrelix-windows.zip")
    stage = tempfile.mkdtemp(prefix="stage.", dir=folder)
    try:
        for name in PROGRAMS:
            if subprocess.call(["x86_64-w64-mingw32-strip", "--strip-all", "-o", os.path.join(stage, name),
                                os.path.join(bin_dir(), name)], stdin=subprocess.DEVNULL) != 0:
                raise DistError("dist: could not strip %s" % shown(os.path.join(bin_dir(), name)))
        write_zip(out, stage, os.path.join(ROOT, "dist"))
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    return out
