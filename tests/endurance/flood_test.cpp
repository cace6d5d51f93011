// A hundred thousand events through a running viewer: its handles and memory level off after a
// warm-up, and its rows still show the right texts at the end.
#include "endurance_support.h"

#include <random>

namespace {

const UINT kOrientationMessage = 0x401;
const UINT kGestureMessage = 0x4C8;
const UINT kTouchMessage = 0x4D1;

const wchar_t* const kOrientationNames[] = {
    L"Landscape", L"Rev.Landscape", L"Portrait", L"UpsideDown", L"FaceDown", L"FaceUp",
};

// What the viewer's rows must show once every event sent so far has been handled.
struct Expected {
    DWORD orientation = 0xFFFFFFFF;   // the last code the viewer took
    std::wstring gesture;
    std::wstring touch;
};

class Flood {
public:
    Flood(vt::Viewer& viewer, HWND window) : m_viewer(viewer), m_window(window), m_random(0xF100D) {}

    // Posts to the sensor window, waiting while its queue is full.
    bool Post(UINT message, WPARAM wParam, LPARAM lParam)
    {
        for (int attempt = 0; attempt < 10000; ++attempt) {
            if (PostMessageW(m_window, message, wParam, lParam)) {
                lastPost = GetTickCount();
                return true;
            }
            if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA)
                return false;
            vt::WaitFor([] { return false; }, 1);
        }
        return false;
    }

    // One random event: mostly wheel turns and touches, some orientation changes; a few carry
    // codes the viewer has no text for.
    bool Random()
    {
        ++sent;
        uint32_t kind = m_random() % 100;
        if (kind < 10) {
            DWORD code = m_random() % 16;
            expected.orientation = code;
            return Post(kOrientationMessage, code, 1);
        }
        if (kind < 55) {
            uint32_t direction = m_random() % 20;
            WPARAM wParam = (direction < 9 ? 0x800 : direction < 18 ? 0x900 : 0x300) | (1 + m_random() % 255);
            if (direction < 18)
                expected.gesture = direction < 9 ? L"Clockwise" : L"CounterClockwise";
            return Post(kGestureMessage, wParam, 0);
        }
        static const struct {
            WPARAM area;
            const wchar_t* text;
        } areas[] = { { 0x52, L"PaneLeft" }, { 0x58, L"PaneRight" }, { 0x44, L"Wheel" }, { 0x11, L"WheelCenter" },
                      { 0x99, nullptr } };
        const auto& area = areas[m_random() % 5];
        if (area.text != nullptr)
            expected.touch = area.text;
        return Post(kTouchMessage, (area.area << 8) | (m_random() % 4 == 0 ? 0 : 1), 0);
    }

    // Sends an orientation the viewer must show and waits for it: every event before it has then
    // been handled, on the sensor's thread and on the dialog's. By registry when asked, as the
    // handset reports orientation.
    bool Sync(HKEY key)
    {
        ++sent;
        // Wine reports no change when a value is written again unchanged, so a written code also
        // differs from the one the registry holds.
        DWORD code;
        do
            code = m_random() % 6;
        while (code == expected.orientation || (key != nullptr && code == m_written));
        expected.orientation = code;
        if (key != nullptr)
            m_written = code;
        bool ok = key != nullptr ? RegSetValueExW(key, L"EventChanged", 0, REG_DWORD,
                                                  reinterpret_cast<const BYTE*>(&code), sizeof(code)) == ERROR_SUCCESS
                                 : Post(kOrientationMessage, code, 1);
        return ok && m_viewer.WaitText(IDC_ORIENTATION, kOrientationNames[code], 15000);
    }

    Expected expected;
    int sent = 0;
    DWORD lastPost = 0;

private:
    vt::Viewer& m_viewer;
    HWND m_window;
    std::mt19937 m_random;
    DWORD m_written = 0xFFFFFFFF;   // the registry's orientation value, once this wrote it
};

HWND SensorWindowOf(DWORD pid)
{
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, L"G_SENSOR_WINDOW", nullptr)) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == pid)
            return window;
    }
    return nullptr;
}

} // namespace

TEST_F(ViewerEndurance, HundredThousandEventsLeaveHandlesAndMemoryLevel)
{
    Command("tilt 81 -82 83");
    Command("angle 84 -85");
    vt::Viewer viewer;
    ASSERT_TRUE(viewer.Start(vt::FullStage()));
    ASSERT_NE(nullptr, viewer.WaitDialog(kStartWait));
    BoxWatch boxes(viewer.process.pid);
    ASSERT_TRUE(boxes.Until([&] { return viewer.Text(IDC_ANGLE_X) == L"84"; }, kStartWait));
    HWND window = SensorWindowOf(viewer.process.pid);
    ASSERT_NE(nullptr, window);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\HTC\\HTCSensor\\GSensor", 0,
                                           KEY_SET_VALUE, &key));

    Flood flood(viewer, window);
    DWORD handles20k = 0;
    SIZE_T workingSet20k = 0;
    const int kBatch = 500;
    while (flood.sent < 100000) {
        for (int i = 0; i < kBatch - 2; ++i)
            ASSERT_TRUE(flood.Random()) << "post " << flood.sent << " failed: " << GetLastError();
        ASSERT_TRUE(flood.Sync(nullptr)) << "events up to " << flood.sent << " were not all shown";
        ASSERT_TRUE(flood.Sync(key)) << "the registry's orientation after " << flood.sent << " was not shown";
        if (flood.sent == 20000) {
            handles20k = HandleCount(viewer.process.pid);
            workingSet20k = WorkingSet(viewer.process.handle);
        }
    }
    RegCloseKey(key);

    // The flood's last wheel turn and touch are on screen, unless their lanes were cleared: a
    // row clears 1.5 s after its lane's last event, which was shown after its post.
    std::wstring gesture = viewer.Text(IDC_GESTURE);
    std::wstring touch = viewer.Text(IDC_TOUCH);
    if (GetTickCount() - flood.lastPost < 1400) {
        EXPECT_EQ(vt::Narrow(flood.expected.gesture), vt::Narrow(gesture));
        EXPECT_EQ(vt::Narrow(flood.expected.touch), vt::Narrow(touch));
    }
    DWORD handles100k = HandleCount(viewer.process.pid);
    SIZE_T workingSet100k = WorkingSet(viewer.process.handle);
    // And the viewer still takes new ones.
    const bool clockwise = flood.expected.gesture != L"Clockwise";
    ASSERT_TRUE(flood.Post(kGestureMessage, clockwise ? 0x801 : 0x901, 0));
    EXPECT_TRUE(viewer.WaitText(IDC_GESTURE, clockwise ? L"Clockwise" : L"CounterClockwise", 5000));
    const bool left = flood.expected.touch != L"PaneLeft";
    ASSERT_TRUE(flood.Post(kTouchMessage, left ? 0x5201 : 0x5801, 0));
    EXPECT_TRUE(viewer.WaitText(IDC_TOUCH, left ? L"PaneLeft" : L"PaneRight", 5000));
    EXPECT_TRUE(boxes.Clean());

    ASSERT_NE(0u, handles20k) << "no handle count for the viewer";
    ASSERT_NE(0u, workingSet20k) << "no working set for the viewer";
    EXPECT_LE(handles100k, handles20k + 5) << "handles after 20k events " << handles20k << ", after 100k " << handles100k;
    EXPECT_LE(workingSet100k, workingSet20k + workingSet20k / 10)
        << "working set after 20k events " << workingSet20k << ", after 100k " << workingSet100k;
    RecordProperty("handles_20k", static_cast<int>(handles20k));
    RecordProperty("handles_100k", static_cast<int>(handles100k));
    RecordProperty("working_set_kib_20k", static_cast<int>(workingSet20k / 1024));
    RecordProperty("working_set_kib_100k", static_cast<int>(workingSet100k / 1024));
    printf("handles %lu -> %lu, working set %zu KiB -> %zu KiB\n", handles20k, handles100k,
           workingSet20k / 1024, workingSet100k / 1024);

    viewer.Close();
    DWORD code = 1;
    ASSERT_TRUE(viewer.WaitExit(kExitWait, &code));
    EXPECT_EQ(0u, code);
}
