"""What drives the simulated handset, whatever shows it: the terminal mirror (mirror.py), the
panel in a browser (panel/control.py), and in part watch and shot. A front-end turns its keys or
buttons into the actions of ACTIONS by name, calls tick() each time it looks at the window, and
shows `status` (the last thing said) or `messages` (the last few, errors marked).

  handset.py     the poses, the tilt and turn steps, the gravity they give
  answers.py     the lines sent and their answers (Answers: the refused-lines wait of every tool)
  recording.py   the recorder (a scenario and its .watch.csv) and a recording's first lines
  player.py      a scenario played beside the keys
  texts.py       a clock, a box's text, a feed's end, as every tool says them
  core.py        the Controller: the actions by name, the run they drive

The controller keeps the lines sent to the service until they are answered (Answers), plays a
scenario beside the keys (Player), records what drives the handset with what the window showed
(Recorder: one format, on the probe's clock), runs a phone's live feed, and closes the viewer,
answering the boxes its closing shows (session.Closing).

A front-end's whole use of it:

    c = Controller(session, recordings_dir, play=..., demo=..., hints={...}, announce=print,
                   answers_boxes=lambda: a person is there to press OK)
    session.start(demo=c.demo_at_start)
    while c.ended is None:                      # each look: a frame read, a key, a request
        c.tick()
        refusal = c.do("pose", name="portrait")  # a key or a button: None, or why not
        show(c.status, c.messages, c.service_line(), c.player_status(), c.live_status())
    c.finish()                                  # the player, the feed, the recording ended
    session.stop(close_timeout=c.close_timeout())
"""

from .handset import (EDGES, POSE_GRAVITY, POSES, TILT_STEPS_DEG, TOUCH_AREAS,  # noqa: F401
                      TURN_STEPS_DEG, WHEEL_WAYS, nudged_gravity, rounded, turned_gravity, unit)
from .texts import box_text, clock, live_stopped, trace_clock  # noqa: F401
from .answers import Answers, Pending  # noqa: F401
from .recording import Recorder, fresh_path, lasting_state, recording_header  # noqa: F401
from .player import MAX_WAIT_MS, Player  # noqa: F401
from .core import (GRAVITY_PER_S, HELP_TIMEOUT_S, HINTS, MESSAGES_KEPT, Action,  # noqa: F401
                   ActionError, Controller)
