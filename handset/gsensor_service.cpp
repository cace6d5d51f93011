// gsensor-service.exe: the simulated handset's G-sensor service. It owns the service event, the
// shared state and the orientation registry value, runs the demo motion and applies commands
// from a scenario file and stdin.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "handset_shared.h"
#include "motion.h"

using namespace handset;

namespace {

constexpr char kModule[] = "gsensor-service";
constexpr double kResumeBlend = 1.0;  // seconds from an injected pose back onto the demo path
constexpr DWORD kDemoTickMs = 50;

std::string Narrow(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    return s;
}

std::string Win32Message(const char* what, DWORD error) {
    char text[64];
    wsprintfA(text, " failed (error %lu)", error);
    return std::string(what) + text;
}

void PrintOut(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void PrintErr(const std::string& line) {
    std::fputs(("gsensor-service: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

Shared* volatile g_sharedForCtrl = nullptr;

BOOL WINAPI OnConsoleCtrl(DWORD) {
    // The process is about to be ended without running Stop(); holders of the view should not
    // believe a service is still there.
    if (Shared* s = g_sharedForCtrl) InterlockedExchange(&s->serviceRunning, 0);
    return FALSE;
}

class Service {
public:
    bool Start(bool demo, std::string* error);
    void Stop();
    // Applies everything but sync and quit, which the command loop handles itself.
    bool Apply(const Command& cmd, std::string* error);

private:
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

    std::thread eventThread_;
    std::thread demoThread_;
};

bool Service::Start(bool demo, std::string* error) {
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
    eventThread_ = std::thread([this] { EventLoop(); });
    demoThread_ = std::thread([this] { DemoLoop(); });
    return true;
}

void Service::Stop() {
    if (stop_) SetEvent(stop_);
    if (eventThread_.joinable()) eventThread_.join();
    if (demoThread_.joinable()) demoThread_.join();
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

void Service::SetPoseLocked(Vec3 gravity) {
    pose_ = gravity;
    reading_ = ReadingFromGravity(gravity);
    WriteReading(s_, reading_);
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
        case Verb::Tilt: {
            std::lock_guard<std::mutex> lock(mu_);
            demoOn_ = false;
            reading_.tiltX = static_cast<int16_t>(cmd.n[0]);
            reading_.tiltY = static_cast<int16_t>(cmd.n[1]);
            reading_.tiltZ = static_cast<int16_t>(cmd.n[2]);
            pose_ = {cmd.n[0] / kMilliG, cmd.n[1] / kMilliG, cmd.n[2] / kMilliG};
            WriteReading(s_, reading_);
            return true;
        }
        case Verb::Angle: {
            std::lock_guard<std::mutex> lock(mu_);
            demoOn_ = false;
            reading_.angleX = static_cast<int32_t>(cmd.n[0]);
            reading_.angleY = static_cast<int32_t>(cmd.n[1]);
            WriteReading(s_, reading_);
            return true;
        }
        case Verb::Gravity:
        case Verb::Pose: {
            std::lock_guard<std::mutex> lock(mu_);
            demoOn_ = false;
            SetPoseLocked(cmd.verb == Verb::Pose
                              ? PresetGravity(static_cast<uint32_t>(cmd.n[0]))
                              : Vec3{cmd.n[0] / kMilliG, cmd.n[1] / kMilliG, cmd.n[2] / kMilliG});
            return true;
        }
        case Verb::Orient: {
            std::lock_guard<std::mutex> lock(mu_);
            demoOn_ = false;
            return WriteOrientationLocked(static_cast<uint32_t>(cmd.n[0]), error);
        }
        case Verb::RawOrient: {
            std::lock_guard<std::mutex> lock(mu_);
            demoOn_ = false;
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
            return true;
        }
        case Verb::EventLag:
            eventLagMs_ = static_cast<DWORD>(cmd.n[0]);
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
        } else if (a == L"--script" || a == L"--fault") {
            if (i + 1 >= argc) {
                *error = Narrow(a) + " needs a value";
                return false;
            }
            std::wstring value = argv[++i];
            if (a == L"--script") {
                o->script = value;
            } else {
                std::string line = "fault " + Narrow(value);
                std::replace(line.begin(), line.end(), '=', ' ');
                std::replace(line.begin(), line.end(), ',', ' ');
                Parsed p = ParseCommand(line);
                if (p.kind != Parsed::Ok) {
                    *error = "--fault " + Narrow(value) + ": " + p.error;
                    return false;
                }
                o->faults.push_back(line);
            }
        } else {
            *error = "unknown option '" + Narrow(a) + "' (--help lists them)";
            return false;
        }
    }
    return true;
}

// Runs one source of commands; returns false once a quit was applied.
bool RunCommands(Service& service, std::istream& in, const std::string& where,
                 const std::string& ackPrefix, bool ack) {
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Parsed p = ParseCommand(line);
        if (p.kind == Parsed::Blank) continue;
        std::string label = ackPrefix + std::to_string(number);
        std::string error = p.error;
        bool ok = p.kind == Parsed::Ok && service.Apply(p.command, &error);
        if (!ok) PrintErr(where + "line " + std::to_string(number) + ": " + error);
        if (ok && p.command.verb == Verb::Sync) PrintOut("sync " + p.command.token);
        if (ack) PrintOut((ok ? "ok " : "error ") + label);
        if (ok && p.command.verb == Verb::Quit) return false;
    }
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
    std::ifstream script;
    if (!options.script.empty()) {
        script.open(options.script.c_str());
        if (!script) {
            PrintErr("cannot open script '" + Narrow(options.script) + "'");
            return 2;
        }
    }

    Service service;
    if (!service.Start(options.demo, &error)) {
        PrintErr(error);
        service.Stop();
        return 1;
    }
    for (const std::string& line : options.faults) service.Apply(ParseCommand(line).command, &error);
    if (options.ack) {
        PrintOut("ready");
    } else {
        PrintErr("ready; one command a line, 'quit' to stop (--help lists them)");
    }

    bool running = true;
    if (script.is_open()) {
        std::string name = Narrow(options.script);
        running = RunCommands(service, script, name + ": ", name + ":", options.ack);
    }
    if (running && options.readStdin) {
        RunCommands(service, std::cin, "", "", options.ack);
    } else if (running) {
        Sleep(INFINITE);  // until killed; the console handler marks the service gone
    }
    service.Stop();
    return 0;
}
