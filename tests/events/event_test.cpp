// The viewer's three event rows with the simulated handset: every event's text in its own row,
// the 1.5 s clear, events that arrive before the rows are wired up, and floods followed by a
// user's close.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "handset_client.h"
#include "resource.h"

namespace {

const DWORD kStartWait = 15000;
const DWORD kEventWait = 5000;
const UINT WM_ORIENTATION_NOTIFY = 0x401;
const UINT WM_NAV_GESTURE = 0x4C8;
const UINT WM_NAV_TOUCH = 0x4D1;
const double kClearMs = 1500;
// Allowance for a timer that fires a little before its time and for the clock's steps.
const double kTimerSlackMs = 100;

const int kRows[] = { IDC_ORIENTATION, IDC_GESTURE, IDC_TOUCH };
const char* const kRowNames[] = { "Orient.", "Gesture", "Touch" };

double NowMs()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

int RowIndex(int id)
{
    for (int i = 0; i < 3; ++i)
        if (kRows[i] == id)
            return i;
    return -1;
}

struct RowTexts {
    std::wstring text[3];
};

std::string Show(const RowTexts& rows)
{
    std::string out;
    for (int i = 0; i < 3; ++i)
        out += std::string(i ? ", " : "") + kRowNames[i] + " '" + vt::Narrow(rows.text[i]) + "'";
    return out;
}

// The top-level window of class name that belongs to pid, shown or not.
HWND FindWindowOf(DWORD pid, const wchar_t* className, const wchar_t* title)
{
    HWND hwnd = nullptr;
    while ((hwnd = FindWindowExW(nullptr, hwnd, className, title)) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner == pid)
            return hwnd;
    }
    return nullptr;
}

HWND FindSensorWindow(DWORD pid)
{
    return FindWindowOf(pid, L"G_SENSOR_WINDOW", nullptr);
}

bool IsCall(const HandsetCall& call, DWORD pid, const char* func)
{
    return call.pid == pid && call.func == func;
}

// A thread of another process held still; let go when this ends.
class HeldThread {
public:
    ~HeldThread()
    {
        Release();
        if (m_handle != nullptr)
            CloseHandle(m_handle);
    }
    void Take(HANDLE thread)
    {
        Release();
        if (m_handle != nullptr)
            CloseHandle(m_handle);
        m_handle = thread;
    }
    bool Hold()
    {
        if (SuspendThread(m_handle) == static_cast<DWORD>(-1))
            return false;
        m_held = true;
        // Returns once the thread has really stopped.
        CONTEXT context;
        context.ContextFlags = CONTEXT_CONTROL;
        return GetThreadContext(m_handle, &context) != 0;
    }
    bool Release()
    {
        if (!m_held)
            return true;
        m_held = false;
        return ResumeThread(m_handle) != static_cast<DWORD>(-1);
    }

private:
    HANDLE m_handle = nullptr;
    bool m_held = false;
};

// The service with a viewer beside it; the viewer goes first when the test ends.
class EventRows : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_service.Start());
        ASSERT_TRUE(HandsetOpen());
    }

    // Starts the viewer and waits until its dialog is on screen: the dialog is shown only after
    // its initialisation, which installs the rows' handlers, has returned.
    void StartViewer()
    {
        ASSERT_TRUE(m_viewer.Start(vt::FullStage()));
        ASSERT_NE(nullptr, m_viewer.WaitDialog(kStartWait));
        m_sensorWindow = FindSensorWindow(m_viewer.process.pid);
        ASSERT_NE(nullptr, m_sensorWindow);
        // Posts made from now on reach a running loop, with the wheel and touch modes set.
        ASSERT_TRUE(HandsetWaitForCall([&](const HandsetCall& c) {
            return IsCall(c, m_viewer.process.pid, "HTCNavSetMode") && c.args.size() == 2 &&
                   c.args[1] == 5 && c.result == 1;
        }, kStartWait));
    }

    // Starts the viewer with this test as its debugger, holds its UI thread at the entry of the
    // first Sleep it calls once its dialog exists, and lets the viewer go on undebugged. That
    // Sleep is the dialog's initialisation waiting for the connection, after it has started the
    // worker and before its first look at the ready flag; the handlers are installed only after
    // the wait. So the UI thread held there has certainly installed nothing, whatever the load,
    // and the worker runs on. The break is a breakpoint on the system's Sleep, found where this
    // test finds it (the same module at the same address in both processes, checked); any
    // other call of it goes on as SleepEx with no alert, which is all Sleep is.
    void StartHeld(HeldThread* uiThread)
    {
        HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        BYTE* sleep = reinterpret_cast<BYTE*>(GetProcAddress(kernel32, "Sleep"));
        FARPROC sleepEx = GetProcAddress(kernel32, "SleepEx");
        ASSERT_TRUE(sleep != nullptr && sleepEx != nullptr);
        HMODULE sleepModule = nullptr;
        ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                       reinterpret_cast<LPCWSTR>(sleep), &sleepModule));

        std::wstring stage = vt::FullStage();
        std::wstring exe = stage + L"\\vantrelix.exe";
        std::wstring commandLine = L"\"" + exe + L"\" ";
        STARTUPINFOW si;
        ZeroMemory(&si, sizeof(si));
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi;
        ASSERT_TRUE(CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                                   DEBUG_ONLY_THIS_PROCESS, nullptr, stage.c_str(), &si, &pi));
        m_viewer.process.handle = pi.hProcess;
        m_viewer.process.pid = pi.dwProcessId;
        uiThread->Take(pi.hThread);

        std::map<DWORD, HANDLE> threads;
        threads[pi.dwThreadId] = pi.hThread;
        bool armed = false;
        bool held = false;
        BYTE original = 0;
        const BYTE breakpoint = 0xCC;
        auto write = [&](BYTE value) {
            SIZE_T done = 0;
            return WriteProcessMemory(pi.hProcess, sleep, &value, 1, &done) && done == 1 &&
                   FlushInstructionCache(pi.hProcess, sleep, 1);
        };
        // One debugging event; false when the test cannot go on.
        auto handle = [&](const DEBUG_EVENT& event, std::string* failure) {
            DWORD status = DBG_CONTINUE;
            switch (event.dwDebugEventCode) {
            case CREATE_PROCESS_DEBUG_EVENT:
                if (event.u.CreateProcessInfo.hFile != nullptr)
                    CloseHandle(event.u.CreateProcessInfo.hFile);
                break;
            case LOAD_DLL_DEBUG_EVENT:
                if (event.u.LoadDll.hFile != nullptr)
                    CloseHandle(event.u.LoadDll.hFile);
                if (event.u.LoadDll.lpBaseOfDll == sleepModule && !armed) {
                    BYTE theirs[16];
                    SIZE_T read = 0;
                    if (!ReadProcessMemory(pi.hProcess, sleep, theirs, sizeof(theirs), &read) ||
                        read != sizeof(theirs) || memcmp(theirs, sleep, sizeof(theirs)) != 0) {
                        *failure = "the viewer's Sleep is not where this test's is";
                        return false;
                    }
                    original = theirs[0];
                    if (!write(breakpoint)) {
                        *failure = "no breakpoint could be put on the viewer's Sleep";
                        return false;
                    }
                    armed = true;
                }
                break;
            case CREATE_THREAD_DEBUG_EVENT:
                threads[event.dwThreadId] = event.u.CreateThread.hThread;
                break;
            case EXIT_PROCESS_DEBUG_EVENT:
                *failure = "the viewer ended before its UI thread could be held";
                return false;
            case EXCEPTION_DEBUG_EVENT: {
                const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
                BYTE* at = static_cast<BYTE*>(record.ExceptionAddress);
                if (record.ExceptionCode != EXCEPTION_BREAKPOINT) {
                    status = DBG_EXCEPTION_NOT_HANDLED;
                    break;
                }
                if (!armed || (at != sleep && at != sleep + 1))
                    break;   // the loader's own breakpoint
                HANDLE thread = threads[event.dwThreadId];
                CONTEXT context;
                context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
                if (thread == nullptr || !GetThreadContext(thread, &context)) {
                    *failure = "a thread at the breakpoint could not be read";
                    return false;
                }
                // Once the dialog exists the UI thread's first Sleep is its initialisation's wait,
                // after the worker was started (whose start is told to this test only when the
                // worker first runs, maybe later).
                bool first = !held && event.dwThreadId == pi.dwThreadId &&
                             FindWindowOf(pi.dwProcessId, L"#32770", L"Vantrelix") != nullptr;
                if (first) {
                    if (!write(original)) {
                        *failure = "the viewer's Sleep could not be restored";
                        return false;
                    }
                    armed = false;
                    context.Rip = reinterpret_cast<DWORD64>(sleep);
                } else {
                    context.Rip = reinterpret_cast<DWORD64>(sleepEx);
                    context.Rdx = FALSE;
                }
                if (!SetThreadContext(thread, &context)) {
                    *failure = "a thread at the breakpoint could not be moved on";
                    return false;
                }
                if (first) {
                    if (!uiThread->Hold()) {
                        *failure = "the UI thread could not be held";
                        return false;
                    }
                    held = true;
                }
                break;
            }
            default:
                break;
            }
            return ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status) != 0;
        };

        std::string failure;
        double deadline = NowMs() + kStartWait;
        DEBUG_EVENT event;
        while (!held) {
            double left = deadline - NowMs();
            ASSERT_GT(left, 0) << "the viewer's UI thread never waited once its dialog existed";
            if (!WaitForDebugEvent(&event, static_cast<DWORD>(left) + 1))
                continue;
            ASSERT_TRUE(handle(event, &failure)) << failure;
        }
        // Another thread may have reached the breakpoint before it was taken away: its event
        // waits, and it goes on as the others did.
        while (WaitForDebugEvent(&event, 0))
            ASSERT_TRUE(handle(event, &failure)) << failure;
        ASSERT_TRUE(DebugActiveProcessStop(pi.dwProcessId)) << "the viewer could not be let go";
    }

    void CloseViewer()
    {
        m_viewer.Close();
        DWORD code = 1;
        ASSERT_TRUE(m_viewer.WaitExit(10000, &code)) << "the viewer did not end after its close";
        EXPECT_EQ(0u, code);
    }

    RowTexts Read()
    {
        RowTexts rows;
        for (int i = 0; i < 3; ++i)
            rows.text[i] = m_viewer.Text(kRows[i]);
        return rows;
    }

    void Post(UINT message, WPARAM wParam, LPARAM lParam)
    {
        ASSERT_TRUE(PostMessageW(m_sensorWindow, message, wParam, lParam));
    }

    HandsetService m_service;
    vt::Viewer m_viewer;
    HWND m_sensorWindow = nullptr;
};

struct Event {
    const char* command;   // to the service
    int row;
    const wchar_t* text;
};

// Lanes take turns, and no row gets the text it already shows, so every step is seen to arrive.
const Event kEvents[] = {
    { "orient 0", IDC_ORIENTATION, L"Landscape" },
    { "gesture cw", IDC_GESTURE, L"Clockwise" },
    { "touch left", IDC_TOUCH, L"PaneLeft" },
    { "orient 1", IDC_ORIENTATION, L"Rev.Landscape" },
    { "gesture ccw", IDC_GESTURE, L"CounterClockwise" },
    { "touch right", IDC_TOUCH, L"PaneRight" },
    { "orient 2", IDC_ORIENTATION, L"Portrait" },
    { "touch wheel", IDC_TOUCH, L"Wheel" },
    { "orient 3", IDC_ORIENTATION, L"UpsideDown" },
    { "touch centre", IDC_TOUCH, L"WheelCenter" },
    { "orient 4", IDC_ORIENTATION, L"FaceDown" },
    // The area alone decides the text; bits 0-7 zero also call the viewer's no-op slot.
    { "raw touch 0x4400", IDC_TOUCH, L"Wheel" },
    { "orient 5", IDC_ORIENTATION, L"FaceUp" },
    { "raw orient 9", IDC_ORIENTATION, L"Unknown" },
    // Only the value's low four bits are the code.
    { "raw orient 0x12", IDC_ORIENTATION, L"Portrait" },
};

} // namespace

TEST_F(EventRows, EveryEventShowsItsTextInItsOwnRowOnly)
{
    ASSERT_NO_FATAL_FAILURE(StartViewer());
    RowTexts rows = Read();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(L"", rows.text[i]) << kRowNames[i] << " before any event";

    for (const Event& event : kEvents) {
        SCOPED_TRACE(event.command);
        RowTexts before = Read();
        ASSERT_EQ(HandsetAck::Ok, m_service.Command(event.command));
        int target = RowIndex(event.row);
        // Until the text arrives every row shows what it showed or has been cleared; the target
        // row may also show its new text. Anything else came from the wrong lane.
        std::string stray;
        bool arrived = vt::WaitFor([&] {
            RowTexts now = Read();
            for (int i = 0; i < 3; ++i) {
                bool allowed = now.text[i] == before.text[i] || now.text[i].empty() ||
                               (i == target && now.text[i] == event.text);
                if (!allowed && stray.empty())
                    stray = Show(now);
            }
            return now.text[target] == event.text;
        }, kEventWait);
        EXPECT_TRUE(arrived) << "rows: " << Show(Read());
        EXPECT_EQ("", stray) << "a row changed that the event is not for";
    }

    // Each lane clears on its own once its last event is 1.5 s old.
    std::string last;
    EXPECT_TRUE(vt::WaitFor([&] {
        RowTexts now = Read();
        last = Show(now);
        return now.text[0].empty() && now.text[1].empty() && now.text[2].empty();
    }, kEventWait)) << last;
    CloseViewer();
}

TEST_F(EventRows, ALaterEventRestartsTheClearAndEachLaneClearsOnItsOwn)
{
    ASSERT_NO_FATAL_FAILURE(StartViewer());
    Post(WM_ORIENTATION_NOTIFY, 2, 1);
    Post(WM_NAV_GESTURE, 0x801, 0);
    ASSERT_TRUE(vt::WaitFor([&] {
        RowTexts now = Read();
        return now.text[0] == L"Portrait" && now.text[1] == L"Clockwise";
    }, kEventWait)) << Show(Read());
    double firstSeen = NowMs();

    // A second turn a second after the first, with a text of its own.
    while (NowMs() < firstSeen + 1000)
        Sleep(5);
    double secondPosted = NowMs();
    Post(WM_NAV_GESTURE, 0x901, 0);

    // The second turn is shown after it was posted, so its row cannot empty before
    // secondPosted + 1.5 s; the first turn's clear, due by firstSeen + 1.5 s, must not empty it.
    // The orientation row's own clear comes about a second before the gesture row's.
    const double keptUntil = secondPosted + kClearMs - kTimerSlackMs;
    bool secondShown = false;
    bool backToFirst = false;
    std::string earlyEmpty;
    std::string orientationCleared;   // the gesture row when the orientation row was first empty
    bool gestureEmptied = vt::WaitFor([&] {
        RowTexts now = Read();
        double readBy = NowMs();
        const std::wstring& gesture = now.text[1];
        if (gesture == L"CounterClockwise")
            secondShown = true;
        else if (gesture == L"Clockwise" && secondShown)
            backToFirst = true;
        if (now.text[0].empty() && orientationCleared.empty())
            orientationCleared = "'" + vt::Narrow(gesture) + "'";
        if (gesture.empty() && readBy < keptUntil && earlyEmpty.empty()) {
            char at[64];
            snprintf(at, sizeof(at), "%.0f ms after the second turn was posted", readBy - secondPosted);
            earlyEmpty = at;
        }
        return gesture.empty() && readBy >= keptUntil;
    }, static_cast<DWORD>(kClearMs) + 4000);

    EXPECT_TRUE(secondShown);
    EXPECT_FALSE(backToFirst) << "the first turn's text came back";
    EXPECT_EQ("", earlyEmpty) << "the gesture row emptied before its last event was 1.5 s old";
    EXPECT_TRUE(gestureEmptied) << "the gesture row still shows " << vt::Narrow(m_viewer.Text(IDC_GESTURE));
    EXPECT_EQ("'CounterClockwise'", orientationCleared)
        << "the orientation row should empty on its own clear while the gesture row still shows "
           "its second turn; "
        << (orientationCleared.empty() ? "it never emptied" : "the gesture row showed " + orientationCleared);
    CloseViewer();
}

TEST_F(EventRows, EventsBeforeTheHandlersAreInstalledAreDroppedButOrientationCounts)
{
    // The worker's window takes messages as soon as the connection is open, while the dialog's
    // initialisation may still be waiting for that connection before it installs the handlers.
    // The UI thread is held in that wait, so the early notification is certainly handled with
    // the slots empty, and the worker certainly runs its loop meanwhile.
    HeldThread uiThread;
    ASSERT_NO_FATAL_FAILURE(StartHeld(&uiThread));
    m_sensorWindow = nullptr;
    ASSERT_TRUE(vt::WaitFor([&] {
        m_sensorWindow = FindSensorWindow(m_viewer.process.pid);
        return m_sensorWindow != nullptr;
    }, kStartWait)) << "the worker's window never appeared";
    HWND dialog = FindWindowOf(m_viewer.process.pid, L"#32770", L"Vantrelix");
    ASSERT_NE(nullptr, dialog);
    ASSERT_FALSE(IsWindowVisible(dialog)) << "the dialog was already initialised";

    // Portrait, then a request whose default handling sets the window's visible style without
    // showing anything: once the style is seen, the notification before it has been handled.
    Post(WM_ORIENTATION_NOTIFY, 2, 1);
    Post(WM_SETREDRAW, TRUE, 0);
    ASSERT_TRUE(vt::WaitFor([&] {
        return (GetWindowLongW(m_sensorWindow, GWL_STYLE) & WS_VISIBLE) != 0;
    }, kStartWait)) << "the worker's loop did not run";
    Post(WM_SETREDRAW, FALSE, 0);
    ASSERT_TRUE(vt::WaitFor([&] {
        return (GetWindowLongW(m_sensorWindow, GWL_STYLE) & WS_VISIBLE) == 0;
    }, kStartWait));
    EXPECT_FALSE(IsWindowVisible(dialog));

    ASSERT_TRUE(uiThread.Release());
    double resumedAt = NowMs();
    ASSERT_EQ(dialog, m_viewer.WaitDialog(kStartWait));
    EXPECT_EQ(L"", m_viewer.Text(IDC_ORIENTATION));

    // Portrait again is no change now. A wheel turn posted behind it is shown after anything the
    // two notifications could have shown, and such a text would still be up: it could only have
    // been shown after the resume, and it is read well within 1.5 s of that.
    Post(WM_ORIENTATION_NOTIFY, 2, 1);
    Post(WM_NAV_GESTURE, 0x801, 0);
    ASSERT_TRUE(m_viewer.WaitText(IDC_GESTURE, L"Clockwise", kEventWait));
    EXPECT_EQ(L"", m_viewer.Text(IDC_ORIENTATION)) << "an early or repeated orientation was shown";
    ASSERT_LT(NowMs() - resumedAt, kClearMs - 300) << "too slow to tell whether anything was shown";

    // A change is shown, so the slots were installed and the last code was Portrait.
    Post(WM_ORIENTATION_NOTIFY, 3, 1);
    std::wstring seen;
    EXPECT_TRUE(m_viewer.WaitText(IDC_ORIENTATION, L"UpsideDown", kEventWait, &seen)) << vt::Narrow(seen);
    CloseViewer();
}

TEST_F(EventRows, FloodsEndShowingTheLastEventsAndTheViewerClosesCleanly)
{
    ASSERT_NO_FATAL_FAILURE(StartViewer());
    DWORD pid = m_viewer.process.pid;
    HandsetCall open;
    ASSERT_TRUE(HandsetWaitForCall([&](const HandsetCall& c) { return IsCall(c, pid, "HTCSensorOpen"); },
                                   kStartWait, &open));
    ASSERT_NE(0, open.result);
    HandsetClearCalls();

    // Orientation changes through the registry, as the service makes them, from a thread of
    // their own while the wheel turns.
    const int kOrientationWrites = 3000;
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\HTC\\HTCSensor\\GSensor", 0,
                                           KEY_SET_VALUE, &key));
    auto writeOrientation = [key](DWORD code) {
        return RegSetValueExW(key, L"EventChanged", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&code),
                              sizeof(code)) == ERROR_SUCCESS;
    };
    std::atomic<int> written{ 0 };
    std::thread writer([&] {
        for (int i = 0; i < kOrientationWrites; ++i)
            if (writeOrientation(static_cast<DWORD>(i % 2)))
                ++written;
    });

    // Wheel turns alternating, every tenth message a pane touch. A full queue refuses a post;
    // the post is tried again once the worker has had a moment.
    const int kTurns = 30000;
    int refused = 0;
    int touches = 0;
    double floodStart = NowMs();
    auto post = [&](UINT message, WPARAM wParam) {
        while (!PostMessageW(m_sensorWindow, message, wParam, 0)) {
            ++refused;
            if (!IsWindow(m_sensorWindow))
                return false;
            Sleep(1);
        }
        return true;
    };
    bool delivered = true;
    for (int i = 0; i < kTurns && delivered; ++i) {
        delivered = post(WM_NAV_GESTURE, i % 2 == 0 ? 0x801 : 0x901);
        if (delivered && i % 10 == 9) {
            delivered = post(WM_NAV_TOUCH, touches % 2 == 0 ? 0x5201 : 0x5801);
            ++touches;
        }
    }
    writer.join();
    // The last event of each lane, once both floods are over, each a text the floods never show
    // but the last turn's.
    bool lastWritten = writeOrientation(4);
    RegCloseKey(key);
    if (delivered)
        delivered = post(WM_NAV_TOUCH, 0x1101);
    ASSERT_TRUE(delivered) << "the worker's window went away during the flood";
    EXPECT_EQ(kOrientationWrites, written.load());
    ASSERT_TRUE(lastWritten);
    double floodPosted = NowMs();

    // The centre touch was posted behind every turn, so once it shows every turn's show has been
    // handled and the gesture row holds the last turn, for 1.5 s from then. Each last text is
    // caught while it is up.
    bool orientationShown = false;
    bool touchShown = false;
    double touchSeen = 0;
    std::wstring gestureAfterTouch;
    bool bothShown = vt::WaitFor([&] {
        if (!orientationShown)
            orientationShown = m_viewer.Text(IDC_ORIENTATION) == L"FaceDown";
        if (!touchShown && m_viewer.Text(IDC_TOUCH) == L"WheelCenter") {
            touchShown = true;
            touchSeen = NowMs();
            gestureAfterTouch = m_viewer.Text(IDC_GESTURE);
        }
        return orientationShown && touchShown;
    }, 30000);
    EXPECT_TRUE(bothShown) << Show(Read());
    EXPECT_TRUE(orientationShown) << "the last orientation was not shown";
    EXPECT_TRUE(touchShown) << "the last touch was not shown";
    if (touchShown) {
        EXPECT_EQ(L"CounterClockwise", gestureAfterTouch) << "the gesture row did not hold the last turn";
    }
    printf("[ figures  ] %d turns and %d touches posted in %.0f ms (%d refused while the queue was "
           "full), %d registry writes; last touch shown %.0f ms after the last post\n",
           kTurns, touches + 1, floodPosted - floodStart, refused, written.load() + 1,
           touchSeen - floodPosted);

    CloseViewer();

    // The closing sequence ran in full after the flood, with the handle the open returned.
    std::vector<HandsetCall> closing;
    for (const HandsetCall& call : HandsetReadCalls()) {
        if (call.func == "ServiceEventSet" || (call.pid == pid && call.func != "HTCSensorGetDataOutput"))
            closing.push_back(call);
    }
    std::string record;
    for (const HandsetCall& call : closing) {
        record += call.func;
        for (uint64_t arg : call.args)
            record += " " + std::to_string(arg);
        record += " -> " + std::to_string(call.result) + "\n";
    }
    ASSERT_EQ(4u, closing.size()) << record;
    EXPECT_EQ("ServiceEventSet", closing[0].func) << record;
    EXPECT_EQ("HTCNavClose", closing[1].func) << record;
    EXPECT_EQ(std::vector<uint64_t>{ 5 }, closing[1].args) << record;
    EXPECT_EQ(1, closing[1].result) << record;
    EXPECT_EQ("HTCNavClose", closing[2].func) << record;
    EXPECT_EQ(std::vector<uint64_t>{ 4 }, closing[2].args) << record;
    EXPECT_EQ(1, closing[2].result) << record;
    EXPECT_EQ("HTCSensorClose", closing[3].func) << record;
    EXPECT_EQ(std::vector<uint64_t>{ static_cast<uint64_t>(open.result) }, closing[3].args) << record;
    EXPECT_EQ(1, closing[3].result) << record;
}
