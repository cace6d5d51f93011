"""./vantrelix dist: the package for a Windows desktop."""


USAGE = "./vantrelix dist"
SUMMARY = "build, then write build/dist/vantrelix-windows.zip for a Windows desktop"
DESCRIPTION = """\
Builds what is not built, then writes build/dist/vantrelix-windows.zip, the viewer for a Windows
desktop with the simulated handset: a folder vantrelix holding vantrelix.exe, HTCSensorSDK.dll,
HTCAPI.dll, gsensor-service.exe (all four stripped), start.cmd (checks for administrator rights,
since the service writes HKLM; starts the service in demo mode in a console of its own, then the
viewer, and ends the service when the viewer's window closes) and README.txt (what each file is,
how to run start.cmd as administrator, how to remove its key afterwards)."""
EXTRA = "dist takes no arguments"


def add_arguments(parser):
    pass


def run(args):
    from ..infra import build, dist, shown, steps
    build.unless_skipped()
    try:
        out = dist.make()
    except dist.DistError as e:
        raise steps.Refused(str(e))
    print("vantrelix: wrote %s" % shown(out))
    return 0
