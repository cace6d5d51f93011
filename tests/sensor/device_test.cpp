// The sensor device in this process: handler slots, waiting for readiness, readings, emulation
// mode, the worker's own failures and a second device started beside a working one.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "driver.h"
#include "gsensor_device.h"
#include "import_patch.h"

using namespace GSensor;

namespace {

const DWORD kBoxWait = 10000;

int Handler() { return 0; }

std::atomic<int> g_clockwise{ 0 };
int CountClockwise()
{
    ++g_clockwise;
    return 0;
}

// Answers the first box of this process with the caption, from a thread of its own: the box may
// be shown by the very thread the test is blocked in.
class BoxAnswerer {
public:
    explicit BoxAnswerer(const std::wstring& caption)
        : m_thread([this, caption] {
              m_box = vt::WaitBox(GetCurrentProcessId(), caption, kBoxWait);
              if (m_box)
                  vt::AnswerBox(*m_box);
          })
    {
    }
    ~BoxAnswerer() { Join(); }
    const std::optional<vt::Box>& Box()
    {
        Join();
        return m_box;
    }

private:
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    std::optional<vt::Box> m_box;
    std::thread m_thread;
};

HWND SensorWindow()
{
    HWND found = nullptr;
    vt::WaitFor([&] {
        found = FindWindowW(L"G_SENSOR_WINDOW", nullptr);
        return found != nullptr;
    }, 5000);
    return found;
}

// Starts dev in emulation, answering its information box.
void StartEmulated(GSensorDevice& dev)
{
    BoxAnswerer answer(L"G-Sensor Information...");
    ASSERT_EQ(1, dev.Start(GetModuleHandleW(nullptr), 1));
    ASSERT_TRUE(answer.Box().has_value());
}

// Starts other, a device whose worker is refused the window class a first device's worker holds,
// and waits for its box, which stays up until answer, a thread of its own, answers it once
// until() holds or ms have passed.
std::optional<vt::Box> StartRefused(GSensorDevice& other, std::thread& answer, std::function<bool()> until, DWORD ms)
{
    StartEmulated(other);
    std::optional<vt::Box> box = vt::WaitBox(GetCurrentProcessId(), L"G-Sensor exception!", kBoxWait);
    if (box)
        answer = std::thread([box, until, ms] {
            vt::WaitFor(until, ms);
            vt::AnswerBox(*box);
        });
    return box;
}

DWORD Elapsed(DWORD start) { return GetTickCount() - start; }

} // namespace

TEST(HandlerSlots, SettersAcceptTheirRangeAndRefuseTheRest)
{
    GSensorDevice dev;
    struct Case {
        const char* name;
        int (GSensorDevice::*set)(int, SensorHandler);
        SensorHandler volatile* slots;
        int count;
    } cases[] = {
        { "orientation", &GSensorDevice::SetOrientationHandler, g_orientationHandlers, 7 },
        { "gesture", &GSensorDevice::SetGestureHandler, g_gestureHandlers, 2 },
        { "touch", &GSensorDevice::SetTouchHandler, g_touchHandlers, 5 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(nullptr, c.slots[i]) << "slots start empty";
        for (int bad : { -1, c.count, c.count + 1, 1000 })
            EXPECT_EQ(0, (dev.*c.set)(bad, Handler)) << "index " << bad;
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(nullptr, c.slots[i]) << "a refused index changed slot " << i;
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(1, (dev.*c.set)(i, Handler)) << "index " << i;
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(&Handler, c.slots[i]);
        // Slots are module-wide: another device sees and overwrites the same ones.
        GSensorDevice other;
        EXPECT_EQ(1, (other.*c.set)(c.count - 1, nullptr));
        EXPECT_EQ(nullptr, c.slots[c.count - 1]);
    }
}

TEST(WaitReady, ZeroAndNegativeReturnAtOnce)
{
    GSensorDevice dev;
    for (int seconds : { 0, -1, -100 }) {
        DWORD start = GetTickCount();
        EXPECT_EQ(0, dev.WaitReady(seconds));
        // One sleep of the loop would be 100 ms.
        EXPECT_LT(Elapsed(start), 90u) << seconds << " s";
    }
}

TEST(WaitReady, NeverReadyDeviceWaitsTheFullSecond)
{
    GSensorDevice dev;
    DWORD start = GetTickCount();
    EXPECT_EQ(0, dev.WaitReady(1));
    DWORD spent = Elapsed(start);
    EXPECT_GE(spent, 800u);
    EXPECT_LT(spent, 3000u);
}

TEST(WaitReady, ReadyDeviceStillSleepsOnce)
{
    GSensorDevice dev;
    dev.m_bReady = 1;
    DWORD start = GetTickCount();
    EXPECT_EQ(1, dev.WaitReady(5));
    DWORD spent = Elapsed(start);
    EXPECT_GE(spent, 50u);
    EXPECT_LT(spent, 1000u);
}

namespace {
int g_reads = 0;
int WINAPI FakeGetDataOutput(DWORD handle, SensorData* data)
{
    ++g_reads;
    data->TiltX = -123;
    data->AngleX = static_cast<LONG>(handle);
    return 42;
}
} // namespace

TEST(GetData, ReadsOnlyWhenReadyWithEntryPointAndSensor)
{
    struct Case {
        BYTE ready;
        bool entry;
        DWORD sensor;
        int expected;
    } cases[] = {
        { 1, true, 7, 42 },
        { 0, true, 7, 0 },    // before the connection is open, or after a clean disconnect
        { 1, false, 7, 0 },   // tilt library never loaded
        { 1, true, 0, 0 },    // ready, but the sensor failed to open
        { 0, false, 0, 0 },   // emulation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ready " << int(c.ready) << " entry " << c.entry
                                        << " sensor " << c.sensor);
        GSensorDevice dev;
        dev.m_bReady = c.ready;
        dev.m_pfnHTCSensorGetDataOutput = c.entry ? FakeGetDataOutput : nullptr;
        dev.m_hSensor = c.sensor;
        SensorData data;
        memset(&data, 0xAB, sizeof(data));
        g_reads = 0;
        EXPECT_EQ(c.expected, dev.GetData(&data));
        if (c.expected != 0) {
            EXPECT_EQ(1, g_reads);
            EXPECT_EQ(-123, data.TiltX);
            EXPECT_EQ(7, data.AngleX);
        } else {
            EXPECT_EQ(0, g_reads);
            SensorData untouched;
            memset(&untouched, 0xAB, sizeof(untouched));
            EXPECT_EQ(0, memcmp(&data, &untouched, sizeof(data))) << "record was touched";
        }
    }
}

TEST(Emulation, ShowsItsBoxIsReadyAtOnceAndLoadsNoVendorLibrary)
{
    GSensorDevice dev;
    BoxAnswerer answer(L"G-Sensor Information...");
    DWORD start = GetTickCount();
    ASSERT_EQ(1, dev.Start(GetModuleHandleW(nullptr), 1));
    const std::optional<vt::Box>& box = answer.Box();
    ASSERT_TRUE(box.has_value()) << "no emulation box";
    EXPECT_EQ(L"You use G-Sensor emulation mode!", box->text);
    EXPECT_EQ(1, dev.m_bReady);
    EXPECT_EQ(1, dev.m_bEmulation);
    EXPECT_EQ(1, dev.WaitReady(1));
    EXPECT_LT(Elapsed(start), 5000u);
    EXPECT_EQ(12u, g_activateInfo.cbSize);

    HWND window = SensorWindow();
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(window, g_hSensorWnd);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(WS_POPUP | WS_DISABLED, GetWindowLongW(window, GWL_STYLE) & (WS_POPUP | WS_DISABLED));

    SensorData data = {};
    EXPECT_EQ(0, dev.GetData(&data));
    EXPECT_EQ(nullptr, GetModuleHandleW(L"HTCSensorSDK.dll"));
    EXPECT_EQ(nullptr, GetModuleHandleW(L"HTCAPI.dll"));

    dev.Stop();
    EXPECT_FALSE(IsWindow(window)) << "the worker's window outlived the device";
    EXPECT_TRUE(vt::FindBoxes(GetCurrentProcessId()).empty()) << "an error box was shown";
}

TEST(Emulation, AnyValueButOneIsNormalMode)
{
    // No service runs in this prefix, so normal mode fails to connect.
    GSensorDevice dev;
    BoxAnswerer answer(L"G-Sensor exception!");
    ASSERT_EQ(1, dev.Start(GetModuleHandleW(nullptr), 2));
    const std::optional<vt::Box>& box = answer.Box();
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(L"Errorcode: 0xFFFFFFFF\r\ncan't initialize G Sensor!", box->text);
    EXPECT_EQ(0, dev.m_bEmulation);
    EXPECT_EQ(0, dev.m_bReady);
    EXPECT_EQ(nullptr, GetModuleHandleW(L"HTCSensorSDK.dll"));
    EXPECT_EQ(nullptr, GetModuleHandleW(L"HTCAPI.dll"));
    // The failing worker destroyed its window before pumping anything.
    EXPECT_TRUE(vt::WaitFor([] { return !IsWindow(g_hSensorWnd); }, 5000));
    dev.Stop();
}

TEST(Worker, ReportsAMissingDevice)
{
    BoxAnswerer answer(L"G-Sensor exception!");
    DWORD result = 7;
    std::thread worker([&] { result = SensorThreadProc(nullptr); });
    const std::optional<vt::Box>& box = answer.Box();
    worker.join();
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(L"Errorcode: 0xFFFFFFFF\r\nno GSensor object found!", box->text);
    EXPECT_EQ(0u, result);
}

TEST(Worker, ReportFormatsTheCodeAsEightHexDigits)
{
    struct Case {
        DWORD code;
        const wchar_t* message;
        const wchar_t* text;
    } cases[] = {
        { 0x57, L"can't create G-Sensor window!", L"Errorcode: 0x00000057\r\ncan't create G-Sensor window!" },
        { 0x8007000E, L"registry notify failed!", L"Errorcode: 0x8007000E\r\nregistry notify failed!" },
        { 0, L"x", L"Errorcode: 0x00000000\r\nx" },
    };
    for (const Case& c : cases) {
        BoxAnswerer answer(L"G-Sensor exception!");
        std::thread reporter([&] {
            GSensorException* e = new GSensorException(c.code, c.message);
            ReportException(e);
            delete e;
        });
        const std::optional<vt::Box>& box = answer.Box();
        reporter.join();
        ASSERT_TRUE(box.has_value());
        EXPECT_EQ(c.text, box->text);
    }
}

namespace {

// A device started in emulation whose worker counts clockwise turns; its window in *window.
void StartCounting(GSensorDevice& dev, HWND* window)
{
    StartEmulated(dev);
    *window = SensorWindow();
    ASSERT_NE(nullptr, *window);
    dev.SetGestureHandler(0, CountClockwise);
}

// The counting device's worker still pumps and dispatches; then it stops, and its window goes.
void ExpectCountingThenStop(GSensorDevice& dev, HWND window)
{
    g_clockwise = 0;
    ASSERT_TRUE(PostMessageW(window, WM_NAV_GESTURE, 0x800, 0));
    EXPECT_TRUE(vt::WaitFor([] { return g_clockwise == 1; }, 5000)) << "the first worker stopped pumping";
    dev.Stop();
    EXPECT_FALSE(IsWindow(window));
    dev.SetGestureHandler(0, nullptr);
}

} // namespace

TEST(Worker, SecondStartIsRefusedTheClassWhileTheFirstKeepsWorking)
{
    GSensorDevice first;
    HWND window = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartCounting(first, &window));

    {
        GSensorDevice second;
        BoxAnswerer refusal(L"G-Sensor exception!");
        StartEmulated(second);
        const std::optional<vt::Box>& box = refusal.Box();
        ASSERT_TRUE(box.has_value());
        EXPECT_EQ(L"Errorcode: 0x00000582\r\nregister class error for G-Sensor window!", box->text);
        // The second worker's attempt to destroy the window it found failed: it is the first's.
        EXPECT_TRUE(IsWindow(window));
        EXPECT_EQ(window, g_hSensorWnd);
    }

    ExpectCountingThenStop(first, window);
}

// ---------------------------------------------------------------------------------------------
// Stopping: only its own workers, at once when nothing started, by the loop's own test, and,
// for a worker that does not end, with the handlers out of its reach and nothing of the device
// touched once it is gone.

namespace {

// A worker that ends, and how: the exit code of the thread Stop waited for.
bool WorkerEnded(HANDLE thread, DWORD ms, DWORD* code)
{
    if (WaitForSingleObject(thread, ms) != WAIT_OBJECT_0)
        return false;
    GetExitCodeThread(thread, code);
    return true;
}

// The thread of the worker that owns window.
HANDLE OpenWorker(HWND window)
{
    return OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, GetWindowThreadProcessId(window, nullptr));
}

} // namespace

namespace {

// A thread goes through its own end after its last act: the thread detach of every module, this
// program's included. Here the end of one chosen thread takes a while.
volatile DWORD g_slowlyEndingThread;

void NTAPI EndSlowly(PVOID, DWORD reason, PVOID)
{
    if (reason == DLL_THREAD_DETACH && GetCurrentThreadId() == g_slowlyEndingThread)
        Sleep(500);
}

} // namespace

// Among the program's TLS callbacks, which the loader calls at every thread's start and end.
extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK g_endSlowly = EndSlowly;

TEST(Stop, ReturnsOnlyOnceTheWorkersThreadHasEnded)
{
    // The viewer ends as soon as its dialog's Stop has returned; a thread still ending then is
    // cut short, and wine kills the whole program for it (a signal for its exit status).
    GSensorDevice dev;
    StartEmulated(dev);
    HWND window = SensorWindow();
    ASSERT_NE(nullptr, window);
    HANDLE thread = OpenWorker(window);
    ASSERT_NE(nullptr, thread);
    g_slowlyEndingThread = GetWindowThreadProcessId(window, nullptr);
    dev.Stop();
    DWORD code = 0;
    EXPECT_TRUE(WorkerEnded(thread, 0, &code)) << "Stop returned while the worker's thread was still ending";
    EXPECT_EQ(1u, code);
    g_slowlyEndingThread = 0;
    CloseHandle(thread);
}

TEST(Stop, AStopDuringTheRefusedSecondDevicesBoxLeavesTheFirstWorkerRunning)
{
    GSensorDevice first;
    HWND window = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartCounting(first, &window));

    {
        GSensorDevice second;
        // The second worker's refusal is on screen while the device is stopped; it is answered
        // once the first window has had time to go, had the stop reached it.
        std::thread answer;
        ASSERT_TRUE(StartRefused(second, answer, [window] { return !IsWindow(window); }, 1000).has_value());
        second.Stop();
        answer.join();
        EXPECT_TRUE(IsWindow(window)) << "stopping the second device closed the first one's window";
    }

    ExpectCountingThenStop(first, window);
}

namespace {

// Stand-ins that make the owner's thread unable to create the worker's thread or event, or
// that keep a handle of every worker's thread; any other thread or event is created as usual.
DWORD g_ownerThread;
std::vector<HANDLE> g_workerThreads;
vt::ImportPatch* g_createThread;
vt::ImportPatch* g_createEvent;

typedef HANDLE(WINAPI* CreateThreadFn)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
typedef HANDLE(WINAPI* CreateEventFn)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);

HANDLE WINAPI NoWorkerThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                             LPVOID param, DWORD flags, LPDWORD id)
{
    if (start != SensorThreadProc)
        return g_createThread->Original<CreateThreadFn>()(sa, stack, start, param, flags, id);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

HANDLE WINAPI NotedWorkerThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                LPVOID param, DWORD flags, LPDWORD id)
{
    HANDLE thread = g_createThread->Original<CreateThreadFn>()(sa, stack, start, param, flags, id);
    HANDLE kept = nullptr;
    if (thread != nullptr && start == SensorThreadProc &&
        DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &kept, 0, FALSE, DUPLICATE_SAME_ACCESS))
        g_workerThreads.push_back(kept);
    return thread;
}

HANDLE WINAPI NoUnnamedEvent(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCWSTR name)
{
    if (name == nullptr && GetCurrentThreadId() == g_ownerThread) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return g_createEvent->Original<CreateEventFn>()(sa, manual, initial, name);
}

} // namespace

TEST(Start, AWorkerThreadOrStopEventThatCannotBeCreatedFailsTheStartAndLeavesNothing)
{
    struct Case {
        const char* name;
        const void* createThread;
        const void* createEvent;   // null: the real one
    } cases[] = {
        { "no thread", reinterpret_cast<const void*>(NoWorkerThread), nullptr },
        { "no stop event", reinterpret_cast<const void*>(NotedWorkerThread),
          reinterpret_cast<const void*>(NoUnnamedEvent) },
    };
    g_ownerThread = GetCurrentThreadId();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vt::ImportPatch thread("kernel32.dll", "CreateThread", c.createThread);
        g_createThread = &thread;
        std::optional<vt::ImportPatch> event;
        if (c.createEvent != nullptr)
            event.emplace("kernel32.dll", "CreateEventW", c.createEvent);
        g_createEvent = event ? &*event : nullptr;
        ASSERT_TRUE(thread.Patched());
        ASSERT_TRUE(!event || event->Patched());

        g_workerThreads.clear();
        GSensorDevice dev;
        EXPECT_EQ(0, dev.Start(GetModuleHandleW(nullptr), 0));
        EXPECT_TRUE(g_workerThreads.empty()) << "a worker runs that Stop could not wait for";
        // Nothing is left to wait for: the owner's stop returns at once.
        EXPECT_EQ(nullptr, dev.m_pWorker);
    }
}

TEST(Stop, AfterASecondStartOnOneDeviceItStillWaitsForTheFirstWorker)
{
    vt::ImportPatch patch("kernel32.dll", "CreateThread", reinterpret_cast<const void*>(NotedWorkerThread));
    g_createThread = &patch;
    ASSERT_TRUE(patch.Patched());
    g_workerThreads.clear();
    GSensorDevice dev;
    StartEmulated(dev);
    HWND window = SensorWindow();
    ASSERT_NE(nullptr, window);
    {
        // The second start's worker is refused the class, as a second device's is.
        BoxAnswerer refusal(L"G-Sensor exception!");
        StartEmulated(dev);
        const std::optional<vt::Box>& box = refusal.Box();
        ASSERT_TRUE(box.has_value());
        EXPECT_EQ(L"Errorcode: 0x00000582\r\nregister class error for G-Sensor window!", box->text);
    }
    ASSERT_EQ(2u, g_workerThreads.size());
    HANDLE first = g_workerThreads[0];
    HANDLE second = g_workerThreads[1];
    DWORD code = 7;
    ASSERT_TRUE(WorkerEnded(second, 5000, &code)) << "the refused worker goes on";
    EXPECT_EQ(0u, code);

    // The refused worker's end is behind it: the stop is for the first one's too.
    dev.Stop();
    EXPECT_FALSE(IsWindow(window)) << "the stop returned while the first worker still ran";
    EXPECT_TRUE(WorkerEnded(first, 5000, &code)) << "the first worker was never stopped";
    if (IsWindow(window))
        PostMessageW(window, WM_CLOSE, 0, 0);
    WaitForSingleObject(first, 10000);
    CloseHandle(first);
    CloseHandle(second);
}

namespace {

// The handset's retrieval as its documentation leaves it open: on a filter window that is gone,
// whether it was gone before the call or went while the call waited, it waits rather than
// fails. Here it waits until the test lets it go, then fails as desktop Windows does.
vt::ImportPatch* g_getMessage;
HANDLE g_letRetrievalGo;
LONG g_retrievalsOnAGoneWindow;

typedef BOOL(WINAPI* GetMessageFn)(LPMSG, HWND, UINT, UINT);

BOOL WINAPI HandsetGetMessage(LPMSG msg, HWND window, UINT first, UINT last)
{
    if (window == nullptr || IsWindow(window)) {
        BOOL got = g_getMessage->Original<GetMessageFn>()(msg, window, first, last);
        if (got != -1 || window == nullptr || IsWindow(window))
            return got;
    }
    InterlockedIncrement(&g_retrievalsOnAGoneWindow);
    WaitForSingleObject(g_letRetrievalGo, INFINITE);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
}

// Closes the emulated device's window as the case says, with the handset's retrieval in place,
// and checks that the worker's loop ended by its own test and the worker cleanly.
void ExpectTheLoopEndsByItsOwnTest(void (*close)(GSensorDevice& dev, HWND window))
{
    g_letRetrievalGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_retrievalsOnAGoneWindow = 0;
    HANDLE worker = nullptr;
    {
        vt::ImportPatch patch("user32.dll", "GetMessageW", reinterpret_cast<const void*>(HandsetGetMessage));
        g_getMessage = &patch;
        ASSERT_TRUE(patch.Patched());
        GSensorDevice dev;
        StartEmulated(dev);
        HWND window = SensorWindow();
        ASSERT_NE(nullptr, window);
        worker = OpenWorker(window);
        ASSERT_NE(nullptr, worker);
        close(dev, window);
        DWORD code = 7;
        EXPECT_TRUE(WorkerEnded(worker, 5000, &code)) << "the worker waits in a retrieval on its gone window";
        EXPECT_EQ(1u, code) << "the worker did not end its loop cleanly";
        EXPECT_EQ(0, g_retrievalsOnAGoneWindow);
        EXPECT_FALSE(IsWindow(window));
        // A worker still waiting is let go before the stand-in goes.
        SetEvent(g_letRetrievalGo);
        WaitForSingleObject(worker, 10000);
    }
    CloseHandle(worker);
    CloseHandle(g_letRetrievalGo);
}

} // namespace

TEST(Stop, TheLoopEndsByItsOwnTestNotByARetrievalOnAGoneWindowFailing)
{
    ExpectTheLoopEndsByItsOwnTest([](GSensorDevice& dev, HWND) { dev.Stop(); });
}

TEST(Stop, ACloseSentFromAnotherThreadEndsTheLoopByItsOwnTestToo)
{
    // Sent, not posted: the worker handles it inside its retrieval.
    ExpectTheLoopEndsByItsOwnTest([](GSensorDevice&, HWND window) { SendMessageW(window, WM_CLOSE, 0, 0); });
}

namespace {

HANDLE g_handlerEntered;
HANDLE g_letHandlerGo;

int StuckHandler()
{
    SetEvent(g_handlerEntered);
    WaitForSingleObject(g_letHandlerGo, INFINITE);
    return 0;
}

// The device's worker, started in emulation, held in a gesture handler until the test lets it
// go; *worker is its thread.
void StartStuck(GSensorDevice& dev, HANDLE* worker)
{
    g_handlerEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_letHandlerGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    StartEmulated(dev);
    HWND window = SensorWindow();
    ASSERT_NE(nullptr, window);
    *worker = OpenWorker(window);
    ASSERT_NE(nullptr, *worker);
    dev.SetGestureHandler(0, StuckHandler);
    ASSERT_TRUE(PostMessageW(window, WM_NAV_GESTURE, 0x800, 0));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_handlerEntered, 5000));
}

void EmptyEverySlot(GSensorDevice& dev)
{
    for (int i = 0; i < GESTURE_HANDLERS; ++i)
        dev.SetGestureHandler(i, nullptr);
    for (int i = 0; i < ORIENTATION_HANDLERS; ++i)
        dev.SetOrientationHandler(i, nullptr);
    for (int i = 0; i < TOUCH_HANDLERS; ++i)
        dev.SetTouchHandler(i, nullptr);
}

void EndStuck(HANDLE worker)
{
    SetEvent(g_letHandlerGo);
    WaitForSingleObject(worker, 10000);
    CloseHandle(worker);
    CloseHandle(g_handlerEntered);
    CloseHandle(g_letHandlerGo);
}

} // namespace

TEST(Stop, AWorkerThatDoesNotEndInTimeIsLeftWithEveryHandlerSlotEmpty)
{
    GSensorDevice dev;
    HANDLE worker = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStuck(dev, &worker));
    for (int i = 0; i < ORIENTATION_HANDLERS; ++i)
        dev.SetOrientationHandler(i, Handler);
    for (int i = 0; i < TOUCH_HANDLERS; ++i)
        dev.SetTouchHandler(i, Handler);
    dev.SetGestureHandler(1, Handler);

    // The worker is stuck in its handler: the owner gives up after its timeout.
    dev.Stop();
    EXPECT_EQ(nullptr, dev.m_pWorker);
    for (int i = 0; i < ORIENTATION_HANDLERS; ++i)
        EXPECT_EQ(nullptr, g_orientationHandlers[i]) << "orientation slot " << i;
    for (int i = 0; i < GESTURE_HANDLERS; ++i)
        EXPECT_EQ(nullptr, g_gestureHandlers[i]) << "gesture slot " << i;
    for (int i = 0; i < TOUCH_HANDLERS; ++i)
        EXPECT_EQ(nullptr, g_touchHandlers[i]) << "touch slot " << i;

    // Let go, the worker ends on its own, before the device it was given does.
    SetEvent(g_letHandlerGo);
    DWORD code = 7;
    EXPECT_TRUE(WorkerEnded(worker, 10000, &code));
    EXPECT_EQ(1u, code);
    EmptyEverySlot(dev);
    EndStuck(worker);
}

namespace {

// Counts the accesses of other threads to a guarded range: the first touch of each guarded page
// is reported to this handler, noted, and then let through.
BYTE* g_guardedFrom;
BYTE* g_guardedTo;
LONG g_touches;

LONG CALLBACK NoteTouch(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    BYTE* address = reinterpret_cast<BYTE*>(record->ExceptionInformation[1]);
    if (address < g_guardedFrom || address >= g_guardedTo)
        return EXCEPTION_CONTINUE_SEARCH;
    InterlockedIncrement(&g_touches);
    return EXCEPTION_CONTINUE_EXECUTION;
}

} // namespace

TEST(Stop, AWorkerLeftBehindTouchesNothingOfItsDestroyedDevice)
{
    // The device in memory of its own, as a dialog's member lives in the dialog.
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const SIZE_T size = system.dwPageSize;
    ASSERT_LE(sizeof(GSensorDevice), size);
    BYTE* memory = static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(nullptr, memory);
    GSensorDevice* dev = new (memory) GSensorDevice;
    HANDLE worker = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStuck(*dev, &worker));

    // The owner gives up on its worker and is released; its memory is somebody else's now: every
    // byte zero (a worker that read the emulation flag would close a connection it never
    // opened) and any touch noted.
    dev->~GSensorDevice();
    memset(memory, 0, size);
    g_guardedFrom = memory;
    g_guardedTo = memory + size;
    g_touches = 0;
    void* handler = AddVectoredExceptionHandler(1, NoteTouch);
    ASSERT_NE(nullptr, handler);
    DWORD protection = 0;
    ASSERT_TRUE(VirtualProtect(memory, size, PAGE_READWRITE | PAGE_GUARD, &protection));

    // Let go, the worker ends on its own without a box: any it shows is noted and answered.
    SetEvent(g_letHandlerGo);
    std::vector<std::wstring> boxes;
    bool ended = vt::WaitFor([&] {
        for (const vt::Box& box : vt::FindBoxes(GetCurrentProcessId())) {
            boxes.push_back(box.caption + L": " + box.text);
            vt::AnswerBox(box);
        }
        return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0;
    }, 10000);
    EXPECT_TRUE(ended) << "the worker left behind did not end";
    DWORD code = 7;
    GetExitCodeThread(worker, &code);
    EXPECT_EQ(1u, code) << "an emulated worker ends cleanly";
    EXPECT_TRUE(boxes.empty()) << "the worker showed " << vt::Narrow(boxes.empty() ? L"" : boxes[0]);

    ASSERT_TRUE(VirtualProtect(memory, size, PAGE_READWRITE, &protection));
    RemoveVectoredExceptionHandler(handler);
    EXPECT_EQ(0, g_touches) << "the worker touched the destroyed device";
    EXPECT_TRUE(protection & PAGE_GUARD) << "the guard went: the device's memory was touched";
    bool untouched = true;
    for (SIZE_T i = 0; i < size; ++i)
        untouched = untouched && memory[i] == 0;
    EXPECT_TRUE(untouched) << "the worker wrote into the destroyed device";

    GSensorDevice cleaner;
    EmptyEverySlot(cleaner);
    EndStuck(worker);
    VirtualFree(memory, 0, MEM_RELEASE);
}

TEST(Stop, AnotherDevicesErrorBoxDoesNotHoldTheStop)
{
    GSensorDevice dev;
    HANDLE worker = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStuck(dev, &worker));

    // A second device's worker is refused the class; its box stays up while the first device
    // stops. It is answered once that stop has returned, or when it seems it never will.
    GSensorDevice other;
    std::atomic<bool> stopped{ false };
    std::thread answer;
    std::optional<vt::Box> box = StartRefused(other, answer, [&stopped] { return stopped.load(); }, 20000);
    ASSERT_TRUE(box.has_value());
    dev.Stop();
    bool boxUp = IsWindow(box->hwnd) && IsWindowVisible(box->hwnd);
    stopped = true;
    answer.join();
    EXPECT_TRUE(boxUp) << "the stop waited for another device's box to be answered";

    other.Stop();
    EmptyEverySlot(dev);
    EndStuck(worker);
}

namespace {

// A service that takes its time to answer: the worker's first look for the service's event is
// held until the test lets it go, and meanwhile sends a message to a window of the owner's
// thread every 100 ms, as a vendor call that talks to its caller's windows does. Then the
// service is there, so the step goes on to write what it opened.
HANDLE g_stepEntered;
HANDLE g_letStepGo;
HWND g_ownerWindow;
LONG g_sent;
LONG g_served;
LONG g_unserved;

HANDLE WINAPI SlowService(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCWSTR name)
{
    CreateEventFn create = g_createEvent->Original<CreateEventFn>();
    if (name == nullptr || lstrcmpW(name, L"HTC_GSENSOR_SERVICESTART") != 0)
        return create(sa, manual, initial, name);
    SetEvent(g_stepEntered);
    while (WaitForSingleObject(g_letStepGo, 100) == WAIT_TIMEOUT) {
        InterlockedIncrement(&g_sent);
        DWORD_PTR answer = 0;
        if (!SendMessageTimeoutW(g_ownerWindow, WM_APP, 0, 0, SMTO_NORMAL, 2000, &answer))
            InterlockedIncrement(&g_unserved);
    }
    HANDLE event = create(sa, manual, initial, nullptr);
    SetLastError(ERROR_ALREADY_EXISTS);
    return event;
}

LRESULT CALLBACK OwnerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_APP) {
        InterlockedIncrement(&g_served);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

} // namespace

TEST(Stop, ASlowStepOfTheConnectionHoldsTheStopNoLongerThanItsTimeoutAndItsMessagesAreServed)
{
    g_stepEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_letStepGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_sent = g_served = g_unserved = 0;
    WNDCLASSW wc = {};
    wc.lpfnWndProc = OwnerProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VtOwner";
    ASSERT_NE(0, RegisterClassW(&wc));
    g_ownerWindow = CreateWindowExW(0, L"VtOwner", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(nullptr, g_ownerWindow);
    vt::ImportPatch patch("kernel32.dll", "CreateEventW", reinterpret_cast<const void*>(SlowService));
    g_createEvent = &patch;
    ASSERT_TRUE(patch.Patched());

    // The device in memory of its own, as in the test above: once it is destroyed, any touch of
    // it by the worker left behind is noted.
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const SIZE_T size = system.dwPageSize;
    BYTE* memory = static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(nullptr, memory);
    GSensorDevice* dev = new (memory) GSensorDevice;
    ASSERT_EQ(1, dev->Start(GetModuleHandleW(nullptr), 0));
    ASSERT_TRUE(vt::WaitFor([] { return WaitForSingleObject(g_stepEntered, 0) == WAIT_OBJECT_0; }, 5000))
        << "the worker never asked for the service";
    HANDLE worker = OpenWorker(SensorWindow());
    ASSERT_NE(nullptr, worker);

    // The step is let go once the stop has returned, or when it seems it never will.
    std::atomic<bool> stopped{ false };
    std::thread letGo([&stopped] {
        vt::WaitFor([&stopped] { return stopped.load(); }, 30000);
        SetEvent(g_letStepGo);
    });
    dev->~GSensorDevice();
    bool stepStillIn = WaitForSingleObject(g_letStepGo, 0) == WAIT_TIMEOUT;
    LONG sent = g_sent, served = g_served, unserved = g_unserved;

    memset(memory, 0, size);
    g_guardedFrom = memory;
    g_guardedTo = memory + size;
    g_touches = 0;
    void* handler = AddVectoredExceptionHandler(1, NoteTouch);
    ASSERT_NE(nullptr, handler);
    DWORD protection = 0;
    ASSERT_TRUE(VirtualProtect(memory, size, PAGE_READWRITE | PAGE_GUARD, &protection));
    stopped = true;
    letGo.join();

    // Let go, the step writes what it opened and the worker ends, with no box: its owner has gone.
    std::vector<std::wstring> boxes;
    bool ended = vt::WaitFor([&] {
        for (const vt::Box& box : vt::FindBoxes(GetCurrentProcessId())) {
            boxes.push_back(box.caption + L": " + box.text);
            vt::AnswerBox(box);
        }
        return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0;
    }, 10000);
    ASSERT_TRUE(VirtualProtect(memory, size, PAGE_READWRITE, &protection));
    RemoveVectoredExceptionHandler(handler);

    EXPECT_TRUE(stepStillIn) << "the stop waited for the step of the connection to end";
    EXPECT_GT(served, 0) << "no message of the step was served (" << sent << " sent)";
    EXPECT_EQ(0, unserved) << "of " << sent << " messages the step sent while the owner stopped, "
                           << unserved << " went unserved";
    EXPECT_TRUE(ended) << "the worker left behind did not end";
    DWORD code = 7;
    GetExitCodeThread(worker, &code);
    EXPECT_EQ(0u, code) << "a worker whose owner went while it opened serves nothing";
    EXPECT_TRUE(boxes.empty()) << "the worker showed " << vt::Narrow(boxes.empty() ? L"" : boxes[0]);
    EXPECT_EQ(0, g_touches) << "the worker touched the destroyed device";
    EXPECT_TRUE(protection & PAGE_GUARD) << "the guard went: the device's memory was touched";
    bool untouched = true;
    for (SIZE_T i = 0; i < size; ++i)
        untouched = untouched && memory[i] == 0;
    EXPECT_TRUE(untouched) << "the worker wrote into the destroyed device";

    WaitForSingleObject(worker, 10000);
    CloseHandle(worker);
    DestroyWindow(g_ownerWindow);
    CloseHandle(g_stepEntered);
    CloseHandle(g_letStepGo);
    VirtualFree(memory, 0, MEM_RELEASE);
}
