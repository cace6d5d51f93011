"""One run of the viewer with the simulated handset, driven from Linux: the display, the service,
the viewer and the probe that reads the viewer's window, and their orderly end.

  common      its errors, and how paths, long texts and waits are put
  frames      the probe's view of the windows (Frame), the watch log's rows
  scenario    scenario files and the recordings their trace lines name
  channel     the line protocol with one run of the service (ServiceChannel)
  closing     the viewer's close, answering the boxes its closing shows (Closing)
  processes   the virtual display, the stop signals, ending a process
  core        Session itself

The controller (controller/) and through it the mirror, the panel, watch and shot are built
on it.
"""

from .common import PrefixBusy, SessionError, cut, shown_path, unescape, wait_on  # noqa: F401
from .frames import (CSV_HEADER, EVENT_ROWS, NAV_GESTURE_AND_TOUCH, ROWS, Frame,  # noqa: F401
                     csv_row, parse_frames)
from .scenario import (START_LINE, TRACE_LINE, WAIT_LINE, Scenario, ScenarioError,  # noqa: F401
                       scenario_lines, scenario_wait_s, windows_path, with_windows_trace_path)
from .channel import MESSAGE_WAIT_S, ServiceChannel, parse_trace_time  # noqa: F401
from .closing import ANSWER_AGAIN_MS, Boxes, Closing  # noqa: F401
from .processes import Xvfb, end_process, install_stop_signals, wait_process  # noqa: F401
from .core import ProbeFrames, Session  # noqa: F401
