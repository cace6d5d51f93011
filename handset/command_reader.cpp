#include "command_reader.h"

#include <condition_variable>
#include <deque>
#include <mutex>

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

}  // namespace

struct CommandReader::Queue {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<Entry> entries;
    size_t bytes = 0;
    int stops = 0;  // stops among entries
    std::atomic<bool> stopAhead{false};
    bool closed = false;  // no one takes any more

    // False once closed.
    bool Put(Entry e) {
        size_t cost = Cost(e);
        bool stop = e.end || IsStop(e.parsed);
        std::unique_lock<std::mutex> lock(mu);
        changed.wait(lock, [&] { return closed || entries.empty() || bytes + cost <= kMaxQueuedBytes; });
        if (closed) return false;
        bytes += cost;
        if (stop) {
            ++stops;
            stopAhead = true;
        }
        entries.push_back(std::move(e));
        changed.notify_all();
        return true;
    }
};

CommandReader::CommandReader(std::unique_ptr<LineSource> in) : queue_(std::make_shared<Queue>()) {
    thread_ = std::thread([queue = queue_, source = std::move(in)] {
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
        std::lock_guard<std::mutex> lock(queue_->mu);
        queue_->closed = true;
        queue_->changed.notify_all();
    }
    // The thread holds the queue too; a read that never returns ends with the process.
    if (thread_.joinable()) thread_.detach();
}

CommandReader::Entry CommandReader::Take() {
    std::unique_lock<std::mutex> lock(queue_->mu);
    queue_->changed.wait(lock, [&] { return !queue_->entries.empty(); });
    Entry e = std::move(queue_->entries.front());
    queue_->entries.pop_front();
    queue_->bytes -= Cost(e);
    if (e.end || IsStop(e.parsed)) {
        --queue_->stops;
        queue_->stopAhead = queue_->stops > 0;
    }
    queue_->changed.notify_all();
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
