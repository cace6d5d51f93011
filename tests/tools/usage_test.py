"""The command lines the documentation shows, against ./vantrelix's parser (vantrelix/cli.py):
every usage line (one with [...]) is its command's usage word for word, the README's list of
commands has every command's, a command's usage names exactly the options its parser has, and
every example (`./vantrelix watch --trace walk.csv --for 60`) is one the parser takes: its
command, its options, their values and its arguments. Nothing is run.

usage: usage_test.py
"""

import argparse
import os
import re
import sys

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_harness import ROOT, check, main  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tools"))
from vantrelix import cli, trace_options  # noqa: E402

FENCE = re.compile(r"^```[^\n]*\n(.*?)^```", re.M | re.S)
CODE = re.compile(r"`(\./vantrelix [^`\n]*)`")
PROG = cli.PROG + " "


def documents():
    """README.md, docs/*.md and the READMEs of handset/ and bench/, by path relative to ROOT."""
    found = ["README.md", "handset/README.md", "bench/README.md"]
    found += sorted("docs/" + n for n in os.listdir(os.path.join(ROOT, "docs")) if n.endswith(".md"))
    return found


def command_lines(text):
    """The ./vantrelix command lines of a Markdown text: in code blocks (a shell's "$ " taken off,
    what follows three spaces or a "#" too, a usage's lines below it joined to it), and in code
    spans. Yields (line number, the command line, whether it is a span: a span in a sentence may
    end in an option it names without a value)."""
    for block in FENCE.finditer(text):
        first = text.count("\n", 0, block.start(1)) + 1
        lines = block.group(1).split("\n")
        i = 0
        while i < len(lines):
            line = re.sub(r"^\$ ", "", lines[i])
            if not line.startswith(PROG):
                i += 1
                continue
            # What follows three spaces or a "#" says what the command does.
            start, words = i, re.split(r"\s{3,}|\s#", line)[0].rstrip()
            name = words.split()[1]
            # A usage continues on the lines indented to the column after its command's name.
            indent = " " * len(PROG + name + " ")
            while i + 1 < len(lines) and lines[i + 1].startswith(indent) and lines[i + 1][len(indent)] != " ":
                i += 1
                words += " " + lines[i].strip()
            yield first + start, words, False
            i += 1
    outside = FENCE.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    for span in CODE.finditer(outside):
        yield outside.count("\n", 0, span.start()) + 1, span.group(1), True


def normal(text):
    return " ".join(text.split())


def usage_options(usage):
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", usage))


def lenient(parser):
    """The parser with no value checked: an example's FILE need not be there."""
    for action in parser._actions:
        action.type = None
    return parser


def parses(name, words):
    """None if the parser takes the command line words (an example), else what it said."""
    module = cli.module(name)
    if getattr(module, "PASSTHROUGH", False):
        return None

    class Refused(Exception):
        pass

    def error(message):
        raise Refused(message)
    _top, parsers = cli.parser_for([name])
    parser = lenient(parsers[name])
    parser.error = error
    try:
        args, extras = parser.parse_known_args(words)
    except Refused as e:
        return str(e)
    except SystemExit:
        return "exits"
    if extras:
        return "unknown argument '%s'" % extras[0]
    if name == "help":
        topic = args.topic
        if len(topic) > 1 or topic and not (cli.known(topic[0]) or topic[0] in cli.TOPICS):
            return "help of no command %s" % topic
    return None


def check_usages_name_their_options():
    """Each command's usage names the options of its parser, no more and no fewer (the trace
    options are its [TRACE OPTIONS]; hidden options and --help are no part of it)."""
    _top, parsers = cli.parser_for(cli.COMMANDS + cli.HIDDEN)
    trace = {o.name for o in trace_options.OPTIONS}
    for name, parser in parsers.items():
        module = cli.module(name)
        named = usage_options(module.USAGE)
        if getattr(module, "PASSTHROUGH", False):
            continue
        options = set()
        for action in parser._actions:
            if action.help == argparse.SUPPRESS or "--help" in action.option_strings:
                continue
            options.update(o for o in action.option_strings if o not in trace)
        check(named == options, "the usage of %s names %s, its parser has %s" % (
            name, sorted(named), sorted(options)))
        has_trace = bool(trace & {o for a in parser._actions for o in a.option_strings})
        check(("[TRACE OPTIONS]" in module.USAGE) == has_trace,
              "the usage of %s and its parser differ on the trace options" % name)
        check(module.USAGE.startswith(PROG + name), "the usage of %s starts '%s'" % (name, module.USAGE[:30]))


def check_documents():
    """Every command line of the documentation against the parser. Returns how many."""
    seen, usages, readme = 0, 0, {}
    for path in documents():
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = f.read()
        for number, line, span in command_lines(text):
            where = "%s:%d: %s" % (path, number, line)
            words = line.split()[1:]
            name = words[0]
            check(cli.known(name), "%s: no command %s" % (where, name))
            seen += 1
            if "[" in line:
                usages += 1
                check(normal(line) == normal(cli.module(name).USAGE),
                      "%s\n  is not the usage of %s:\n  %s" % (where, name, normal(cli.module(name).USAGE)))
                if path == "README.md":
                    readme[name] = line
            else:
                why = parses(name, words[1:])
                if why and span and why.endswith("expected one argument"):
                    why = parses(name, words[1:] + ["VALUE"])
                check(why is None, "%s\n  is refused by the parser: %s" % (where, why))
    # A usage without brackets (./vantrelix dist) is in the README's list as an example line.
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        commands = f.read().split("## Commands", 1)[1]
    plain = {line.split()[1] for _n, line, _s in command_lines(commands)}
    missing = [n for n in cli.COMMANDS if n not in readme and n not in plain]
    check(not missing, "the README's list of commands lacks %s" % ", ".join(missing))
    return seen, usages


def check_the_checks():
    """The checks catch what they are for: a usage one option short, an option no command has,
    an argument too many."""
    check(normal("./vantrelix watch [--for SECONDS]") != normal(cli.module("watch").USAGE), "a short usage passes")
    check(parses("watch", ["--frob"]) is not None, "an unknown option of an example passes")
    check(parses("watch", ["--for"]) is not None, "an option without its value passes")
    check(parses("shot", ["--trace", "walk.csv", "--at", "3"]) is None, "a good example is refused")
    check(parses("build", ["now"]) is not None, "an argument of build passes")
    check(parses("help", ["frob"]) is not None, "help of no command passes")
    lines = list(command_lines("```\n$ ./vantrelix run [--a B |\n                --c D]\n    summary\n"
                               "./vantrelix dist   what it does\n```\nand `./vantrelix help trace`.\n"))
    check(lines == [(2, "./vantrelix run [--a B | --c D]", False), (5, "./vantrelix dist", False),
                    (7, "./vantrelix help trace", True)],
          "the command lines of a text are read as %s" % lines)


def test():
    check_the_checks()
    check_usages_name_their_options()
    seen, usages = check_documents()
    check(seen >= 40 and usages >= 5, "only %d command lines (%d usages) found in the documentation" % (seen, usages))
    print("ok: %d command lines of the documentation (%d usages) against the parser of %d commands" % (
        seen, usages, len(cli.COMMANDS)))


if __name__ == "__main__":
    main({"usage": test})
