"""./vantrelix panel: the viewer in a browser. app (the aiohttp server and its routes), guard (who
may talk to it), verbs (the page's requests, checked), pictures (the window's pixels), control
(the controller the requests drive), panel (the command's entry)."""


def say(text):
    print("vantrelix: " + text, flush=True)
