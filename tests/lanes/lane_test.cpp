// The event lanes with the dialog in this process: each step of a handler's write, a clear timer
// and the show that follows is taken in a chosen order on the UI thread.
#include <gtest/gtest.h>

#include <thread>

#include "driver.h"
#include "viewer_dlg.h"

namespace {

// The framework wants an application object; the lanes need nothing of it.
CWinApp g_app;

const UINT WM_RUN_STEP = WM_APP + 1;

// The viewer's dialog with a script of steps run one message at a time, so posted messages
// queued by one step are handled before the next.
class ScriptedDlg : public CViewerDlg {
public:
    typedef void (*Step)(ScriptedDlg& dlg);
    explicit ScriptedDlg(std::vector<Step> steps) : m_steps(steps) {}

    std::wstring Row(int id)
    {
        return vt::WindowText(::GetDlgItem(m_hWnd, id));
    }
    // Handles what is queued now (the show a handler posted), as the dialog's loop would next.
    void HandleQueued()
    {
        MSG msg;
        while (::PeekMessageW(&msg, m_hWnd, WM_SHOW_ORIENTATION, WM_SHOW_TOUCH, PM_REMOVE))
            ::DispatchMessageW(&msg);
    }
    void FireClear(UINT_PTR timer) { ::SendMessageW(m_hWnd, WM_TIMER, timer, 0); }

    std::vector<std::wstring> seen;

protected:
    virtual BOOL OnInitDialog()
    {
        CViewerDlg::OnInitDialog();
        ::PostMessageW(m_hWnd, WM_RUN_STEP, 0, 0);
        return TRUE;
    }
    LRESULT OnRunStep(WPARAM, LPARAM)
    {
        if (m_next < m_steps.size()) {
            m_steps[m_next++](*this);
            ::PostMessageW(m_hWnd, WM_RUN_STEP, 0, 0);
        } else {
            EndDialog(IDOK);
        }
        return 0;
    }
    DECLARE_MESSAGE_MAP()

private:
    std::vector<Step> m_steps;
    size_t m_next = 0;
};

BEGIN_MESSAGE_MAP(ScriptedDlg, CViewerDlg)
    ON_MESSAGE(WM_RUN_STEP, &ScriptedDlg::OnRunStep)
END_MESSAGE_MAP()

// No service runs in this prefix: the worker's box is answered and the dialog carries on with
// its handlers installed.
void RunDialog(ScriptedDlg& dlg)
{
    std::thread answer([] {
        std::optional<vt::Box> box = vt::WaitBox(GetCurrentProcessId(), L"G-Sensor exception!", 15000);
        if (box)
            vt::AnswerBox(*box);
    });
    g_app.m_pMainWnd = &dlg;
    dlg.DoModal();
    g_app.m_pMainWnd = nullptr;
    answer.join();
}

void Portrait(ScriptedDlg&)
{
    GSensor::g_orientationHandlers[2]();
}

} // namespace

TEST(Lanes, AClearBetweenAHandlerAndItsShowLosesNothing)
{
    ScriptedDlg dlg({
        // An earlier event is on screen with its clear timer armed.
        [](ScriptedDlg& d) { GSensor::g_orientationHandlers[0](); d.HandleQueued(); },
        [](ScriptedDlg& d) { d.seen.push_back(d.Row(IDC_ORIENTATION)); },
        // The handler writes its text; before its show is handled the old clear timer fires.
        [](ScriptedDlg& d) {
            Portrait(d);
            d.FireClear(TIMER_CLEAR_ORIENTATION);
            d.seen.push_back(d.Row(IDC_ORIENTATION));
            d.HandleQueued();
            d.seen.push_back(d.Row(IDC_ORIENTATION));
        },
        // The show armed a clear of its own, which does empty the row.
        [](ScriptedDlg& d) {
            d.FireClear(TIMER_CLEAR_ORIENTATION);
            d.seen.push_back(d.Row(IDC_ORIENTATION));
        },
    });
    RunDialog(dlg);
    std::vector<std::wstring> expected = { L"Landscape", L"Landscape", L"Portrait", L"" };
    EXPECT_EQ(expected, dlg.seen);
}

TEST(Lanes, EachLaneShowsAndClearsItsOwnRow)
{
    ScriptedDlg dlg({
        [](ScriptedDlg& d) {
            GSensor::g_gestureHandlers[1]();
            GSensor::g_touchHandlers[3]();
            GSensor::g_touchHandlers[0]();   // bits 0-7 zero: nothing of its own
            d.HandleQueued();
            d.seen.push_back(d.Row(IDC_ORIENTATION));
            d.seen.push_back(d.Row(IDC_GESTURE));
            d.seen.push_back(d.Row(IDC_TOUCH));
        },
        [](ScriptedDlg& d) {
            d.FireClear(TIMER_CLEAR_GESTURE);
            d.seen.push_back(d.Row(IDC_GESTURE));
            d.seen.push_back(d.Row(IDC_TOUCH));
            d.seen.push_back(std::wstring(d.m_gestureText));
        },
    });
    RunDialog(dlg);
    std::vector<std::wstring> expected = { L"", L"CounterClockwise", L"Wheel", L"", L"Wheel", L"" };
    EXPECT_EQ(expected, dlg.seen);
}
