// gsensor-service.exe: the simulated handset's G-sensor service. It owns the service event, the
// shared state and the orientation registry value, runs the demo motion and applies commands
// from a scenario file and stdin.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "handset_shared.h"
#include "motion.h"
#include "narrow.h"
#include "trace.h"

using namespace handset;

namespace {

constexpr char kModule[] = "gsensor-service";
constexpr double kResumeBlend = 1.0;  // seconds from an injected pose back onto the demo path
constexpr DWORD kDemoTickMs = 50;
constexpr DWORD kShakeTickMs = 20;

std::string Win32Message(const char* what, DWORD error) {
    char text[64];
    wsprintfA(text, " failed (error %lu)", error);
    return std::string(what) + text;
}

std::wstring Widen(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(n > 0 ? n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The player's and the main thread's lines never interleave; written by length, so nothing in
// a message can end it early.
std::mutex g_printMu;

void PrintOut(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_printMu);
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void PrintErr(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_printMu);
    std::string text = "gsensor-service: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

int64_t NowUs() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<int64_t>(now.QuadPart / frequency * 1000000 +
                                now.QuadPart % frequency * 1000000 / frequency);
}

Shared* volatile g_sharedForCtrl = nullptr;

BOOL WINAPI OnConsoleCtrl(DWORD) {
    // The process is about to be ended without running Stop(); holders of the view should not
    // believe a service is still there.
    if (Shared* s = g_sharedForCtrl) InterlockedExchange(&s->serviceRunning, 0);
    return FALSE;
}

struct OpenedTrace {
    std::unique_ptr<TraceReader> reader;
    TraceOptions options;
    std::string name;  // as given, for messages
};

// Opens a recording and reads its header and first sample; *error names the file and line.
bool OpenTrace(const std::string& name, const TraceOptions& options, OpenedTrace* out,
               std::string* error) {
    std::string why;
    std::unique_ptr<LineSource> lines = OpenFileLines(Widen(name), &why);
    auto reader = std::make_unique<TraceReader>();
    if (!lines || !reader->Open(std::move(lines), options, &why)) {
        *error = "trace " + QuoteText(name) + ": " + why;
        return false;
    }
    out->reader = std::move(reader);
    out->options = options;
    out->name = name;
    return true;
}

class Service {
public:
    bool Start(bool demo, bool ack, std::string* error);
    void Stop();
    // Applies everything but sync and quit, which the command loop handles itself.
    bool Apply(const Command& cmd, std::string* error);
    // Prints the first state line (after "ready") and from then on every change.
    void AnnounceState();
    void PlayTrace(OpenedTrace trace);
    // Stops a trace; with settle the handset holds the last sample as a pose it rests in.
    // notify is false when the caller's own change prints the state.
    void StopTrace(bool settle = false, bool notify = true);
    void SetTimingLog(FILE* f) { timing_ = f; }
    // A live feed's samples, applied as they come; the first after anything else starts a new
    // stream (the tracker from the orientation the handset has).
    bool ApplyLiveSample(const Command& cmd, std::string* error);
    void EndLive(bool settle);

private:
    void NotifyStateLocked();
    void PublishLocked();
    class Player;
    void JoinPlayer();  // with traceMu_ held
    void PlayLoop(OpenedTrace trace, uint64_t generation);
    bool ApplySample(const TraceSample& s, double traceTime, uint64_t generation);
    void FinishTrace(uint64_t generation);
    void SettleLocked();
    void ShakeLoop();
    void SetPoseLocked(Vec3 gravity);
    bool WriteOrientationLocked(uint32_t value, std::string* error);
    // Returns false with a note when the handset would not deliver the message.
    bool Post(UINT message, uint64_t wParam, std::string* note);
    void EventLoop();
    void DemoLoop();

    HANDLE event_ = nullptr;
    HANDLE stop_ = nullptr;
    HANDLE mapping_ = nullptr;
    HKEY key_ = nullptr;
    Shared* s_ = nullptr;

    std::mutex mu_;  // guards everything below and the single-writer reading seqlock
    HandsetTiltRecord reading_{};
    Vec3 pose_{0, 0, -1};
    int orientation_ = kFaceUp;
    bool demoOn_ = false;
    double demoTime_ = 0;
    Vec3 blendFrom_{};
    double blendLeft_ = 0;
    int nextNavEvent_ = 1;
    std::atomic<DWORD> eventLagMs_{0};
    bool ack_ = false;
    std::atomic<bool> announced_{false};  // the first state line is out: reports may follow
    std::string lastState_;
    bool tracing_ = false;
    uint64_t traceGeneration_ = 0;
    OrientationTracker tracker_;
    double traceTime_ = 0;  // the tracker's clock: seconds of the recording played
    bool live_ = false;     // a live feed's samples drive the tracker, in the phone's time
    int64_t shakeStartUs_ = 0;
    double shakeSeconds_ = 0;  // 0: not shaking
    FILE* timing_ = nullptr;

    std::mutex traceMu_;  // serialises starting and stopping the player
    HANDLE traceStop_ = nullptr;
    std::atomic<bool> traceStopping_{false};  // with traceStop_: the player is to end now
    HANDLE shakeKick_ = nullptr;
    std::thread eventThread_;
    std::thread demoThread_;
    std::thread traceThread_;
    std::thread shakeThread_;
};

bool Service::Start(bool demo, bool ack, std::string* error) {
    ack_ = ack;
    if (HANDLE other = OpenEventW(SYNCHRONIZE, FALSE, kServiceEventName)) {
        CloseHandle(other);
        *error = "another service is running (the HTC_GSENSOR_SERVICESTART event exists)";
        return false;
    }

    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                  sizeof(Shared), kMappingName);
    if (!mapping_) {
        *error = Win32Message("CreateFileMappingW", GetLastError());
        return false;
    }
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    s_ = static_cast<Shared*>(
        MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Shared)));
    if (!s_) {
        *error = Win32Message("MapViewOfFile", GetLastError());
        return false;
    }
    // A mapping still held by clients of an earlier service keeps its call record and the
    // libraries' bookkeeping; faults and the reading belong to this service and start afresh.
    if (!existed || !IsReady(s_)) {
        ZeroMemory(s_, sizeof(Shared));
        s_->version = kLayoutVersion;
        s_->size = sizeof(Shared);
        s_->callFirst = 1;
    }
    ZeroMemory(s_->faults, sizeof s_->faults);

    demoOn_ = demo;
    pose_ = demo ? DemoGravityAt(0) : PresetGravity(kFaceUp);
    reading_ = ReadingFromGravity(pose_);
    orientation_ = DeriveOrientation(pose_, kNoOrientation);
    WriteReading(s_, reading_);
    s_->servicePid = static_cast<LONG>(GetCurrentProcessId());
    InterlockedExchange(&s_->serviceRunning, 1);
    InterlockedExchange(&s_->magic, static_cast<LONG>(kMagic));
    g_sharedForCtrl = s_;
    SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);

    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kOrientationKey, 0, nullptr, 0,
                                 KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key_, nullptr);
    if (rc != ERROR_SUCCESS) {
        *error = Win32Message("RegCreateKeyExW(HKLM\\Software\\HTC\\HTCSensor\\GSensor)", rc);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!WriteOrientationLocked(static_cast<uint32_t>(orientation_), error)) return false;
    }

    event_ = CreateEventW(nullptr, TRUE, FALSE, kServiceEventName);
    if (!event_ || GetLastError() == ERROR_ALREADY_EXISTS) {
        *error = event_ ? "another service started at the same time"
                        : Win32Message("CreateEventW(HTC_GSENSOR_SERVICESTART)", GetLastError());
        return false;
    }
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    traceStop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    shakeKick_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    eventThread_ = std::thread([this] { EventLoop(); });
    demoThread_ = std::thread([this] { DemoLoop(); });
    shakeThread_ = std::thread([this] { ShakeLoop(); });
    return true;
}

void Service::Stop() {
    if (traceStop_) StopTrace();
    if (stop_) SetEvent(stop_);
    if (eventThread_.joinable()) eventThread_.join();
    if (demoThread_.joinable()) demoThread_.join();
    if (shakeThread_.joinable()) shakeThread_.join();
    if (traceStop_) CloseHandle(traceStop_);
    if (shakeKick_) CloseHandle(shakeKick_);
    traceStop_ = shakeKick_ = nullptr;
    if (s_) InterlockedExchange(&s_->serviceRunning, 0);
    // Closing our handle removes the event's name: the viewer's probe now fails.
    if (event_) CloseHandle(event_);
    if (stop_) CloseHandle(stop_);
    if (key_) RegCloseKey(key_);
    g_sharedForCtrl = nullptr;
    if (s_) UnmapViewOfFile(s_);
    if (mapping_) CloseHandle(mapping_);
    event_ = stop_ = mapping_ = nullptr;
    key_ = nullptr;
    s_ = nullptr;
}

void Service::EventLoop() {
    HANDLE handles[2] = {stop_, event_};
    while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        if (DWORD lag = eventLagMs_) {
            if (WaitForSingleObject(stop_, lag) == WAIT_OBJECT_0) break;
        }
        // Recorded before the reset: a library waiting for the reset then records after us.
        AppendCall(s_, kModule, "ServiceEventSet", nullptr, 0, 1, 0);
        ResetEvent(event_);
    }
}

void Service::DemoLoop() {
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    while (WaitForSingleObject(stop_, kDemoTickMs) == WAIT_TIMEOUT) {
        auto now = Clock::now();
        // A stalled tick is not allowed to make the handset jump.
        double dt = std::min(std::chrono::duration<double>(now - last).count(), 0.2);
        last = now;
        std::vector<NavEvent> due;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!demoOn_) continue;
            demoTime_ += dt;
            Vec3 g = DemoGravityAt(demoTime_);
            if (blendLeft_ > 0) {
                blendLeft_ = std::max(blendLeft_ - dt, 0.0);
                g = Blend(blendFrom_, g, 1.0 - blendLeft_ / kResumeBlend);
            }
            SetPoseLocked(g);
            int reached = static_cast<int>(std::floor(demoTime_ / kDemoNavInterval));
            while (nextNavEvent_ <= reached) due.push_back(DemoNavEvent(nextNavEvent_++));
        }
        std::string note;
        for (const NavEvent& e : due) Post(e.message, e.wParam, &note);
    }
}

void Service::AnnounceState() {
    std::lock_guard<std::mutex> lock(mu_);
    announced_ = true;
    NotifyStateLocked();
}

void Service::NotifyStateLocked() {
    std::string state = std::string("state demo=") + (demoOn_ ? "on" : "off") +
                        " trace=" + (tracing_ ? "playing" : "none");
    if (!ack_ || !announced_ || state == lastState_) return;
    lastState_ = state;
    PrintOut(state);
}

// The reading the libraries see: the pose's, with a shake on top while one lasts.
void Service::PublishLocked() {
    HandsetTiltRecord r = reading_;
    if (shakeSeconds_ > 0) {
        double s = (NowUs() - shakeStartUs_) / 1e6;
        if (s < shakeSeconds_) {
            Vec3 off = ShakeOffset(s, shakeSeconds_);
            r = ReadingFromGravity({r.tiltX / kMilliG + off.x, r.tiltY / kMilliG + off.y,
                                    r.tiltZ / kMilliG + off.z});
        } else {
            shakeSeconds_ = 0;
        }
    }
    WriteReading(s_, r);
}

void Service::ShakeLoop() {
    HANDLE handles[2] = {stop_, shakeKick_};
    while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        for (bool shaking = true; shaking;) {
            if (WaitForSingleObject(stop_, kShakeTickMs) == WAIT_OBJECT_0) return;
            std::lock_guard<std::mutex> lock(mu_);
            PublishLocked();  // the last tick, past the end, puts the pose back
            shaking = shakeSeconds_ > 0;
        }
    }
}

void Service::PlayTrace(OpenedTrace trace) {
    std::lock_guard<std::mutex> serial(traceMu_);
    JoinPlayer();
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mu_);
        demoOn_ = false;
        tracing_ = true;
        generation = ++traceGeneration_;
        tracker_ = OrientationTracker(orientation_);
        traceTime_ = 0;
        NotifyStateLocked();
    }
    traceStopping_ = false;
    ResetEvent(traceStop_);
    trace.reader->SetCancel(&traceStopping_);
    traceThread_ = std::thread(
        [this, generation](OpenedTrace t) { PlayLoop(std::move(t), generation); }, std::move(trace));
}

// The player may be behind its samples (nothing to wait for), skipping to a --from or reading
// a line: it looks at the flag between any two lines and samples, and the event ends a wait.
// The generation goes first, so that no sample of the old trace lands once this has begun.
void Service::JoinPlayer() {
    if (!traceThread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++traceGeneration_;
    }
    traceStopping_ = true;
    SetEvent(traceStop_);
    traceThread_.join();
}

void Service::StopTrace(bool settle, bool notify) {
    std::lock_guard<std::mutex> serial(traceMu_);
    JoinPlayer();
    std::lock_guard<std::mutex> lock(mu_);
    if (tracing_) {
        tracing_ = false;
        if (settle) SettleLocked();
        if (notify) NotifyStateLocked();
    }
}

void Service::FinishTrace(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation != traceGeneration_ || !tracing_) return;
    tracing_ = false;
    SettleLocked();
    NotifyStateLocked();
}

// The handset keeps the last sample's pose from now on: the orientation it rests in is the one
// the tracker comes to once its smoothing and dwell have passed.
void Service::SettleLocked() {
    double t = traceTime_ + 10 * kOrientationSmoothing;
    tracker_.Update(pose_, t);
    int code = tracker_.Update(pose_, t + kOrientationDwell);
    if (code != orientation_ && code >= 0) {
        std::string error;
        if (!WriteOrientationLocked(static_cast<uint32_t>(code), &error)) PrintErr(error);
    }
}

bool Service::ApplySample(const TraceSample& s, double traceTime, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation != traceGeneration_) return false;
    Vec3 g{s.milliG.x / kMilliG, s.milliG.y / kMilliG, s.milliG.z / kMilliG};
    pose_ = g;
    reading_ = ReadingFromGravity(g);
    PublishLocked();
    traceTime_ = traceTime;
    int code = tracker_.Update(g, traceTime);
    if (code != orientation_ && code >= 0) {
        std::string error;
        if (!WriteOrientationLocked(static_cast<uint32_t>(code), &error)) PrintErr(error);
    }
    return true;
}

namespace {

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
        fast_ = false;  // only the first pass is cued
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

// Waits until the sample is due and applies it; false when stopped.
bool Service::Player::Play(const TraceSample& s) {
    double played = passStart_ + std::max(s.t - o_.from, 0.0);
    if (fast_ && s.t >= o_.fastTo) {
        fast_ = false;
        anchorUs_ = NowUs();
        anchorPlayed_ = passStart_ + (o_.fastTo - o_.from);
    }
    int64_t paced = anchorUs_ + static_cast<int64_t>(std::llround((played - anchorPlayed_) / o_.speed * 1e6));
    int64_t due = fast_ ? NowUs() : paced;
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

bool Service::ApplyLiveSample(const Command& cmd, std::string* error) {
    std::lock_guard<std::mutex> lock(mu_);
    // The parser has seen that the line's own times do not go back; its first against the stream's
    // last is all that is left, before any is applied.
    const std::vector<double>& v = cmd.samples;
    size_t count = v.size() / 4;
    if (live_ && v[0] < traceTime_) {
        char text[160];
        std::snprintf(text, sizeof text, "%stime %.6f s goes back (the last sample was at %.6f s)",
                      (count > 1 ? "sample 1 of " + std::to_string(count) + ": " : std::string()).c_str(), v[0],
                      traceTime_);
        *error = text;
        return false;
    }
    if (!live_) {
        live_ = true;
        tracker_ = OrientationTracker(orientation_);
    }
    demoOn_ = false;
    NotifyStateLocked();
    for (size_t k = 0; k < count; ++k) {
        const double* s = &v[k * 4];
        Vec3 g{s[1] / kMilliG, s[2] / kMilliG, s[3] / kMilliG};
        pose_ = g;
        reading_ = ReadingFromGravity(g);
        PublishLocked();
        traceTime_ = s[0];
        int code = tracker_.Update(g, s[0]);
        if (code != orientation_ && code >= 0 && !WriteOrientationLocked(static_cast<uint32_t>(code), error)) {
            if (count > 1) *error = "sample " + std::to_string(k + 1) + " of " + std::to_string(count) + ": " + *error;
            return false;
        }
    }
    return true;
}

// With settle the handset rests in the last sample as at a trace's end, so that a feed saved and
// played back as a recording ends in the same orientation.
void Service::EndLive(bool settle) {
    std::lock_guard<std::mutex> lock(mu_);
    if (live_ && settle) SettleLocked();
    live_ = false;
}

void Service::SetPoseLocked(Vec3 gravity) {
    pose_ = gravity;
    reading_ = ReadingFromGravity(gravity);
    PublishLocked();
    int code = DeriveOrientation(gravity, orientation_);
    if (code != orientation_) {
        std::string error;
        if (!WriteOrientationLocked(static_cast<uint32_t>(code), &error)) PrintErr(error);
    }
}

bool Service::WriteOrientationLocked(uint32_t value, std::string* error) {
    uint32_t code = value & 0xF;
    orientation_ = code < kOrientationCount ? static_cast<int>(code) : kNoOrientation;
    InterlockedExchange(&s_->orientation, static_cast<LONG>(value));
    DWORD data = value;
    LSTATUS rc = RegSetValueExW(key_, kOrientationValue, 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&data), sizeof data);
    if (rc != ERROR_SUCCESS) {
        *error = Win32Message("RegSetValueExW(EventChanged)", rc);
        return false;
    }
    return true;
}

bool Service::Post(UINT message, uint64_t wParam, std::string* note) {
    LONG modes = s_->navModes;
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(s_->navWindow));
    DWORD needed = message == kMsgWheel ? kModeGesture : kModeTouch;
    int64_t result = 0;
    DWORD error = 0;
    if (!s_->navOpen || !window) {
        *note = "not delivered: no window (HTCNavOpen has not succeeded)";
    } else if (!(modes & (1L << needed))) {
        *note = needed == kModeGesture ? "not delivered: mode 4 (gesture) is not set"
                                       : "not delivered: mode 5 (touch) is not set";
    } else if (PostMessageW(window, message, static_cast<WPARAM>(wParam), 0)) {
        result = 1;
    } else {
        error = GetLastError();
        result = -1;
        *note = Win32Message("PostMessageW", error);
    }
    uint64_t args[4] = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window)), message,
                        wParam, static_cast<uint64_t>(modes)};
    AppendCall(s_, kModule, "ServicePost", args, 4, result, error);
    return result == 1;
}

bool Service::Apply(const Command& cmd, std::string* error) {
    std::string note;
    switch (cmd.verb) {
        case Verb::Tilt:
        case Verb::Angle:
        case Verb::Gravity:
        case Verb::Pose:
        case Verb::Orient:
        case Verb::RawOrient:
            // Whoever injects a pose takes the handset over from a recording, as from the demo.
            StopTrace(false, false);
            EndLive(false);
            break;
        case Verb::Demo:
            if (cmd.on) {
                StopTrace(false, false);
                EndLive(false);
            }
            break;
        case Verb::Trace:
            EndLive(false);
            break;
        case Verb::Sample:
            StopTrace(false, true);
            break;
        default:
            break;
    }
    switch (cmd.verb) {
        case Verb::Tilt: {
            std::lock_guard<std::mutex> lock(mu_);
            demoOn_ = false;
            reading_.tiltX = static_cast<int16_t>(cmd.n[0]);
            reading_.tiltY = static_cast<int16_t>(cmd.n[1]);
            reading_.tiltZ = static_cast<int16_t>(cmd.n[2]);
            pose_ = {cmd.n[0] / kMilliG, cmd.n[1] / kMilliG, cmd.n[2] / kMilliG};
            PublishLocked();
            NotifyStateLocked();
            return true;
        }
        case Verb::Angle: {
            std::lock_guard<std::mutex> lock(mu_);
            demoOn_ = false;
            reading_.angleX = static_cast<int32_t>(cmd.n[0]);
            reading_.angleY = static_cast<int32_t>(cmd.n[1]);
            PublishLocked();
            NotifyStateLocked();
            return true;
        }
        case Verb::Gravity:
        case Verb::Pose: {
            std::lock_guard<std::mutex> lock(mu_);
            demoOn_ = false;
            NotifyStateLocked();
            SetPoseLocked(cmd.verb == Verb::Pose
                              ? PresetGravity(static_cast<uint32_t>(cmd.n[0]))
                              : Vec3{cmd.n[0] / kMilliG, cmd.n[1] / kMilliG, cmd.n[2] / kMilliG});
            return true;
        }
        case Verb::Orient: {
            std::lock_guard<std::mutex> lock(mu_);
            demoOn_ = false;
            NotifyStateLocked();
            return WriteOrientationLocked(static_cast<uint32_t>(cmd.n[0]), error);
        }
        case Verb::RawOrient: {
            std::lock_guard<std::mutex> lock(mu_);
            demoOn_ = false;
            NotifyStateLocked();
            return WriteOrientationLocked(static_cast<uint32_t>(cmd.bits), error);
        }
        case Verb::Gesture:
        case Verb::RawGesture:
        case Verb::Touch:
        case Verb::RawTouch: {
            bool wheel = cmd.verb == Verb::Gesture || cmd.verb == Verb::RawGesture;
            // Not delivering is what the handset does too, so it is a note, not an error.
            if (!Post(wheel ? kMsgWheel : kMsgTouch, cmd.bits, &note)) PrintErr(note);
            return true;
        }
        case Verb::Wait:
            Sleep(static_cast<DWORD>(cmd.n[0]));
            return true;
        case Verb::Fault: {
            FaultSlot& f = s_->faults[cmd.fault];
            InterlockedExchange(&f.active, 0);
            f.result = cmd.fault == FaultNavOpen ? cmd.faultResult : 0;
            f.error = cmd.faultError;
            InterlockedExchange(&f.active, 1);
            return true;
        }
        case Verb::FaultClear:
            for (int i = 0; i < FaultCount; ++i) {
                if (cmd.fault < 0 || cmd.fault == i) InterlockedExchange(&s_->faults[i].active, 0);
            }
            return true;
        case Verb::Demo: {
            std::lock_guard<std::mutex> lock(mu_);
            if (cmd.on && !demoOn_) {
                blendFrom_ = pose_;
                blendLeft_ = kResumeBlend;
            }
            demoOn_ = cmd.on;
            NotifyStateLocked();
            return true;
        }
        case Verb::Trace: {
            OpenedTrace trace;
            if (!OpenTrace(cmd.token, cmd.trace, &trace, error)) return false;
            PlayTrace(std::move(trace));
            return true;
        }
        case Verb::TraceStop:
            StopTrace(true);
            return true;
        case Verb::Shake: {
            std::lock_guard<std::mutex> lock(mu_);
            shakeStartUs_ = NowUs();
            shakeSeconds_ = cmd.n[0] / 1000.0;
            PublishLocked();
            SetEvent(shakeKick_);
            return true;
        }
        case Verb::EventLag:
            eventLagMs_ = static_cast<DWORD>(cmd.n[0]);
            return true;
        case Verb::Sample:
            return ApplyLiveSample(cmd, error);
        case Verb::SampleEnd:
            EndLive(true);
            return true;
        case Verb::Sync:
        case Verb::Quit:
            return true;
    }
    *error = "command not handled";
    return false;
}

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

// Runs one source of commands; returns false once a quit was applied.
bool RunCommands(Service& service, LineSource& in, const std::string& where,
                 const std::string& ackPrefix, bool ack) {
    int number = 0;
    for (std::string line; in.Next(&line);) {
        ++number;
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);  // BOM
        Parsed p;
        if (in.FullLength() > line.size()) {
            p.kind = Parsed::Bad;
            p.error = "the line is too long (" + std::to_string(in.FullLength()) + " bytes)";
        } else {
            p = ParseCommand(line);
        }
        if (p.kind == Parsed::Blank) continue;
        std::string label = ackPrefix + std::to_string(number);
        std::string error = p.error;
        bool ok = p.kind == Parsed::Ok && service.Apply(p.command, &error);
        if (!ok) PrintErr(where + "line " + std::to_string(number) + ": " + error);
        if (ok && p.command.verb == Verb::Sync) PrintOut("sync " + p.command.token);
        if (ack) PrintOut((ok ? "ok " : "error ") + label);
        if (ok && p.command.verb == Verb::Quit) return false;
    }
    std::string failure = in.Failure();
    if (!failure.empty()) PrintErr(where + "line " + std::to_string(number + 1) + ": " + failure);
    return true;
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
        running = RunCommands(service, *script, name + ": ", name + ":", options.ack);
    }
    if (running && options.readStdin) {
        std::unique_ptr<LineSource> in = HandleLines(GetStdHandle(STD_INPUT_HANDLE));
        RunCommands(service, *in, "", "", options.ack);
    } else if (running) {
        Sleep(INFINITE);  // until killed; the console handler marks the service gone
    }
    service.Stop();
    if (timing) std::fclose(timing);
    return 0;
}
