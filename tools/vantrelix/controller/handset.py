"""The handset as the actions move it: its poses, the edges a tilt tips it toward, the steps of a
tilt and a turn, and the gravity vector (milli-g) each gives."""

import math

POSES = ["landscape", "reverse-landscape", "portrait", "upside-down", "face-down", "face-up"]
# The gravity vector of each pose, in milli-g (handset/README.md, the model).
POSE_GRAVITY = {"landscape": (-1000, 0, 0), "reverse-landscape": (1000, 0, 0),
                "portrait": (0, -1000, 0), "upside-down": (0, 1000, 0),
                "face-down": (0, 0, 1000), "face-up": (0, 0, -1000)}
TILT_STEPS_DEG = (1, 10)
TURN_STEPS_DEG = (-5, -1, 1, 5)
EDGES = ((1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0))
TOUCH_AREAS = ("left", "right", "wheel", "centre")
WHEEL_WAYS = {"cw": "clockwise", "ccw": "counter-clockwise"}


def unit(v):
    length = math.sqrt(sum(c * c for c in v))
    return [c / length for c in v] if length >= 1e-9 else None


def nudged_gravity(gravity, axis, step_deg):
    """The gravity vector (milli-g) after tipping the handset step_deg so that the edge the axis
    points to goes down: gravity turns that far toward the axis, and stops once it points there."""
    # Raw tilts may have any size, or none; a pose is one g.
    v = unit(gravity) or [0.0, 0.0, -1.0]
    along = sum(a * b for a, b in zip(v, axis))
    side = [b - along * a for a, b in zip(axis, v)]
    side_length = math.sqrt(sum(s * s for s in side))
    if side_length < 1e-6:
        # Straight toward or away from the edge: away turns over the screen's back.
        side, side_length = [0.0, 0.0, -1.0], 1.0
    angle = max(math.acos(max(-1.0, min(1.0, along))) - math.radians(step_deg), 0.0)
    return tuple(1000 * (math.cos(angle) * a + math.sin(angle) * s / side_length)
                 for a, s in zip(axis, side))


def turned_gravity(gravity, step_deg):
    """The gravity vector after turning the handset step_deg clockwise (as seen looking at its
    screen) about the screen's normal: in the handset's own frame gravity turns the other way,
    from the bottom edge toward the right one. Lying flat, a turn changes nothing."""
    a = math.radians(step_deg)
    x, y, z = gravity
    return (x * math.cos(a) - y * math.sin(a), x * math.sin(a) + y * math.cos(a), z)


def rounded(g):
    return tuple(int(round(c)) for c in g)
