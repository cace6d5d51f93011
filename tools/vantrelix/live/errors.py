"""The one error of the live feeds: a line for the user."""


class LiveError(Exception):
    pass
