// End-to-end tests of the simulated handset: gsensor-service.exe driven through its pipes, the
// two vendor libraries loaded into this process, a window of ours receiving the navigation
// messages, and the call record read through handset_client.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "handset_client.h"
#include "handset_shared.h"
#include "motion.h"

using namespace handset;

namespace {

using SensorOpenFn = DWORD(WINAPI*)(DWORD);
using SensorDataFn = int(WINAPI*)(DWORD, void*);
using SensorCloseFn = DWORD(WINAPI*)(DWORD);
using NavOpenFn = int(WINAPI*)(HWND, DWORD);
using NavSetModeFn = int(WINAPI*)(HWND, DWORD);
using NavCloseFn = int(WINAPI*)(DWORD);

// Lies in the range Windows leaves to applications. It must differ from the wheel and touch
// messages, or Pump would collect it as navigation.
constexpr UINT kSentinel = WM_APP + 7;

// The vendor entry points, looked up at run time from the handset's own directory. The pointers
// are usable only between Load and Free; Free clears the module handles but not the pointers.
struct Libraries {
    HMODULE sensor = nullptr, nav = nullptr;
    SensorOpenFn sensorOpen = nullptr;
    SensorDataFn sensorData = nullptr;
    SensorCloseFn sensorClose = nullptr;
    NavOpenFn navOpen = nullptr;
    NavSetModeFn navSetMode = nullptr;
    NavCloseFn navClose = nullptr;

    // Returns false if a library or any one of the six exports is missing. Whatever did load stays
    // in the handles, so Free can still release it.
    bool Load() {
        sensor = LoadLibraryW((HandsetBinDir() + L"\\HTCSensorSDK.dll").c_str());
        nav = LoadLibraryW((HandsetBinDir() + L"\\HTCAPI.dll").c_str());
        if (!sensor || !nav) return false;
        Bind(sensor, "HTCSensorOpen", &sensorOpen);
        Bind(sensor, "HTCSensorGetDataOutput", &sensorData);
        Bind(sensor, "HTCSensorClose", &sensorClose);
        Bind(nav, "HTCNavOpen", &navOpen);
        Bind(nav, "HTCNavSetMode", &navSetMode);
        Bind(nav, "HTCNavClose", &navClose);
        return sensorOpen && sensorData && sensorClose && navOpen && navSetMode && navClose;
    }
    // F is deduced from the member that receives the address, so the function type comes from the
    // declarations above. Nothing compares it with the export's real signature; a mismatch would
    // show only when the function is called.
    template <class F>
    static void Bind(HMODULE module, const char* name, F* fn) {
        *fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
    // Clearing the handles makes a second call do nothing.
    void Free() {
        if (sensor) FreeLibrary(sensor);
        if (nav) FreeLibrary(nav);
        sensor = nav = nullptr;
    }
};

HWND CreateTestWindow() {
    // A window class can be registered only once per process under one name, while each test makes
    // its own window. The static runs the registration on the first call and keeps the result, a
    // failed one included.
    static ATOM atom = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"HandsetTestWindow";
        return RegisterClassW(&wc);
    }();
    if (!atom) return nullptr;
    // Message-only: posted messages are all these tests need, and it needs no display driver.
    return CreateWindowExW(0, L"HandsetTestWindow", L"handset test", 0, 0, 0, 0, 0, HWND_MESSAGE,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
}

// Two messages are equal when number and wParam match; the lParam is not kept.
struct NavMessage {
    UINT message;
    uint64_t wParam;
    bool operator==(const NavMessage& o) const { return message == o.message && wParam == o.wParam; }
};

// Lets a failed comparison print the messages in hex, so they can be read against the tables in
// the tests.
std::ostream& operator<<(std::ostream& os, const NavMessage& m) {
    char text[64];
    std::snprintf(text, sizeof text, "{0x%X, 0x%llX}", m.message,
                  static_cast<unsigned long long>(m.wParam));
    return os << text;
}

// Pumps the window's queue until stop() says so or the deadline passes; collects navigation
// messages on the way.
bool Pump(HWND window, DWORD timeoutMs, std::vector<NavMessage>* seen,
          const std::function<bool(const MSG&)>& stop) {
    // Unsigned subtraction keeps the elapsed time right when the tick counter wraps: from
    // 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
    DWORD start = GetTickCount();
    for (;;) {
        MSG m;
        // The queue is emptied before the deadline is looked at, so messages already waiting are
        // seen even with a timeout of 0.
        while (PeekMessageW(&m, window, 0, 0, PM_REMOVE)) {
            // Collecting comes before asking stop, so a stop condition may look at the list
            // itself, as the demo test does. The message that ends the pump has been removed from
            // the queue and is not dispatched.
            if (m.message == kMsgWheel || m.message == kMsgTouch) {
                seen->push_back({m.message, static_cast<uint64_t>(m.wParam)});
            }
            if (stop(m)) return true;
            DispatchMessageW(&m);
        }
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) return false;
        // With no handles to wait on, this sleeps until new input arrives or the remaining time is
        // over. The check above guarantees that elapsed is smaller than the timeout, so the
        // subtraction cannot wrap.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs - elapsed, QS_ALLINPUT);
    }
}

// Everything the service posted before now: its posts complete before it acknowledges a
// command, and our sentinel queues up behind them.
std::vector<NavMessage> DrainNav(HWND window) {
    std::vector<NavMessage> seen;
    // Posted messages are read in the order they were queued, so reaching the sentinel proves that
    // nothing posted earlier is left. Call this only after the command has been acknowledged; an
    // empty result then means the service posted nothing.
    PostMessageW(window, kSentinel, 0, 0);
    EXPECT_TRUE(Pump(window, 10000, &seen, [](const MSG& m) { return m.message == kSentinel; }))
        << "our own sentinel never came back";
    return seen;
}

bool ReadEventChanged(DWORD* value) {
    // The size is read as well as written by the call, so it must hold the buffer's size
    // beforehand. The flag makes a value of any other registry type count as a failure.
    DWORD size = sizeof *value;
    return RegGetValueW(HKEY_LOCAL_MACHINE, kOrientationKey, kOrientationValue, RRF_RT_REG_DWORD,
                        nullptr, value, &size) == ERROR_SUCCESS;
}

bool EventExists() {
    // Opening, unlike creating, cannot bring the event into being, so the check does not disturb
    // what it looks for.
    HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, kServiceEventName);
    if (e) CloseHandle(e);
    return e != nullptr;
}

// Connects or disconnects exactly as the viewer does.
void ProbeServiceLikeTheViewer() {
    // Creating a named event that exists just opens it and reports that through the last error.
    // That code must be read before another API call replaces it. The ASSERT leaves only this
    // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, kServiceEventName);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "no service there";
    SetEvent(e);
    CloseHandle(e);
}

std::vector<HandsetCall> CallsOf(const std::string& module) {
    std::vector<HandsetCall> out;
    for (const HandsetCall& c : HandsetReadCalls()) {
        if (c.module == module) out.push_back(c);
    }
    return out;
}

// Searches from the newest record back and matches the function name only. Setting mode 4 and
// setting mode 5 share a name, so look right after the call that is meant. If nothing matches, the
// output is left as it was.
bool LastCall(const std::string& func, HandsetCall* call) {
    std::vector<HandsetCall> calls = HandsetReadCalls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        if (it->func == func) {
            *call = *it;
            return true;
        }
    }
    return false;
}

// The bytes are joined as a wider int and then narrowed, which restores the sign: FF FF becomes
// 65535 and then -1.
int16_t Le16(const unsigned char* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }
int32_t Le32(const unsigned char* p) {
    // Each byte is made unsigned before the shift, because a top byte of 0x80 or more shifted by
    // 24 would not fit a signed int.
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Tests call Start themselves and not through SetUp, since they need different service arguments
// and some must write a script first. A failed ASSERT inside Start returns only from Start, hence
// the ASSERT_NO_FATAL_FAILURE around each call.
class HandsetTest : public ::testing::Test {
protected:
    void Start(const std::vector<std::wstring>& args = {}) {
        service_ = std::make_unique<HandsetService>();
        ASSERT_TRUE(service_->Start(args)) << "gsensor-service did not print ready";
        ASSERT_TRUE(HandsetOpen());
        // The record is emptied after the service is up and before the libraries load. That leaves
        // each module's Load entry as the first one, which the lifecycle test relies on.
        HandsetClearCalls();
        ASSERT_TRUE(libs_.Load()) << "vendor libraries did not load";
        window_ = CreateTestWindow();
        ASSERT_NE(window_, nullptr);
    }

    void TearDown() override {
        // Runs after a Start that stopped halfway too, so each part copes with what was never
        // created.
        libs_.Free();
        if (window_) DestroyWindow(window_);
        service_.reset();
        // Files a test wrote for the service go once it has ended: it holds them open till then.
        for (const std::wstring& file : tempFiles_) DeleteFileW(file.c_str());
    }

    void Send(const std::string& line) {
        // Command returns with the service's answer, so a test can check the effect on its next
        // line. A refusal marks the test as failed but does not end its body.
        ASSERT_EQ(service_->Command(line), HandsetAck::Ok) << line;
    }

    std::unique_ptr<HandsetService> service_;
    std::vector<std::wstring> tempFiles_;
    Libraries libs_;
    HWND window_ = nullptr;
};

}  // namespace

TEST_F(HandsetTest, LoadsAndSensorHandleLifecycleAreRecorded) {
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const char* module : {"HTCSensorSDK.dll", "HTCAPI.dll"}) {
        std::vector<HandsetCall> calls = CallsOf(module);
        ASSERT_FALSE(calls.empty()) << module;
        EXPECT_EQ(calls[0].func, "Load") << module;
        EXPECT_EQ(calls[0].pid, GetCurrentProcessId()) << module;
    }

    EXPECT_EQ(libs_.sensorOpen(2), 0u) << "only sensor 1 exists";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DWORD handle = libs_.sensorOpen(kTiltSensor);
    EXPECT_EQ(handle, kTiltHandle);
    // Success sets the last error to 0; the error of the refused open before it must not linger.
    EXPECT_EQ(GetLastError(), 0u);
    unsigned char record[20];
    EXPECT_EQ(libs_.sensorData(handle + 1, record), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(libs_.sensorClose(handle), 1u);
    EXPECT_EQ(libs_.sensorData(handle, record), 0) << "closed handles read nothing";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    struct Expected {
        const char* func;
        uint64_t arg0;
        int64_t result;
        DWORD error;
    };
    // The calls above in the order they were made, refused ones included, because a failed call is
    // recorded with its error as well.
    const Expected expected[] = {
        {"HTCSensorOpen", 2, 0, ERROR_INVALID_PARAMETER},
        {"HTCSensorOpen", 1, kTiltHandle, 0},
        {"HTCSensorGetDataOutput", kTiltHandle + 1, 0, ERROR_INVALID_HANDLE},
        {"HTCSensorClose", kTiltHandle, 1, 0},
        {"HTCSensorGetDataOutput", kTiltHandle, 0, ERROR_INVALID_HANDLE},
    };
    std::vector<HandsetCall> calls = CallsOf("HTCSensorSDK.dll");
    // The extra one is the Load entry at index 0, so expected row i is compared with call i + 1.
    // Stopping here on a wrong count keeps the indexing below within bounds.
    ASSERT_EQ(calls.size(), 1 + std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const HandsetCall& c = calls[i + 1];
        EXPECT_EQ(c.func, expected[i].func) << i;
        ASSERT_FALSE(c.args.empty()) << i;
        EXPECT_EQ(c.args[0], expected[i].arg0) << i;
        EXPECT_EQ(c.result, expected[i].result) << i;
        EXPECT_EQ(c.lastError, expected[i].error) << i;
        EXPECT_GT(c.seq, calls[i].seq) << "sequence numbers increase";
    }
}

TEST_F(HandsetTest, TiltRecordCarriesInjectedReadings) {
    ASSERT_NO_FATAL_FAILURE(Start());
    DWORD handle = libs_.sensorOpen(kTiltSensor);
    ASSERT_EQ(handle, kTiltHandle);
    struct Case {
        const char* tilt;
        const char* angle;
        int16_t tx, ty, tz;
        int32_t ax, ay;
    };
    const Case cases[] = {
        {"tilt -1 2 -3", "angle -4 5", -1, 2, -3, -4, 5},
        {"tilt 32767 -32768 0", "angle 2147483647 -2147483648", 32767, -32768, 0, INT32_MAX, INT32_MIN},
        {"tilt 0x10 -0x20 0x7fff", "angle -0x10 0x20", 16, -32, 32767, -16, 32},
        {"tilt -1000 0 1000", "angle 90 -90", -1000, 0, 1000, 90, -90},
    };
    for (const Case& c : cases) {
        // Tilt and angle are injected by separate commands, so the second must leave the first
        // one's values in place.
        Send(c.tilt);
        Send(c.angle);
        unsigned char buffer[24];
        // The fill makes untouched bytes visible. Bytes 6, 7 and 16 to 19 must turn to 0, so the
        // library really writes them, and the four bytes after the 20-byte record must still be
        // 0xCC.
        std::fill(std::begin(buffer), std::end(buffer), 0xCC);
        ASSERT_EQ(libs_.sensorData(handle, buffer), 1) << c.tilt;
        EXPECT_EQ(Le16(buffer + 0), c.tx) << c.tilt;
        EXPECT_EQ(Le16(buffer + 2), c.ty) << c.tilt;
        EXPECT_EQ(Le16(buffer + 4), c.tz) << c.tilt;
        EXPECT_EQ(Le32(buffer + 8), c.ay) << c.angle << ": AngleY comes first";
        EXPECT_EQ(Le32(buffer + 12), c.ax) << c.angle;
        for (int i : {6, 7, 16, 17, 18, 19}) EXPECT_EQ(buffer[i], 0) << "reserved byte " << i;
        for (int i = 20; i < 24; ++i) EXPECT_EQ(buffer[i], 0xCC) << "wrote past 20 bytes";

        // The same values must be visible through the client, which reads them without the vendor
        // library.
        HandsetReading r;
        ASSERT_TRUE(HandsetReadReading(&r));
        EXPECT_EQ(r.tiltX, c.tx);
        EXPECT_EQ(r.angleY, c.ay);
        HandsetCall call;
        ASSERT_TRUE(LastCall("HTCSensorGetDataOutput", &call));
        EXPECT_EQ(call.args[0], kTiltHandle);
        EXPECT_EQ(call.args[1], reinterpret_cast<uintptr_t>(buffer));
        EXPECT_EQ(call.result, 1);
        EXPECT_EQ(call.lastError, 0u);
    }
    libs_.sensorClose(handle);
}

namespace {

enum class Step { SensorOpen, NavOpen, SetMode4, SetMode5, CloseMode5, CloseMode4 };
// Gesture and touch modes are closed in the reverse order of being set. Closing the last mode ends
// the navigation session, so each pass can open it again.
const Step kViewerSequence[] = {Step::SensorOpen, Step::NavOpen,    Step::SetMode4,
                                Step::SetMode5,   Step::CloseMode5, Step::CloseMode4};
// Indexed by the numeric value of Step, so the order must match the enumerators. The two mode
// steps share a name, as do the two closes.
const char* const kStepFunc[] = {"HTCSensorOpen", "HTCNavOpen",  "HTCNavSetMode",
                                 "HTCNavSetMode", "HTCNavClose", "HTCNavClose"};

// The widening to 64 bits keeps a nav result of -1 negative and a sensor handle unsigned, which
// lets one comparison serve all steps. The value after the switch matches no expected result, so a
// step without a case would fail the test.
int64_t RunStep(const Libraries& libs, HWND window, Step step) {
    switch (step) {
        case Step::SensorOpen: return libs.sensorOpen(kTiltSensor);
        case Step::NavOpen: return libs.navOpen(window, kNavOpenMode);
        case Step::SetMode4: return libs.navSetMode(window, kModeGesture);
        case Step::SetMode5: return libs.navSetMode(window, kModeTouch);
        case Step::CloseMode5: return libs.navClose(kModeTouch);
        case Step::CloseMode4: return libs.navClose(kModeGesture);
    }
    return -12345;
}

int64_t Success(Step step) { return step == Step::SensorOpen ? kTiltHandle : 1; }

}  // namespace

TEST_F(HandsetTest, EachFaultFailsOnlyItsEntryPointWithItsResultAndError) {
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char* command;
        Step step;
        int64_t result;
        DWORD error;
    };
    const Case cases[] = {
        {"fault sensor-open", Step::SensorOpen, 0, kDefaultFaultError},
        {"fault sensor-open 0x1F", Step::SensorOpen, 0, 0x1F},
        {"fault nav-open 0", Step::NavOpen, 0, kDefaultFaultError},
        {"fault nav-open 2 0x77", Step::NavOpen, 2, 0x77},
        {"fault nav-open -1 5", Step::NavOpen, -1, 5},
        {"fault set-mode-4 87", Step::SetMode4, 0, 87},
        {"fault set-mode-5", Step::SetMode5, 0, kDefaultFaultError},
        {"fault close-mode-5 0x10", Step::CloseMode5, 0, 0x10},
        {"fault close-mode-4", Step::CloseMode4, 0, kDefaultFaultError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Every row runs the whole sequence twice, first with the fault armed and then after
        // clearing it, which shows that clearing restores the entry point.
        for (bool armed : {true, false}) {
            Send(armed ? c.command : "fault clear");
            for (Step step : kViewerSequence) {
                // A marker that no row expects. A call that succeeds without writing the last
                // error would leave it behind and fail the comparison with 0.
                SetLastError(0xDEAD);
                int64_t result = RunStep(libs_, window_, step);
                DWORD error = GetLastError();
                // Only the armed step may differ. The steps after it still have to succeed: with
                // set-mode-4 failing, for example, closing mode 4 is expected to return 1.
                bool faulted = armed && step == c.step;
                EXPECT_EQ(result, faulted ? c.result : Success(step)) << kStepFunc[int(step)];
                EXPECT_EQ(error, faulted ? c.error : 0u) << kStepFunc[int(step)];
                HandsetCall call;
                ASSERT_TRUE(LastCall(kStepFunc[int(step)], &call));
                EXPECT_EQ(call.result, result) << "recorded result";
                EXPECT_EQ(call.lastError, error) << "recorded last error";
                if (faulted && step == Step::NavOpen) break;  // the viewer stops here
            }
            // The sequence has no step for closing the sensor, so it is done here to let the next
            // pass start afresh, also after the early break.
            libs_.sensorClose(kTiltHandle);
        }
    }
}

TEST_F(HandsetTest, FaultsCanBeArmedOnTheCommandLine) {
    // After the equals sign come the result and the error, in the same order as in the fault
    // command, and the option may be repeated to arm several.
    ASSERT_NO_FATAL_FAILURE(Start({L"--fault", L"nav-open=2,0x77", L"--fault", L"set-mode-5"}));
    EXPECT_EQ(libs_.navOpen(window_, kNavOpenMode), 2);
    EXPECT_EQ(GetLastError(), 0x77u);
    // Clearing one fault by name leaves the others armed, which the mode 5 call below depends on.
    Send("fault clear nav-open");
    EXPECT_EQ(libs_.navOpen(window_, kNavOpenMode), 1);
    EXPECT_EQ(libs_.navSetMode(window_, kModeTouch), 0) << "set-mode-5 still armed";
    EXPECT_EQ(GetLastError(), kDefaultFaultError);
    libs_.navClose(kNavOpenMode);
}

TEST_F(HandsetTest, NavigationGoesToTheOpenWindowOnlyInItsMode) {
    ASSERT_NO_FATAL_FAILURE(Start());
    HandsetNav nav;
    ASSERT_EQ(libs_.navOpen(window_, kNavOpenMode), 1);
    ASSERT_TRUE(HandsetReadNav(&nav));
    EXPECT_TRUE(nav.open);
    EXPECT_EQ(nav.window, reinterpret_cast<uintptr_t>(window_));
    // Modes are held as a bit mask with one bit per mode number, so mode 4 alone is 1 << 4 = 0x10.
    // Opening the session sets no bit, and until one is set neither wheel nor touch messages are
    // delivered.
    EXPECT_EQ(nav.modes, 0u);
    EXPECT_EQ(nav.ownerPid, GetCurrentProcessId());

    Send("gesture cw");
    Send("touch left");
    EXPECT_TRUE(DrainNav(window_).empty()) << "no mode set yet";

    EXPECT_EQ(libs_.navSetMode(window_, 3), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A second valid window separates the two refusals: a wrong mode gives an invalid parameter
    // error, a window other than the opened one an invalid window error.
    HWND other = CreateTestWindow();
    EXPECT_EQ(libs_.navSetMode(other, kModeGesture), 0) << "not the window nav was opened on";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    DestroyWindow(other);

    ASSERT_EQ(libs_.navSetMode(window_, kModeGesture), 1);
    ASSERT_TRUE(HandsetReadNav(&nav));
    EXPECT_EQ(nav.modes, 1u << kModeGesture);

    struct Case {
        const char* command;
        NavMessage expected;
    };
    // The steps go into the low byte, so five clockwise steps arrive as 0x805. A raw value is
    // posted exactly as written, even if it is no gesture the other commands could produce.
    const Case wheel[] = {
        {"gesture cw", {kMsgWheel, 0x801}},
        {"gesture ccw", {kMsgWheel, 0x901}},
        {"gesture cw 5", {kMsgWheel, 0x805}},
        {"raw gesture 0x1234", {kMsgWheel, 0x1234}},
    };
    const Case touch[] = {
        {"touch left", {kMsgTouch, 0x5201}},
        {"touch right", {kMsgTouch, 0x5801}},
        {"touch wheel", {kMsgTouch, 0x4401}},
        {"touch centre", {kMsgTouch, 0x1101}},
        {"raw touch 0xABCDEF", {kMsgTouch, 0xABCDEF}},
    };
    for (const Case& c : wheel) {
        Send(c.command);
        EXPECT_EQ(DrainNav(window_), std::vector<NavMessage>{c.expected}) << c.command;
    }
    Send("touch right");
    EXPECT_TRUE(DrainNav(window_).empty()) << "touches need mode 5";

    ASSERT_EQ(libs_.navSetMode(window_, kModeTouch), 1);
    for (const Case& c : touch) {
        Send(c.command);
        EXPECT_EQ(DrainNav(window_), std::vector<NavMessage>{c.expected}) << c.command;
    }

    ASSERT_EQ(libs_.navClose(kModeTouch), 1);
    ASSERT_TRUE(HandsetReadNav(&nav));
    EXPECT_EQ(nav.modes, 1u << kModeGesture);
    Send("touch left");
    Send("gesture ccw");
    // The touch was sent first and mode 5 is closed, so only the wheel message may arrive.
    EXPECT_EQ(DrainNav(window_), (std::vector<NavMessage>{{kMsgWheel, 0x901}}));

    ASSERT_EQ(libs_.navClose(kModeGesture), 1);
    ASSERT_TRUE(HandsetReadNav(&nav));
    EXPECT_FALSE(nav.open) << "closing the last mode ends the session";
    EXPECT_EQ(nav.window, 0u);
    Send("gesture cw");
    EXPECT_TRUE(DrainNav(window_).empty());

    // The service records each attempt; the last one found no window.
    HandsetCall post;
    // This matches the last "gesture cw", sent after the session ended: the message and its wParam
    // are recorded although the post had no target, and the result is 0.
    ASSERT_TRUE(LastCall("ServicePost", &post));
    EXPECT_EQ(post.module, "gsensor-service");
    EXPECT_EQ(post.args[1], kMsgWheel);
    EXPECT_EQ(post.args[2], 0x801u);
    EXPECT_EQ(post.result, 0);
    HandsetCall open;
    ASSERT_TRUE(LastCall("HTCNavOpen", &open));
    EXPECT_EQ(open.args, (std::vector<uint64_t>{reinterpret_cast<uintptr_t>(window_), 1}));
}

TEST_F(HandsetTest, OrientationCommandsWriteTheRegistry) {
    ASSERT_NO_FATAL_FAILURE(Start());
    DWORD value = 0;
    ASSERT_TRUE(ReadEventChanged(&value)) << "the key exists from start-up";
    EXPECT_EQ(value, static_cast<DWORD>(kFaceUp)) << "a fresh service lies face up";
    struct Case {
        const char* command;
        DWORD expected;
    };
    // Each row writes something other than the row before, so a missed write shows.
    const Case cases[] = {
        {"orient 0", 0},
        {"orient portrait", 2},
        {"orient rev-landscape", 1},
        {"orient face-down", 4},
        {"raw orient 0x12", 0x12},
        {"raw orient 0xFFFFFFFF", 0xFFFFFFFF},
        {"pose upside-down", 3},
        {"gravity 0 0 1000", 4},
        {"gravity -980 150 100", 0},
        {"orient 5", 5},
    };
    // The raw rows show that codes outside the known range are written unchanged. In "gravity -980
    // 150 100" the vector is about 0.996 g long and some 10 degrees off the x axis, clear enough
    // to give landscape, code 0. The registry and the shared reading must agree after every
    // command.
    for (const Case& c : cases) {
        Send(c.command);
        ASSERT_TRUE(ReadEventChanged(&value)) << c.command;
        EXPECT_EQ(value, c.expected) << c.command;
        HandsetReading r;
        ASSERT_TRUE(HandsetReadReading(&r));
        EXPECT_EQ(r.orientation, c.expected) << c.command;
    }
}

TEST_F(HandsetTest, PosePresetsMoveReadingsAndOrientationTogether) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // A fresh service lies face up, so that pose comes last and every step changes the
    // orientation.
    const uint32_t order[] = {kPortrait, kLandscape, kFaceDown, kReverseLandscape, kUpsideDown, kFaceUp};
    for (uint32_t code : order) {
        Send(std::string("pose ") + OrientationName(code));
        HandsetReading r;
        ASSERT_TRUE(HandsetReadReading(&r));
        Vec3 g = PresetGravity(code);
        EXPECT_EQ(r.tiltX, static_cast<int>(g.x * 1000)) << OrientationName(code);
        EXPECT_EQ(r.tiltY, static_cast<int>(g.y * 1000)) << OrientationName(code);
        EXPECT_EQ(r.tiltZ, static_cast<int>(g.z * 1000)) << OrientationName(code);
        // Multiplying by 90 gives the right angle only because the presets lie along an axis, with
        // components of -1, 0 or 1. For a component of 0.5 the angle would be 30, not 45.
        EXPECT_EQ(r.angleX, static_cast<int>(g.x * 90)) << OrientationName(code);
        EXPECT_EQ(r.angleY, static_cast<int>(g.y * 90)) << OrientationName(code);
        DWORD value = 0;
        ASSERT_TRUE(ReadEventChanged(&value));
        EXPECT_EQ(value, code) << OrientationName(code);
    }
}

TEST_F(HandsetTest, ServiceEventSetsAreRecordedBeforeTheCallsThatFollow) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // A slow service makes the order depend on the libraries waiting for it, not on luck.
    Send("event-lag 200");
    // Each probe only sets the event and returns at once. The nav call that follows must therefore
    // wait for the service, or it would be recorded before the delayed event entry.
    ASSERT_NO_FATAL_FAILURE(ProbeServiceLikeTheViewer());  // connect
    EXPECT_EQ(libs_.navOpen(window_, kNavOpenMode), 1);
    ASSERT_NO_FATAL_FAILURE(ProbeServiceLikeTheViewer());  // disconnect
    EXPECT_EQ(libs_.navClose(kNavOpenMode), 1);

    std::vector<std::string> order;
    for (const HandsetCall& c : HandsetReadCalls()) {
        if (c.func == "ServiceEventSet") {
            // The entry is written by the service when it notices the event, not by the process
            // that set it.
            EXPECT_EQ(c.pid, service_->Pid());
        }
        if (c.func != "Load") order.push_back(c.func);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"ServiceEventSet", "HTCNavOpen", "ServiceEventSet",
                                               "HTCNavClose"}));
    HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, kServiceEventName);
    ASSERT_NE(e, nullptr);
    // A wait of 0 only polls: a timeout means the event is no longer signalled, so the next probe
    // can be noticed as a new one.
    EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "service reset it";
    CloseHandle(e);
}

TEST_F(HandsetTest, BadLinesAreReportedWithTheirLineAndTheServiceGoesOn) {
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char* line;
        HandsetAck ack;
        const char* stderrText;
    };
    const Case cases[] = {
        {"# a comment counts as a line", HandsetAck::Ok, nullptr},
        {"", HandsetAck::Ok, nullptr},
        {"tlit 1 2 3", HandsetAck::Error, "gsensor-service: line 3: unknown command 'tlit 1 2 3'"},
        {"tilt 1 x 3", HandsetAck::Error, "gsensor-service: line 4: tilt 1 x 3: 'x' is not a number"},
        {"fault nav-open 1", HandsetAck::Error, "gsensor-service: line 5: fault nav-open 1: nav-open RESULT must not be 1"},
        {"tilt 11 12 13", HandsetAck::Ok, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(service_->Command(c.line), c.ack) << c.line;
        if (c.stderrText) {
            // The answer and the message travel through different pipes, so the text may arrive a
            // little after the error answer and has to be waited for.
            EXPECT_TRUE(service_->WaitForStderr(c.stderrText, 5000)) << c.stderrText;
        }
    }
    HandsetReading r;
    ASSERT_TRUE(HandsetReadReading(&r));
    EXPECT_EQ(r.tiltX, 11);
    EXPECT_EQ(r.tiltZ, 13);
    EXPECT_EQ(libs_.navOpen(window_, kNavOpenMode), 1) << "the bad fault was not armed";
    libs_.navClose(kNavOpenMode);
}

TEST_F(HandsetTest, ScriptRunsBeforeStdinAndReportsItsOwnLines) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring path = std::wstring(dir) + L"handset-scenario.txt";
    // Registered before the file is written, so TearDown deletes it even if the test stops early.
    tempFiles_.push_back(path);
    {
        // The inner block closes the file, and so flushes it, before the service is started to
        // read it.
        std::ofstream script(path.c_str());
        script << "# a scripted scene\ntilt 1 2 3\nbogus line\nwait 0x5\nsync scripted\n";
    }
    ASSERT_NO_FATAL_FAILURE(Start({L"--script", path}));
    ASSERT_TRUE(service_->WaitForStdout("sync scripted", 10000));
    EXPECT_TRUE(service_->WaitForStdout("ok " + std::string(path.begin(), path.end()) + ":2", 0));
    EXPECT_TRUE(service_->WaitForStderr(": line 3: unknown command 'bogus line'", 0));
    HandsetReading r;
    ASSERT_TRUE(HandsetReadReading(&r));
    EXPECT_EQ(r.tiltY, 2);
    Send("tilt 4 5 6");
    ASSERT_TRUE(HandsetReadReading(&r));
    EXPECT_EQ(r.tiltY, 5);
}

TEST_F(HandsetTest, EndingTheServiceRemovesTheEventButNotTheRecord) {
    for (bool byCommand : {true, false}) {
        SCOPED_TRACE(byCommand ? "quit" : "end of input");
        // A local service is used because the loop needs a new one for each way of ending. No
        // vendor library is loaded here, so the record gets no Load entries and must hold exactly
        // the one event entry at the end.
        HandsetService service;
        ASSERT_TRUE(service.Start());
        ASSERT_TRUE(HandsetOpen());
        HandsetClearCalls();
        EXPECT_TRUE(EventExists());
        EXPECT_TRUE(HandsetServiceRunning());
        ASSERT_NO_FATAL_FAILURE(ProbeServiceLikeTheViewer());
        // The service handles the event in its own time. Ending it before the entry is written
        // would make the count below depend on timing.
        ASSERT_TRUE(HandsetWaitForCall([](const HandsetCall& c) { return c.func == "ServiceEventSet"; },
                                       5000));
        if (byCommand) {
            EXPECT_TRUE(service.Quit());
        } else {
            service.CloseInput();
        }
        // Starts as a failure value, so a code that was never filled in cannot pass for a clean
        // exit.
        DWORD code = 1;
        ASSERT_TRUE(service.WaitForExit(10000, &code));
        EXPECT_EQ(code, 0u);
        // A named event lives as long as any process holds a handle to it. This works only because
        // the probe and EventExists close theirs.
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, kServiceEventName), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        EXPECT_FALSE(HandsetServiceRunning());
        std::vector<HandsetCall> calls = HandsetReadCalls();
        ASSERT_EQ(calls.size(), 1u) << "the record outlives the service";
        EXPECT_EQ(calls[0].func, "ServiceEventSet");
    }
}

TEST_F(HandsetTest, DemoMovesTheHandsetThroughOrientationsAndNavigates) {
    ASSERT_NO_FATAL_FAILURE(Start({L"--demo"}));
    ASSERT_EQ(libs_.navOpen(window_, kNavOpenMode), 1);
    ASSERT_EQ(libs_.navSetMode(window_, kModeGesture), 1);
    ASSERT_EQ(libs_.navSetMode(window_, kModeTouch), 1);

    HandsetReading first;
    ASSERT_TRUE(HandsetReadReading(&first));
    // Builds a condition that holds its own copy of the starting reading, so it can be polled
    // later and used for both the start and the resumption of the demo.
    auto readingMoved = [](const HandsetReading& from) {
        return [from] {
            HandsetReading now;
            return HandsetReadReading(&now) &&
                   (now.tiltX != from.tiltX || now.tiltY != from.tiltY || now.tiltZ != from.tiltZ);
        };
    };
    EXPECT_TRUE(HandsetWaitUntil(readingMoved(first), 10000)) << "demo readings never changed";
    EXPECT_TRUE(HandsetWaitUntil(
        [] {
            // A code counts only if it differs from the face-up start and is one of the known
            // orientations.
            DWORD value = kFaceUp;
            return ReadEventChanged(&value) && value != kFaceUp &&
                   value < static_cast<DWORD>(kOrientationCount);
        },
        30000))
        << "no orientation change in 30 s";
    std::vector<NavMessage> seen;
    EXPECT_TRUE(Pump(window_, 15000, &seen, [&](const MSG&) { return !seen.empty(); }))
        << "no wheel turn or touch from the demo";

    // Injection pauses the demo: the injected reading stays through several demo ticks.
    Send("tilt 7 8 9");
    // The service itself does the waiting, so the reading is taken after a pause of 300 ms in
    // which a running demo would have moved it.
    Send("wait 300");
    HandsetReading held;
    ASSERT_TRUE(HandsetReadReading(&held));
    EXPECT_EQ(held.tiltX, 7);
    EXPECT_EQ(held.tiltY, 8);
    EXPECT_EQ(held.tiltZ, 9);
    Send("demo on");
    EXPECT_TRUE(HandsetWaitUntil(readingMoved(held), 10000)) << "demo did not resume";
    libs_.navClose(kNavOpenMode);
}

TEST_F(HandsetTest, BytesThatAreNotTextRefuseTheirLineAndTheRestIsRead) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Lines 1-3: a Ctrl-Z is one bad line, not the end of input.
    ASSERT_TRUE(service_->WriteRaw("sync a\n\x1a\nsync b\n"));
    ASSERT_TRUE(service_->WaitForStdout("sync b", 10000)) << "the service stopped reading at Ctrl-Z";
    EXPECT_TRUE(service_->WaitForStdout("error 2", 0));
    // Line 4: a NUL inside a line refuses it; line 5 follows on its own line.
    ASSERT_TRUE(service_->WriteRaw(std::string("tilt 1\0junk 2 3\n", 16)));
    EXPECT_EQ(service_->Command("tlit"), HandsetAck::Error);
    EXPECT_TRUE(service_->WaitForStdout("error 4", 5000));
    // Five characters of "tilt " plus 199995 digits make exactly the 200000 that the shortened
    // message must report.
    const std::string longLine = "tilt " + std::string(199995, '9');
    const struct {
        std::string line;
        const char* stderrText;
    } cases[] = {
        {"\xff\xfe sync", "gsensor-service: line 6: not UTF-8 text: byte \\xff at column 1 in '\\xff\\xfe sync'"},
        {"sync \x1b[31mred", "gsensor-service: line 7: control byte \\x1b at column 6 in 'sync \\x1b[31mred'"},
        {longLine, "gsensor-service: line 8: tilt 999"},
        {"gesture sideways", "gsensor-service: line 9: gesture sideways: usage: gesture cw|ccw [STEPS 1-255]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service_->Command(c.line), HandsetAck::Error) << c.stderrText;
        EXPECT_TRUE(service_->WaitForStderr(c.stderrText, 5000)) << c.stderrText;
    }
    EXPECT_EQ(service_->Command("sync caf\xc3\xa9"), HandsetAck::Ok) << "UTF-8 text is fine";

    std::vector<std::string> err = service_->StderrLines();
    // Finds a message by its line number. The result is empty if there is none, which fails the
    // comparisons with exact text below.
    auto lineOf = [&](int n) {
        std::string prefix = "gsensor-service: line " + std::to_string(n) + ": ";
        for (const std::string& l : err) {
            if (l.compare(0, prefix.size(), prefix) == 0) return l;
        }
        return std::string();
    };
    EXPECT_EQ(lineOf(2), "gsensor-service: line 2: control byte \\x1a at column 1 in '\\x1a'");
    EXPECT_EQ(lineOf(4), "gsensor-service: line 4: control byte \\0 at column 7 in 'tilt 1\\0junk 2 3'")
        << "the message goes past the NUL and ends its own line";
    EXPECT_EQ(lineOf(5), "gsensor-service: line 5: unknown command 'tlit'");
    std::string cut = lineOf(8);
    EXPECT_LT(cut.size(), 300u) << "a long bad line is cut";
    // The shortened text keeps the full length and still ends with the reason, so the size limit
    // alone is not enough to check.
    EXPECT_NE(cut.find("... (200000 characters): usage: tilt X Y Z"), std::string::npos) << cut;
    EXPECT_EQ(lineOf(9).find("gesture: "), std::string::npos) << "names the command once: " << lineOf(9);
    HandsetReading r;
    ASSERT_TRUE(HandsetReadReading(&r));
    EXPECT_NE(r.tiltX, 1) << "the line with a NUL was not applied";
}

TEST_F(HandsetTest, ScriptIsReadAsBytes) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring path = std::wstring(dir) + L"handset-bytes.txt";
    tempFiles_.push_back(path);
    {
        // Binary mode writes the bytes as given; text mode would turn each line feed into a
        // carriage return and line feed.
        std::ofstream script(path.c_str(), std::ios::binary);
        // The explicit length of 12 carries the NUL into the string, which would otherwise end at
        // "tilt 1". It counts 6 characters, the NUL, 4 more and the line feed. The first two lines
        // end in CR LF, the others in LF alone, so both endings are read.
        script << "sync a\r\n\x1a\r\n" << std::string("tilt 1\0 2 3\n", 12) << "sync b\n";
    }
    ASSERT_NO_FATAL_FAILURE(Start({L"--script", path}));
    EXPECT_TRUE(service_->WaitForStdout("sync b", 10000)) << "the script ended at Ctrl-Z";
    std::string name(path.begin(), path.end());
    EXPECT_TRUE(service_->WaitForStdout("error " + name + ":2", 0));
    EXPECT_TRUE(service_->WaitForStdout("error " + name + ":3", 0));
    EXPECT_TRUE(service_->WaitForStderr(name + ": line 2: control byte \\x1a at column 1", 0));
    EXPECT_TRUE(service_->WaitForStderr(name + ": line 3: control byte \\0 at column 7 in 'tilt 1\\0 2 3'", 0));
}
