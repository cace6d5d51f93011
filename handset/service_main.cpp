// gsensor-service.exe: the simulated handset's G-sensor service. Parses its options, starts the
// service and feeds it commands from a script and stdin.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command_reader.h"
#include "commands.h"
#include "narrow.h"
#include "service.h"
#include "trace.h"

using namespace handset;

namespace {

struct Options {
    bool ack = false;
    bool demo = false;
    bool readStdin = true;
    bool help = false;
    std::wstring script;
    std::vector<std::string> faults;  // as command lines
    std::vector<std::string> startState;  // command lines, applied before ready
    std::wstring trace;
    std::vector<std::string> traceWords;  // its options, as the trace command takes them
    std::wstring timing;
};

bool ParseOptions(int argc, wchar_t** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        if (a == L"--ack") {
            o->ack = true;
        } else if (a == L"--demo") {
            o->demo = true;
        } else if (a == L"--no-stdin") {
            o->readStdin = false;
        } else if (a == L"--help" || a == L"-h" || a == L"/?") {
            o->help = true;
        } else if (a == L"--loop" || a == L"--gravity") {
            o->traceWords.push_back(Narrow(a));
        } else if (a == L"--script" || a == L"--fault" || a == L"--trace" || a == L"--speed" ||
                   a == L"--from" || a == L"--to" || a == L"--fast-to" || a == L"--units" ||
                   a == L"--time-units" || a == L"--trace-timing" || a == L"--start-state") {
            if (i + 1 >= argc) {
                *error = Narrow(a) + " needs a value";
                return false;
            }
            std::wstring value = argv[++i];
            if (a == L"--script") {
                o->script = value;
            } else if (a == L"--trace") {
                o->trace = value;
            } else if (a == L"--trace-timing") {
                o->timing = value;
            } else if (a == L"--fault") {
                std::string line = "fault " + Narrow(value);
                std::replace(line.begin(), line.end(), '=', ' ');
                std::replace(line.begin(), line.end(), ',', ' ');
                Parsed p = ParseCommand(line);
                if (p.kind != Parsed::Ok) {
                    *error = "--fault " + Narrow(value) + ": " + p.error;
                    return false;
                }
                o->faults.push_back(line);
            } else if (a == L"--start-state") {
                // Numbered, so that a tool can tell which line of its scenario it was.
                std::string line = Narrow(value);
                std::string where = "--start-state " + std::to_string(o->startState.size() + 1) + ": ";
                Parsed p = ParseCommand(line);
                if (p.kind == Parsed::Bad) {
                    *error = where + p.error;
                    return false;
                }
                if (p.kind == Parsed::Blank || !IsStartState(p.command.verb)) {
                    *error = where + "'" + QuoteText(line) +
                             "' is not a state (tilt, angle, gravity, pose, orient, raw orient, "
                             "demo, fault, event-lag)";
                    return false;
                }
                o->startState.push_back(line);
            } else {
                o->traceWords.push_back(Narrow(a));
                o->traceWords.push_back(Narrow(value));
            }
        } else {
            *error = "unknown option '" + Narrow(a) + "' (--help lists them)";
            return false;
        }
    }
    if (o->trace.empty() && !o->traceWords.empty()) {
        *error = o->traceWords[0] + " goes with --trace FILE";
        return false;
    }
    return true;
}

// One command: applied, its error said with its line, answered when the service acks.
// Returns false once a quit was applied.
bool RunOne(Service& service, const CommandReader::Entry& e, const std::atomic<bool>* stopAhead,
            const std::string& where, const std::string& ackPrefix, bool ack) {
    const Parsed& p = e.parsed;
    std::string error = p.error;
    bool ok = p.kind == Parsed::Ok && service.Apply(p.command, &error, stopAhead);
    if (!ok) PrintErr(where + "line " + std::to_string(e.number) + ": " + error);
    if (ok && p.command.verb == Verb::Sync) PrintOut("sync " + p.command.token);
    if (ack) PrintOut((ok ? "ok " : "error ") + ackPrefix + std::to_string(e.number));
    return !(ok && p.command.verb == Verb::Quit);
}

// Runs one source of commands; returns false once a quit was applied.
bool RunCommands(Service& service, std::unique_ptr<LineSource> in, const std::string& where,
                 const std::string& ackPrefix, bool ack) {
    // A sample the reader runs itself stops no command: the service waits for the next line.
    CommandReader reader(std::move(in), [&](const CommandReader::Entry& e) {
        RunOne(service, e, nullptr, where, ackPrefix, ack);
    });
    const std::atomic<bool>* stopAhead = reader.StopAhead();
    for (;;) {
        CommandReader::Entry e = reader.Take();
        if (e.end) {
            if (!e.failure.empty()) PrintErr(where + "line " + std::to_string(e.number + 1) + ": " + e.failure);
            return true;
        }
        if (!RunOne(service, e, stopAhead, where, ackPrefix, ack)) return false;
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, &options, &error)) {
        PrintErr(error);
        return 2;
    }
    if (options.help) {
        std::fputs(GrammarHelp(), stdout);
        return 0;
    }
    // Commands are bytes: a script is opened as a file, not as text, so a Ctrl-Z in it is one
    // more bad byte and not the end.
    std::unique_ptr<LineSource> script;
    if (!options.script.empty()) {
        std::string why;
        script = OpenFileLines(options.script, &why);
        if (!script) {
            PrintErr("cannot open script '" + Narrow(options.script) + "': " + why);
            return 2;
        }
    }
    OpenedTrace trace;
    if (!options.trace.empty()) {
        TraceOptions traceOptions;
        std::vector<std::string> words{"trace", Narrow(options.trace)};
        words.insert(words.end(), options.traceWords.begin(), options.traceWords.end());
        if (!ParseTraceOptions(words, 2, &traceOptions, &error) ||
            !OpenTrace(Narrow(options.trace), traceOptions, &trace, &error)) {
            PrintErr("--trace: " + error);
            return 2;
        }
    }
    FILE* timing = nullptr;
    if (!options.timing.empty()) {
        timing = _wfopen(options.timing.c_str(), L"w");
        if (!timing) {
            PrintErr("cannot write '" + Narrow(options.timing) + "'");
            return 2;
        }
    }

    Service service;
    service.SetTimingLog(timing);
    if (!service.Start(options.demo, options.ack, &error)) {
        PrintErr(error);
        service.Stop();
        return 1;
    }
    for (const std::string& line : options.faults) service.Apply(ParseCommand(line).command, &error);
    for (size_t i = 0; i < options.startState.size(); ++i) {
        if (!service.Apply(ParseCommand(options.startState[i]).command, &error)) {
            PrintErr("--start-state " + std::to_string(i + 1) + ": " + error);
            service.Stop();
            return 1;
        }
    }
    if (options.ack) {
        PrintOut("ready");
    } else {
        PrintErr("ready; one command a line, 'quit' to stop (--help lists them)");
    }
    // A trace given here is playing by the first state line.
    if (trace.reader) service.PlayTrace(std::move(trace));
    service.AnnounceState();

    bool running = true;
    if (script) {
        std::string name = Narrow(options.script);
        running = RunCommands(service, std::move(script), name + ": ", name + ":", options.ack);
    }
    if (running && options.readStdin) {
        RunCommands(service, HandleLines(GetStdHandle(STD_INPUT_HANDLE)), "", "", options.ack);
    } else if (running) {
        Sleep(INFINITE);  // until killed; the console handler marks the service gone
    }
    service.Stop();
    if (timing) std::fclose(timing);
    return 0;
}
