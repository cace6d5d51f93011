// The service's commands from one source (a script, stdin), read and parsed on a thread of their
// own ahead of the service: a stop that comes while the service is still at a command (opening a
// trace whose first line has not all come) is seen as it comes, not once that command is done.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "commands.h"
#include "trace.h"

namespace handset {

class CommandReader {
public:
    struct Entry {
        int number = 0;  // the line's, counting blank and comment lines
        Parsed parsed;
        bool end = false;     // no more lines; failure says why when it was not the input's end
        std::string failure;
    };

    // run, when given, takes a streamed sample on the reader's own thread when the service is
    // waiting in Take with nothing ahead of it: what Take's caller would do with the entry, done
    // without waking the caller (a live feed sends a line an event).
    explicit CommandReader(std::unique_ptr<LineSource> in, std::function<void(const Entry&)> run = nullptr);
    // A source still being read (stdin waiting for its writer) is left to the process's end.
    ~CommandReader();
    // The next line that is not blank, or the end; waits for it.
    Entry Take();
    // Set while a stop (a pose, demo on, a trace, trace stop, a sample, quit, the end) has been
    // read that Take has not given yet.
    const std::atomic<bool>* StopAhead() const;

    // What ends a trace that is playing or being opened.
    static bool IsStop(const Parsed& p);

private:
    struct Queue;
    std::shared_ptr<Queue> queue_;
    std::thread thread_;
};

}  // namespace handset
