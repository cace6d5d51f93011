"""A QR code in the terminal, two of its rows in each line of half blocks, so that a phone's camera
can read an address off the screen."""

QUIET = 2       # modules of light border; phones' cameras read a code with this much


def matrix(text):
    import segno
    code = segno.make(text, error="m", boost_error=False)
    rows = [[bool(v) for v in row] for row in code.matrix]
    width = len(rows[0]) + 2 * QUIET
    blank = [False] * width
    return [blank] * QUIET + [[False] * QUIET + r + [False] * QUIET for r in rows] + [blank] * QUIET


def half_blocks(text, ansi=False):
    """The code as lines of text. With ansi, dark modules are drawn black on white whatever the
    terminal's colours; without, the light ones are the drawn blocks (a terminal's light text on
    its dark background), which the phones' readers take as well."""
    m = matrix(text)
    if len(m) % 2:
        m.append([False] * len(m[0]))
    lines = []
    for top, bottom in zip(m[0::2], m[1::2]):
        if ansi:
            # Foreground black, background white: the upper half block is the top module.
            chars = {(False, False): " ", (True, False): "\u2580", (False, True): "\u2584", (True, True): "\u2588"}
            lines.append("\x1b[30;107m" + "".join(chars[(a, b)] for a, b in zip(top, bottom)) + "\x1b[0m")
        else:
            chars = {(True, True): " ", (False, True): "\u2580", (True, False): "\u2584", (False, False): "\u2588"}
            lines.append("".join(chars[(a, b)] for a, b in zip(top, bottom)))
    return lines


def for_stream(text, stream):
    """The code's lines for this stream: in colours on a terminal."""
    try:
        tty = stream.isatty()
    except (AttributeError, ValueError):
        tty = False
    return half_blocks(text, ansi=tty)


def svg_data_uri(text, scale=4):
    """The code as an SVG data: URI, for a page."""
    import segno
    return segno.make(text, error="m", boost_error=False).svg_data_uri(scale=scale, border=QUIET)
