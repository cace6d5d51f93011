"""python3 -m vantrelix COMMAND [ARGS]: what ./vantrelix runs."""

import sys

from .cli import main

sys.exit(main())
