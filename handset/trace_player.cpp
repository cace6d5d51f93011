// The trace player: one recording as it plays, on a thread of its own, each sample applied at
// its time (or at once before a --fast-to cue), a stop heard whatever it is doing.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "service.h"

namespace handset {

namespace {

constexpr double kClockRangeUs = 9.2e18;  // under INT64_MAX

std::string Seconds(double s, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*g", digits, s);
    return text;
}

}  // namespace

// One trace as it plays, on the player's thread: the reader, the clock that says when each
// sample is due, and where it is, for the report it prints once a second.
class Service::Player {
public:
    Player(Service& service, OpenedTrace trace, uint64_t generation)
        : service_(service), trace_(std::move(trace)), o_(trace_.options), generation_(generation),
          name_("trace " + QuoteText(trace_.name) + ": "), origin_(NowUs()), anchorUs_(origin_),
          fast_(o_.fastTo > o_.from), at_(o_.from), appliedUs_(origin_), waitingFor_(o_.from),
          reportUs_(origin_) {
        double length = trace_.reader->Length();
        total_ = o_.to >= 0 && (length < 0 || o_.to < length) ? o_.to : length;
    }
    void Run();

private:
    bool StartPass(TraceSample* cur);
    bool NextSample(TraceSample* cur);
    bool Play(const TraceSample& s);
    bool WaitUntilUs(int64_t due);
    void Report(int64_t now, bool last = false);
    void SayNotes() {
        for (const std::string& note : trace_.reader->TakeNotes()) PrintErr(name_ + note);
    }
    bool Stopping() const { return stopped_ || service_.traceStopping_; }

    Service& service_;
    OpenedTrace trace_;
    const TraceOptions& o_;
    const uint64_t generation_;
    const std::string name_;  // "trace FILE: ", for messages
    std::string why_;         // what ended it, when it was not its end or a stop
    bool stopped_ = false;
    // The clock: seconds of the recording played from --from over every pass of a --loop (the
    // tracker's time too), due at anchorUs_ + (played - anchorPlayed_) / speed, so that waiting
    // late once delays that sample only, never the rest. Before --fast-to every sample is due at
    // once; the anchor then moves to where that part ended.
    const int64_t origin_;
    int64_t anchorUs_;
    double anchorPlayed_ = 0;
    bool fast_;
    double passStart_ = 0;   // seconds played when the pass was at --from
    double lastPlayed_ = 0;  // the last sample applied
    double gap_ = 0.01;      // the last interval between samples, left again before a --loop's next pass
    TraceSample next_;       // read past --from, to play after the pass's first sample
    bool haveNext_ = false;
    // Where the recording is: the last sample applied, when, and the one waited for.
    double at_;
    int64_t appliedUs_;
    double waitingFor_;
    double total_;
    int64_t reportUs_;
};

void Service::PlayLoop(OpenedTrace trace, uint64_t generation) {
    Player(*this, std::move(trace), generation).Run();
}

void Service::Player::Run() {
    TraceReader& reader = *trace_.reader;
    double endedAt = -1;  // where the recording stopped on its own
    for (int pass = 0;; ++pass) {
        TraceSample cur;
        if (pass > 0 && !reader.Rewind(&why_)) break;
        bool started = StartPass(&cur);
        SayNotes();
        if (!started) break;
        lastPlayed_ = passStart_;
        bool more = true;
        while (more && !(o_.to >= 0 && cur.t > o_.to) && Play(cur)) more = NextSample(&cur);
        if (Stopping() || !why_.empty()) break;
        if (!o_.loop) {
            endedAt = more ? o_.to : at_;
            break;
        }
        passStart_ = lastPlayed_ + gap_;
        if (fast_) {
            // A cue past the end: the fast part was the whole pass, and the next one starts
            // from where it ended, as from a cue.
            fast_ = false;
            anchorUs_ = NowUs();
            anchorPlayed_ = lastPlayed_;
        }
    }
    // Said once, however the trace ended.
    if (int64_t held = reader.HeldRows()) {
        PrintErr(name_ + std::to_string(held) + (held == 1 ? " row" : " rows") +
                 " without a value held the sample before");
    }
    if (Stopping()) return;
    if (!why_.empty()) {
        PrintErr(name_ + why_);
        // With --ack a tool hears it on stdout too, before the state line that says the trace
        // stopped: a recording that stopped early is not one that ended.
        if (service_.ack_) PrintOut("trace-error " + why_);
    } else {
        at_ = endedAt;
        Report(NowUs(), true);
    }
    service_.FinishTrace(generation_);
}

// A pass's first sample: with --from the last one at or before it (the handset starts in that
// pose) and next_, the one after it. False when stopped, or with why_: a bad line, or a --from
// at or past the end, which a --loop would otherwise read through again and again.
bool Service::Player::StartPass(TraceSample* cur) {
    TraceReader& reader = *trace_.reader;
    haveNext_ = false;
    if (!reader.Next(cur, &why_)) return false;
    if (o_.from <= 0) return true;
    for (int64_t lines = 0;; ++lines) {
        if (Stopping()) return false;
        if (lines % 1024 == 0) Report(NowUs());  // a long skip is still seen to be at --from
        if (!reader.Next(&next_, &why_)) {
            if (why_.empty() && !Stopping()) {
                why_ = "line " + std::to_string(cur->line) + ": --from " + Seconds(o_.from, 9) +
                       " is at or past the end of the recording (its last sample is at " +
                       Seconds(cur->t, 6) + " s)";
            }
            return false;
        }
        if (next_.t > o_.from) {
            haveNext_ = true;
            return true;
        }
        *cur = next_;
    }
}

bool Service::Player::NextSample(TraceSample* cur) {
    if (haveNext_) {
        haveNext_ = false;
        *cur = next_;
        return true;
    }
    bool more = trace_.reader->Next(cur, &why_);
    SayNotes();
    return more;
}

// Waits until the sample is due and applies it; false when stopped, or with why_.
bool Service::Player::Play(const TraceSample& s) {
    double played = passStart_ + std::max(s.t - o_.from, 0.0);
    if (fast_ && s.t >= o_.fastTo) {
        fast_ = false;
        anchorUs_ = NowUs();
        anchorPlayed_ = passStart_ + (o_.fastTo - o_.from);
    }
    int64_t due = NowUs();
    if (!fast_) {
        double delayUs = (played - anchorPlayed_) / o_.speed * 1e6;
        // The clock counts microseconds in 64 bits: a sample due past that would wrap round
        // to one due at once.
        if (!(delayUs < kClockRangeUs - static_cast<double>(anchorUs_))) {
            why_ = "line " + std::to_string(s.line) + ": the sample at " + Seconds(s.t, 6) +
                   " s is due beyond the player's clock (it counts to 292 thousand years)";
            return false;
        }
        due = anchorUs_ + std::llround(delayUs);
    }
    waitingFor_ = s.t;
    if (!WaitUntilUs(due)) return false;
    int64_t applied = NowUs();
    // False once a stop has begun: its generation comes first.
    if (!service_.ApplySample(s, played, generation_)) {
        stopped_ = true;
        return false;
    }
    if (FILE* timing = service_.timing_) {
        std::fprintf(timing, "%lld %lld %lld\n", static_cast<long long>(s.line),
                     static_cast<long long>(due - origin_), static_cast<long long>(applied - origin_));
        std::fflush(timing);
    }
    if (played > lastPlayed_) gap_ = played - lastPlayed_;
    lastPlayed_ = played;
    at_ = s.t;
    appliedUs_ = applied;
    Report(applied);
    return true;
}

// Waits for the moment due (NowUs time), never returning before it; false when stopped, also
// for a sample already due.
bool Service::Player::WaitUntilUs(int64_t due) {
    for (;;) {
        if (Stopping()) return false;
        int64_t now = NowUs();
        Report(now);
        int64_t left = std::min(due, service_.ack_ ? reportUs_ : due) - now;
        if (due <= now) return true;
        // Rounded up: a wait that ends early would apply the sample early.
        DWORD ms = static_cast<DWORD>((std::max<int64_t>(left, 1) + 999) / 1000);
        if (WaitForSingleObject(service_.traceStop_, ms) == WAIT_OBJECT_0) return false;
    }
}

// Under --ack, once a second and at the end: "trace at=S total=S", seconds of the recording
// from its first sample; at moves with the clock between samples, total is where it will end.
void Service::Player::Report(int64_t now, bool last) {
    // Not before the first state line, which a --trace given at start-up comes before.
    if (!service_.ack_ || !service_.announced_ || (!last && now < reportUs_)) return;
    double at = last ? at_ : std::min(waitingFor_, at_ + (now - appliedUs_) / 1e6 * o_.speed);
    char text[96];
    if (total_ >= 0) {
        std::snprintf(text, sizeof text, "trace at=%.2f total=%.2f", std::max(at, 0.0), total_);
    } else {
        std::snprintf(text, sizeof text, "trace at=%.2f total=?", std::max(at, 0.0));
    }
    PrintOut(text);
    while (reportUs_ <= now) reportUs_ += 1000000;
}

}  // namespace handset
