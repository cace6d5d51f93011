// The service's commands from one source (a script, stdin), read and parsed on a thread of their
// own ahead of the service: a stop that comes while the service is still at a command (opening a
// trace whose first line has not all come) is seen as it comes, not once that command is done.
#pragma once

#include <atomic>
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

    explicit CommandReader(std::unique_ptr<LineSource> in);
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
