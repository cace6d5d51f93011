#include "command_reader.h"

#include <windows.h>

#include <deque>

namespace handset {
namespace {

// What the reader may hold ahead of the service: a writer that floods it waits, memory does not
// grow. A line is kept parsed, at most 1 MiB of it.
constexpr size_t kMaxQueuedBytes = 16 << 20;
constexpr size_t kEntryBytes = 256;  // what an entry costs besides its words

size_t Cost(const CommandReader::Entry& e) {
    size_t n = kEntryBytes + e.parsed.error.size() + e.parsed.command.token.size() +
               e.parsed.command.samples.size() * sizeof(double);
    return n;
}

// Win32's own lock and condition variable, not the C++ library's: the library's wait and wake
// go through semaphores, two calls to the wine server and a switch to it for every line handed
// over; these wait on the address (a futex), the reader waking the service directly.
class Lock {
public:
    explicit Lock(SRWLOCK* l) : l_(l) { AcquireSRWLockExclusive(l_); }
    ~Lock() { ReleaseSRWLockExclusive(l_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    SRWLOCK* l_;
};

}  // namespace

struct CommandReader::Queue {
    SRWLOCK mu = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    std::deque<Entry> entries;
    size_t bytes = 0;
    int stops = 0;  // stops among entries
    std::atomic<bool> stopAhead{false};
    bool closed = false;  // no one takes any more
    bool taking = false;  // Take waits, its caller done with every entry before

    // Whether the service waits in Take with nothing ahead of it: it goes on waiting until the
    // reader puts the next entry, so a sample the reader runs meanwhile keeps its place in order.
    bool Idle() {
        Lock lock(&mu);
        return taking && entries.empty() && !closed;
    }

    // False once closed.
    bool Put(Entry e) {
        size_t cost = Cost(e);
        bool stop = e.end || IsStop(e.parsed);
        Lock lock(&mu);
        while (!closed && !entries.empty() && bytes + cost > kMaxQueuedBytes) {
            SleepConditionVariableSRW(&changed, &mu, INFINITE, 0);
        }
        if (closed) return false;
        bytes += cost;
        if (stop) {
            ++stops;
            stopAhead = true;
        }
        entries.push_back(std::move(e));
        WakeAllConditionVariable(&changed);
        return true;
    }
};

CommandReader::CommandReader(std::unique_ptr<LineSource> in, std::function<void(const Entry&)> run)
    : queue_(std::make_shared<Queue>()) {
    thread_ = std::thread([queue = queue_, source = std::move(in), run = std::move(run)] {
        int number = 0;
        for (std::string line; source->Next(&line);) {
            ++number;
            if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);  // BOM
            Entry e;
            e.number = number;
            if (source->FullLength() > line.size()) {
                e.parsed.kind = Parsed::Bad;
                e.parsed.error = "the line is too long (" + std::to_string(source->FullLength()) + " bytes)";
            } else {
                e.parsed = ParseCommand(line);
            }
            if (e.parsed.kind == Parsed::Blank) continue;
            if (run && e.parsed.kind == Parsed::Ok && e.parsed.command.verb == Verb::Sample && queue->Idle()) {
                run(e);
                continue;
            }
            if (!queue->Put(std::move(e))) return;
        }
        Entry end;
        end.number = number;
        end.end = true;
        end.failure = source->Failure();
        queue->Put(std::move(end));
    });
}

CommandReader::~CommandReader() {
    {
        Lock lock(&queue_->mu);
        queue_->closed = true;
        WakeAllConditionVariable(&queue_->changed);
    }
    // The thread holds the queue too; a read that never returns ends with the process.
    if (thread_.joinable()) thread_.detach();
}

CommandReader::Entry CommandReader::Take() {
    Lock lock(&queue_->mu);
    queue_->taking = true;
    while (queue_->entries.empty()) SleepConditionVariableSRW(&queue_->changed, &queue_->mu, INFINITE, 0);
    queue_->taking = false;
    Entry e = std::move(queue_->entries.front());
    queue_->entries.pop_front();
    queue_->bytes -= Cost(e);
    if (e.end || IsStop(e.parsed)) {
        --queue_->stops;
        queue_->stopAhead = queue_->stops > 0;
    }
    WakeAllConditionVariable(&queue_->changed);
    return e;
}

const std::atomic<bool>* CommandReader::StopAhead() const { return &queue_->stopAhead; }

bool CommandReader::IsStop(const Parsed& p) {
    if (p.kind != Parsed::Ok) return false;
    Verb v = p.command.verb;
    return IsPose(v) || (v == Verb::Demo && p.command.on) || v == Verb::Trace || v == Verb::TraceStop ||
           v == Verb::Sample || v == Verb::Quit;
}

}  // namespace handset
