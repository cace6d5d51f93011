// A whole session with the simulated handset: live readings in the right rows, the closing
// sequence on a user close and its failures, the library search, and the registry watch's
// failures as the device meets them.
#include "handset_test.h"

#include <algorithm>
#include <thread>

#include "gsensor_device.h"

namespace {

class Session : public HandsetTest {
protected:
    // Starts the viewer with both libraries and waits for it to show the current reading.
    void StartConnected(vt::Viewer& viewer)
    {
        Command("tilt 101 -202 303");
        Command("angle -404 505");
        ASSERT_TRUE(viewer.Start(vt::FullStage()));
        ASSERT_NE(nullptr, viewer.WaitDialog());
        ExpectRows(viewer, { L"-404", L"505", L"101", L"-202", L"303" });
        ASSERT_TRUE(vt::FindBoxes(viewer.process.pid).empty()) << "the connection failed";
        // The worker has opened everything once the rows are live; the tilt handle is the
        // one the closing must hand back.
        for (const HandsetCall& call : HandsetReadCalls()) {
            if (call.pid == viewer.process.pid && call.func == "HTCSensorOpen")
                sensorHandle = static_cast<uint64_t>(call.result);
        }
        ASSERT_NE(0u, sensorHandle);
    }

    std::string SensorClose() { return "HTCSensorClose(" + std::to_string(sensorHandle) + ")"; }

    uint64_t sensorHandle = 0;
};

} // namespace

TEST_F(Session, OpensInOrderAndShowsEveryFieldInItsRow)
{
    vt::Viewer viewer;
    StartConnected(viewer);
    HWND window = FindWindowW(L"G_SENSOR_WINDOW", nullptr);
    ASSERT_NE(nullptr, window);

    // A library's load is recorded from its DllMain, which cannot wait for the service to note
    // the connection's event; the entry points do, so their order is exact.
    std::vector<std::string> opening = CallNames(viewer.process.pid);
    std::vector<std::string> calls;
    for (const std::string& name : opening) {
        if (name.compare(0, 5, "Load ") != 0)
            calls.push_back(name);
    }
    std::vector<std::string> expected = {
        "ServiceEventSet", "HTCSensorOpen(1)", "HTCNavOpen", "HTCNavSetMode(4)", "HTCNavSetMode(5)",
    };
    EXPECT_EQ(expected, calls) << Join(opening);
    auto at = [&](const std::string& name) {
        return std::find(opening.begin(), opening.end(), name) - opening.begin();
    };
    EXPECT_LT(at("Load HTCSensorSDK.dll"), at("HTCSensorOpen(1)")) << Join(opening);
    EXPECT_LT(at("HTCSensorOpen(1)"), at("Load HTCAPI.dll")) << Join(opening);
    EXPECT_LT(at("Load HTCAPI.dll"), at("HTCNavOpen")) << Join(opening);
    for (const HandsetCall& call : HandsetReadCalls()) {
        if (call.func == "HTCNavOpen" || call.func == "HTCNavSetMode") {
            ASSERT_FALSE(call.args.empty());
            EXPECT_EQ(reinterpret_cast<uint64_t>(window), call.args[0]) << call.func << " got another window";
        }
        if (call.func == "HTCNavOpen") {
            EXPECT_EQ(1u, call.args.back());
        }
    }

    // AngleY comes before AngleX in the record, and TiltZ's row has the lowest tilt ID; the
    // 16-bit fields are sign-extended.
    struct Reading {
        const char* tilt;
        const char* angle;
        std::vector<std::wstring> rows;   // AngleX, AngleY, TiltX, TiltY, TiltZ
    } readings[] = {
        { "tilt -123 456 -789", "angle 359 -90", { L"359", L"-90", L"-123", L"456", L"-789" } },
        { "tilt 32767 -32768 -1", "angle -2147483648 2147483647",
          { L"-2147483648", L"2147483647", L"32767", L"-32768", L"-1" } },
        { "tilt 0 1 2", "angle 3 0", { L"3", L"0", L"0", L"1", L"2" } },
    };
    for (const Reading& reading : readings) {
        SCOPED_TRACE(reading.tilt);
        Command(reading.tilt);
        Command(reading.angle);
        ExpectRows(viewer, reading.rows);
    }
    viewer.Close();
    EXPECT_TRUE(viewer.WaitExit(kExitWait));
}

TEST_F(Session, UserCloseRunsTheClosingSequenceInOrder)
{
    vt::Viewer viewer;
    StartConnected(viewer);
    HandsetClearCalls();
    viewer.Close();
    DWORD code = 1;
    ASSERT_TRUE(viewer.WaitExit(kExitWait, &code));
    EXPECT_EQ(0u, code);
    std::vector<std::string> closing = CallNames(viewer.process.pid);
    std::vector<std::string> expected = { "ServiceEventSet", "HTCNavClose(5)", "HTCNavClose(4)", SensorClose() };
    EXPECT_EQ(expected, closing) << Join(closing);
}

TEST_F(Session, ServiceGoneBeforeTheCloseSkipsTheLaterCloses)
{
    vt::Viewer viewer;
    StartConnected(viewer);
    ASSERT_TRUE(service.Quit());
    HandsetClearCalls();
    viewer.Close();
    std::optional<vt::Box> box = vt::WaitBox(viewer.process.pid, L"G-Sensor exception!", kBoxWait);
    ASSERT_TRUE(box.has_value()) << "no box for the failed disconnect";
    // The event had to be made anew, so the last error says nothing went wrong.
    EXPECT_EQ(L"Errorcode: 0x00000000\r\ncan't uninitialize G Sensor!", box->text);
    // The box is answered before the program ends.
    EXPECT_TRUE(viewer.process.Running());
    EXPECT_TRUE(vt::AnswerBox(*box));
    ASSERT_TRUE(viewer.WaitExit(kExitWait));
    EXPECT_EQ(std::vector<std::string>{}, CallNames(viewer.process.pid)) << Join(CallNames(viewer.process.pid));
}

TEST_F(Session, FailingModeClosesStopTheSequence)
{
    struct Case {
        const char* fault;
        const wchar_t* text;
        std::vector<std::string> calls;
    } cases[] = {
        { "fault close-mode-5 0x1F", L"Errorcode: 0x0000001F\r\nNavClose: unable to close mode gesture!",
          { "ServiceEventSet", "HTCNavClose(5)" } },
        { "fault close-mode-4", L"Errorcode: 0x2000FA17\r\nNavClose: unable to close mode touch!",
          { "ServiceEventSet", "HTCNavClose(5)", "HTCNavClose(4)" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Command("fault clear");
        vt::Viewer viewer;
        StartConnected(viewer);
        Command(c.fault);
        HandsetClearCalls();
        viewer.Close();
        std::optional<vt::Box> box = vt::WaitBox(viewer.process.pid, L"G-Sensor exception!", kBoxWait);
        ASSERT_TRUE(box.has_value());
        EXPECT_EQ(c.text, box->text);
        EXPECT_TRUE(vt::AnswerBox(*box));
        ASSERT_TRUE(viewer.WaitExit(kExitWait));
        EXPECT_EQ(c.calls, CallNames(viewer.process.pid)) << Join(CallNames(viewer.process.pid));
    }
}

TEST_F(Session, LibrariesInTheCurrentDirectoryAreNotLoaded)
{
    std::wstring stage = vt::MakeStage({ L"vantrelix.exe" });
    std::wstring planted = vt::MakeStage({ L"HTCSensorSDK.dll", L"HTCAPI.dll" });
    vt::Viewer viewer;
    ASSERT_TRUE(viewer.process.Start(stage + L"\\vantrelix.exe", L"", planted, false));
    std::optional<vt::Box> box = vt::WaitBox(viewer.process.pid, L"G-Sensor exception!", kBoxWait);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(L"Errorcode: 0x0000007E\r\nUnable to load HTCSensorSDK.dll !", box->text);
    EXPECT_FALSE(Loaded(viewer.process.pid, "HTCSensorSDK.dll"));
    EXPECT_TRUE(vt::AnswerBox(*box));
    ASSERT_NE(nullptr, viewer.WaitDialog());
    viewer.Close();
    EXPECT_TRUE(viewer.WaitExit(kExitWait));
}

// The registry watch's own failures cannot be provoked from outside the viewer; the device meets
// them here, with the service present.
TEST_F(Session, RegistryWatchFailuresCarryTheirResult)
{
    GSensor::GSensorDevice device;
    GSensor::g_hSensorWnd = nullptr;   // nothing to post to: the watch is refused
    try {
        device.ConnectService();
        FAIL() << "connected without a window";
    } catch (GSensor::GSensorException* e) {
        EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), e->m_code);
        EXPECT_STREQ(L"registry notify failed!", e->m_message);
        delete e;
    }
    EXPECT_EQ(0, device.m_bReady);

    device.m_hNotify = nullptr;   // the failed connect handed out no watch
    try {
        device.DisconnectService();
        FAIL() << "closed a watch that does not exist";
    } catch (GSensor::GSensorException* e) {
        EXPECT_EQ(static_cast<DWORD>(E_HANDLE), e->m_code);
        EXPECT_STREQ(L"registry close notify failed!", e->m_message);
        delete e;
    }
}

TEST_F(Session, FailedConnectLeavesNoEventBehind)
{
    ASSERT_TRUE(service.Quit());
    GSensor::GSensorDevice device;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            device.ConnectService();
            FAIL() << "attempt " << attempt << " found a service";
        } catch (GSensor::GSensorException* e) {
            EXPECT_EQ(0xFFFFFFFFu, e->m_code);
            EXPECT_STREQ(L"can't initialize G Sensor!", e->m_message);
            delete e;
        }
    }
    // Nobody holds an event of that name now.
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"HTC_GSENSOR_SERVICESTART");
    EXPECT_EQ(nullptr, event);
    if (event != nullptr)
        CloseHandle(event);
}

namespace {

// Stand-ins for the tilt library's read and close, around the real ones: the read can be held
// while the close is asked for, and the close notes whether a read was under way.
GSensor::PFN_HTCSensorGetDataOutput g_realRead;
GSensor::PFN_HTCSensorClose g_realClose;
HANDLE g_readEntered;
HANDLE g_letReadGo;
volatile LONG g_reading;
volatile LONG g_closed;
volatile LONG g_closeDuringRead;

int WINAPI HeldRead(DWORD handle, GSensor::SensorData* data)
{
    InterlockedExchange(&g_reading, 1);
    SetEvent(g_readEntered);
    WaitForSingleObject(g_letReadGo, 15000);
    int result = g_realRead(handle, data);
    InterlockedExchange(&g_reading, 0);
    return result;
}

DWORD WINAPI NotedClose(DWORD handle)
{
    if (g_reading != 0)
        InterlockedExchange(&g_closeDuringRead, 1);
    InterlockedExchange(&g_closed, 1);
    return g_realClose(handle);
}

} // namespace

// Whoever closes the hidden window (here a WM_CLOSE as another program could post it), the
// closing sequence's tilt-sensor close waits for a reading in progress on the owner's thread.
TEST_F(Session, AClosedWindowsClosingNeverOverlapsAReading)
{
    GSensor::GSensorDevice device;
    ASSERT_EQ(1, device.Start(GetModuleHandleW(nullptr), 0));
    ASSERT_EQ(1, device.WaitReady(5));
    DWORD pid = GetCurrentProcessId();
    ASSERT_TRUE(HandsetWaitForCall([&](const HandsetCall& c) {
        return c.pid == pid && c.func == "HTCNavSetMode" && c.args.size() == 2 && c.args[1] == 5;
    }, kStartWait)) << "the connection was not opened";
    HWND window = GSensor::g_hSensorWnd;
    ASSERT_TRUE(IsWindow(window));
    ASSERT_NE(0u, device.m_hSensor);

    g_readEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_letReadGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_realRead = device.m_pfnHTCSensorGetDataOutput;
    g_realClose = device.m_pfnHTCSensorClose;
    device.m_pfnHTCSensorGetDataOutput = HeldRead;
    device.m_pfnHTCSensorClose = NotedClose;

    int readResult = -1;
    std::thread reader([&] {
        GSensor::SensorData data = {};
        readResult = device.GetData(&data);
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_readEntered, 5000));
    ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
    // The closing runs up to the tilt sensor while the read is held; its close must wait.
    EXPECT_TRUE(HandsetWaitForCall([&](const HandsetCall& c) {
        return c.pid == pid && c.func == "HTCNavClose" && c.args == std::vector<uint64_t>{ 4 };
    }, kExitWait)) << "the closing sequence did not reach the navigation's close";
    EXPECT_FALSE(vt::WaitFor([] { return g_closed != 0; }, 300)) << "the tilt sensor was closed during a read";
    SetEvent(g_letReadGo);
    reader.join();
    EXPECT_TRUE(vt::WaitFor([] { return g_closed != 0; }, kExitWait)) << "the tilt sensor was never closed";
    EXPECT_EQ(0, g_closeDuringRead);
    EXPECT_NE(-1, readResult);

    // Once closed, no reading reaches the library.
    device.Stop();
    GSensor::SensorData after = {};
    EXPECT_EQ(0, device.GetData(&after));
    CloseHandle(g_readEntered);
    CloseHandle(g_letReadGo);
}
