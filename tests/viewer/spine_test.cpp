// The viewer started as a user starts it: what its window shows, how it takes a resize, a second
// start and a close. No vendor components are present, so its worker shows why it cannot connect.
#include <gtest/gtest.h>

#include "driver.h"
#include "resource.h"

namespace {

const DWORD kStartWait = 15000;

struct Control {
    int id;
    const wchar_t* text;   // as the template has it, before the first poll
    int x, y, cx, cy;      // dialog units
};

// The sixteen controls in template order.
const Control kControls[] = {
    { IDC_ANGLE_X, L"Static", 42, 7, 53, 9 },
    { IDC_ANGLE_Y, L"Static", 42, 19, 53, 9 },
    { 0xFFFF, L"AngleY", 7, 19, 26, 10 },
    { 0xFFFF, L"AngleX", 7, 7, 26, 10 },
    { 0xFFFF, L"TiltX", 7, 31, 26, 10 },
    { 0xFFFF, L"TiltY", 7, 43, 26, 10 },
    { 0xFFFF, L"TiltZ", 7, 55, 26, 10 },
    { IDC_TILT_Z, L"Static", 42, 55, 53, 9 },
    { IDC_TILT_X, L"Static", 42, 31, 53, 9 },
    { IDC_TILT_Y, L"Static", 42, 43, 53, 9 },
    { 0xFFFF, L"Orient.", 7, 67, 26, 10 },
    { 0xFFFF, L"Gesture", 7, 79, 26, 10 },
    { 0xFFFF, L"Touch", 7, 91, 26, 10 },
    { IDC_ORIENTATION, L"", 42, 67, 107, 9 },
    { IDC_GESTURE, L"", 42, 79, 107, 9 },
    { IDC_TOUCH, L"", 42, 91, 107, 9 },
};

const int kValueRows[] = { IDC_ANGLE_X, IDC_ANGLE_Y, IDC_TILT_X, IDC_TILT_Y, IDC_TILT_Z };
const int kEventRows[] = { IDC_ORIENTATION, IDC_GESTURE, IDC_TOUCH };

BOOL CALLBACK CollectChild(HWND child, LPARAM param)
{
    if (GetParent(child) == nullptr)
        return TRUE;
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(child);
    return TRUE;
}

std::vector<HWND> Children(HWND dialog)
{
    std::vector<HWND> children;
    EnumChildWindows(dialog, CollectChild, reinterpret_cast<LPARAM>(&children));
    return children;
}

RECT ClientRectOf(HWND dialog, HWND child)
{
    RECT rect;
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// The dialog window as soon as it exists, before it is shown or initialised.
HWND WaitForDialogWindow(vt::Viewer& viewer)
{
    HWND found = nullptr;
    vt::WaitFor([&] {
        HWND hwnd = nullptr;
        while ((hwnd = FindWindowExW(nullptr, hwnd, L"#32770", L"Vantrelix")) != nullptr) {
            DWORD pid = 0;
            GetWindowThreadProcessId(hwnd, &pid);
            // The dialog manager makes the controls one by one; the template's last is IDC_TOUCH.
            if (pid == viewer.process.pid && GetDlgItem(hwnd, IDC_TOUCH) != nullptr) {
                found = hwnd;
                return true;
            }
        }
        return false;
    }, kStartWait);
    return found;
}

// The worker's box when no service runs; answering it leaves the dialog running.
void AnswerNoServiceBox(vt::Viewer& viewer)
{
    std::optional<vt::Box> box = vt::WaitBox(viewer.process.pid, L"G-Sensor exception!", kStartWait);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(L"Errorcode: 0xFFFFFFFF\r\ncan't initialize G Sensor!", box->text);
    EXPECT_TRUE(vt::AnswerBox(*box));
}

} // namespace

TEST(Viewer, ShowsTheTemplateThenZerosWithoutVendorComponents)
{
    vt::Viewer viewer;
    ASSERT_TRUE(viewer.Start(vt::MakeStage({ L"vantrelix.exe" })));

    // With no service the dialog waits a full second for readiness before its first poll, so
    // the template's texts are what a first look finds.
    HWND dialog = WaitForDialogWindow(viewer);
    ASSERT_NE(nullptr, dialog);
    viewer.dialog = dialog;
    for (int id : kValueRows)
        EXPECT_EQ(L"Static", viewer.Text(id)) << "row " << id << " before the first poll";
    for (int id : kEventRows)
        EXPECT_EQ(L"", viewer.Text(id)) << "row " << id;

    AnswerNoServiceBox(viewer);
    ASSERT_EQ(dialog, viewer.WaitDialog());
    EXPECT_TRUE(IsWindowVisible(dialog));
    EXPECT_EQ(L"Vantrelix", vt::WindowText(dialog));

    std::vector<HWND> children = Children(dialog);
    ASSERT_EQ(16u, children.size());
    for (size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "control " << i);
        EXPECT_EQ(kControls[i].id, GetDlgCtrlID(children[i]) & 0xFFFF);
        EXPECT_EQ(L"Static", vt::ClassName(children[i]));
        EXPECT_EQ(0x50020000u, static_cast<DWORD>(GetWindowLongW(children[i], GWL_STYLE)));
        if (kControls[i].id == 0xFFFF) {
            EXPECT_EQ(kControls[i].text, vt::WindowText(children[i]));
        }
    }
    // Controls sit where their dialog units put them, relative to each other.
    RECT angleX = ClientRectOf(dialog, children[0]);
    RECT tiltZ = ClientRectOf(dialog, children[7]);
    RECT touch = ClientRectOf(dialog, children[15]);
    EXPECT_GT(tiltZ.top, angleX.top);
    EXPECT_EQ(angleX.left, tiltZ.left);
    EXPECT_GT(touch.right - touch.left, tiltZ.right - tiltZ.left);

    for (int id : kValueRows) {
        std::wstring seen;
        EXPECT_TRUE(viewer.WaitText(id, L"0", 3000, &seen)) << "row " << id << " shows " << vt::Narrow(seen);
    }
    for (int id : kEventRows)
        EXPECT_EQ(L"", viewer.Text(id));

    viewer.Close();
    DWORD code = 1;
    EXPECT_TRUE(viewer.WaitExit(10000, &code));
    EXPECT_EQ(0u, code);
}

TEST(Viewer, HasTheHandsetScreenSizeAndResizingMovesNoControl)
{
    vt::Viewer viewer;
    ASSERT_TRUE(viewer.Start(vt::MakeStage({ L"vantrelix.exe" })));
    AnswerNoServiceBox(viewer);
    HWND dialog = viewer.WaitDialog();
    ASSERT_NE(nullptr, dialog);

    RECT window;
    GetWindowRect(dialog, &window);
    EXPECT_EQ(240, window.right - window.left);
    EXPECT_EQ(320, window.bottom - window.top);

    std::vector<HWND> children = Children(dialog);
    ASSERT_EQ(16u, children.size());
    std::vector<RECT> before;
    for (HWND child : children)
        before.push_back(ClientRectOf(dialog, child));

    // A rotation to landscape, then a small window.
    for (SIZE size : { SIZE{ 320, 240 }, SIZE{ 120, 90 } }) {
        ASSERT_TRUE(SetWindowPos(dialog, nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOMOVE));
        GetWindowRect(dialog, &window);
        EXPECT_EQ(size.cx, window.right - window.left);
        for (size_t i = 0; i < children.size(); ++i) {
            RECT after = ClientRectOf(dialog, children[i]);
            EXPECT_EQ(0, memcmp(&before[i], &after, sizeof(RECT))) << "control " << i << " moved";
        }
    }
    viewer.Close();
    EXPECT_TRUE(viewer.WaitExit(10000));
}

TEST(Viewer, SecondStartEndsAndLeavesTheFirstRunning)
{
    std::wstring stage = vt::MakeStage({ L"vantrelix.exe" });
    vt::Viewer first;
    ASSERT_TRUE(first.Start(stage));
    AnswerNoServiceBox(first);
    HWND dialog = first.WaitDialog();
    ASSERT_NE(nullptr, dialog);

    vt::Viewer second;
    ASSERT_TRUE(second.Start(stage));
    DWORD code = 1;
    ASSERT_TRUE(second.WaitExit(10000, &code)) << "the second copy kept running";
    EXPECT_EQ(0u, code);
    EXPECT_TRUE(vt::FindBoxes(second.process.pid).empty());
    EXPECT_TRUE(first.process.Running());
    EXPECT_TRUE(IsWindow(dialog));
    EXPECT_EQ(dialog, GetForegroundWindow());

    first.Close();
    EXPECT_TRUE(first.WaitExit(10000));

    // With the first gone, a new start runs.
    vt::Viewer third;
    ASSERT_TRUE(third.Start(stage));
    AnswerNoServiceBox(third);
    EXPECT_NE(nullptr, third.WaitDialog());
    third.Close();
    EXPECT_TRUE(third.WaitExit(10000));
}
