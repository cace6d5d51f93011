// The service: the event, the shared state and the registry value it owns, the demo, the
// commands it applies and the samples of a recording or a live feed.
#include "service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "narrow.h"

namespace handset {
namespace {

constexpr char kModule[] = "gsensor-service";
constexpr double kResumeBlend = 1.0;  // seconds from an injected pose back onto the demo path
constexpr DWORD kDemoTickMs = 50;
constexpr DWORD kShakeTickMs = 20;
constexpr int64_t kOpeningGraceUs = 50000;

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

Shared* volatile g_sharedForCtrl = nullptr;

BOOL WINAPI OnConsoleCtrl(DWORD) {
    // The process is about to be ended without running Stop(); holders of the view should not
    // believe a service is still there.
    if (Shared* s = g_sharedForCtrl) InterlockedExchange(&s->serviceRunning, 0);
    return FALSE;
}

// Written by length, so that nothing in a message can end it early.
std::mutex g_printMu;

}  // namespace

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


// Opens a recording and reads its header and first sample; *error names the file and line.
bool OpenTrace(const std::string& name, const TraceOptions& options, OpenedTrace* out,
               std::string* error, const std::atomic<bool>* cancel) {
    std::string why;
    std::unique_ptr<LineSource> lines = OpenFileLines(Widen(name), &why);
    auto reader = std::make_unique<TraceReader>();
    if (cancel) {
        // A stop that follows a trace on the same input ends its opening only once the opening
        // has taken a while (its first lines have not all come): one that opens at all is open
        // by then, and plays until the stop, as before.
        int64_t start = NowUs();
        reader->SetCancel([cancel, start] { return *cancel && NowUs() - start >= kOpeningGraceUs; });
    }
    if (!lines || !reader->Open(std::move(lines), options, &why)) {
        if (reader->Cancelled()) why = "a stop came before its first sample was read";
        *error = "trace " + QuoteText(name) + ": " + why;
        return false;
    }
    out->reader = std::move(reader);
    out->options = options;
    out->name = name;
    return true;
}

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

bool Service::StepSampleLocked(Vec3 milliG, double t, std::string* error) {
    Vec3 g{milliG.x / kMilliG, milliG.y / kMilliG, milliG.z / kMilliG};
    pose_ = g;
    reading_ = ReadingFromGravity(g);
    PublishLocked();
    traceTime_ = t;
    int code = tracker_.Update(g, t);
    return code == orientation_ || code < 0 || WriteOrientationLocked(static_cast<uint32_t>(code), error);
}

bool Service::ApplySample(const TraceSample& s, double traceTime, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation != traceGeneration_) return false;
    // The handset failing to store a code is no fault of the recording: said, and it plays on.
    std::string error;
    if (!StepSampleLocked(s.milliG, traceTime, &error)) PrintErr(error);
    return true;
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
        if (!StepSampleLocked({s[1], s[2], s[3]}, s[0], error)) {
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

bool Service::Apply(const Command& cmd, std::string* error, const std::atomic<bool>* cancel) {
    std::string note;
    if (IsPose(cmd.verb) || (cmd.verb == Verb::Demo && cmd.on)) {
        // Whoever injects a pose takes the handset over from a recording, as from the demo.
        StopTrace(false, false);
        EndLive(false);
    } else if (cmd.verb == Verb::Trace) {
        EndLive(false);
    } else if (cmd.verb == Verb::Sample) {
        StopTrace(false, true);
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
            if (!OpenTrace(cmd.token, cmd.trace, &trace, error, cancel)) return false;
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

}  // namespace handset
