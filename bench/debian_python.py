"""The benches run under Debian's python3, which has Debian's packages (aiohttp, selenium); another
python3 may come first on PATH. need() starts the bench again under Debian's when a module is
missing from the python it runs on."""

import importlib
import os
import sys

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def need(*modules):
    """Imports the modules named, or runs this bench again under PYTHON; ImportError if it is
    already that python."""
    try:
        for name in modules:
            importlib.import_module(name)
    except ImportError:
        if os.path.realpath(sys.executable) != os.path.realpath(PYTHON):
            os.execv(PYTHON, [PYTHON] + sys.argv)
        raise
