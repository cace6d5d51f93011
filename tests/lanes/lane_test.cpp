// The event lanes with the dialog in this process: each step of a handler's write, a clear timer
// and the show that follows is taken in a chosen order on the UI thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "driver.h"
#include "import_patch.h"
#include "viewer_dlg.h"

namespace {

// The framework wants an application object; the lanes need nothing of it.
CWinApp g_app;

const UINT WM_RUN_STEP = WM_APP + 1;
// Posted by a step to see when the dialog's loop gets to it.
const UINT WM_MARK = WM_APP + 2;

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
    // Shows waiting in the dialog's queue, without taking them.
    int QueuedShows()
    {
        int count = 0;
        std::vector<MSG> taken;
        MSG msg;
        while (::PeekMessageW(&msg, m_hWnd, WM_SHOW_ORIENTATION, WM_SHOW_TOUCH, PM_REMOVE))
            taken.push_back(msg);
        for (const MSG& m : taken) {
            ::PostMessageW(m.hwnd, m.message, m.wParam, m.lParam);
            ++count;
        }
        return count;
    }
    // Runs the dialog's own loop for a while: timers arrive as they would.
    bool PumpUntilRow(int id, const std::wstring& text, DWORD ms)
    {
        return vt::WaitFor([&] { return Row(id) == text; }, ms);
    }

    std::vector<std::wstring> seen;
    // Poll timers the dialog has handled.
    int polls = 0;
    // Set when a WM_MARK is handled.
    bool marked = false;

protected:
    afx_msg void OnTimer(UINT_PTR id)
    {
        if (id == TIMER_POLL)
            ++polls;
        CViewerDlg::OnTimer(id);
    }
    virtual BOOL OnInitDialog()
    {
        CViewerDlg::OnInitDialog();
        ::PostMessageW(m_hWnd, WM_RUN_STEP, 0, 0);
        return TRUE;
    }
    LRESULT OnMark(WPARAM, LPARAM)
    {
        marked = true;
        return 0;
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
    ON_WM_TIMER()
    ON_MESSAGE(WM_RUN_STEP, &ScriptedDlg::OnRunStep)
    ON_MESSAGE(WM_MARK, &ScriptedDlg::OnMark)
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

TEST(Lanes, ManyEventsBeforeAShowQueueOneShowPerLaneAndShowTheLast)
{
    ScriptedDlg dlg({
        [](ScriptedDlg& d) {
            // A flood reaches the handlers before the dialog handles anything.
            for (int i = 0; i < 1000; ++i) {
                GSensor::g_gestureHandlers[i % 2]();
                GSensor::g_touchHandlers[1 + i % 4]();
            }
            d.seen.push_back(std::to_wstring(d.QueuedShows()));
            d.HandleQueued();
            d.seen.push_back(d.Row(IDC_GESTURE));
            d.seen.push_back(d.Row(IDC_TOUCH));
            // Shown: the next event posts again.
            GSensor::g_gestureHandlers[0]();
            d.seen.push_back(std::to_wstring(d.QueuedShows()));
            d.HandleQueued();
            d.seen.push_back(d.Row(IDC_GESTURE));
        },
    });
    RunDialog(dlg);
    std::vector<std::wstring> expected = { L"2", L"CounterClockwise", L"WheelCenter", L"1", L"Clockwise" };
    EXPECT_EQ(expected, dlg.seen);
}

namespace {

// The dialog's queue refuses the lanes' shows, as a full queue does; everything else is posted.
vt::ImportPatch* g_postMessage;
typedef BOOL(WINAPI* PostMessageFn)(HWND, UINT, WPARAM, LPARAM);

BOOL WINAPI QueueFullForShows(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message >= WM_SHOW_ORIENTATION && message <= WM_SHOW_TOUCH) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    return g_postMessage->Original<PostMessageFn>()(hwnd, message, wParam, lParam);
}

} // namespace

TEST(Lanes, AShowThatCouldNotBePostedIsShownAndClearedOnTime)
{
    vt::ImportPatch patch("user32.dll", "PostMessageW", reinterpret_cast<const void*>(QueueFullForShows));
    g_postMessage = &patch;
    ASSERT_TRUE(patch.Patched());
    ScriptedDlg dlg({
        [](ScriptedDlg& d) {
            GSensor::g_gestureHandlers[0]();
            d.seen.push_back(std::to_wstring(d.QueuedShows()));
            // The poll, every 100 ms, makes up for the lost show; the clear follows 1.5 s on.
            d.seen.push_back(d.PumpUntilRow(IDC_GESTURE, L"Clockwise", 1000) ? L"shown" : L"never shown");
            d.seen.push_back(d.PumpUntilRow(IDC_GESTURE, L"", 3000) ? L"cleared" : L"never cleared");
            // And the lane is not stranded: the next event is shown too.
            GSensor::g_gestureHandlers[1]();
            d.seen.push_back(d.PumpUntilRow(IDC_GESTURE, L"CounterClockwise", 1000) ? L"shown" : L"never shown");
        },
    });
    RunDialog(dlg);
    std::vector<std::wstring> expected = { L"0", L"shown", L"cleared", L"shown" };
    EXPECT_EQ(expected, dlg.seen);
}

namespace {

// A flood as the worker meets it while the dialog shows: each time the gesture row's text is
// set, the worker's next event comes. The shows the handlers post are counted apart from the
// dialog's own.
vt::ImportPatch* g_countPosts;
vt::ImportPatch* g_setText;
bool g_inHandler;
int g_handlerShows;
int g_eventsToCome;
typedef BOOL(WINAPI* SetWindowTextFn)(HWND, LPCWSTR);

BOOL WINAPI CountHandlersShows(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (g_inHandler && message >= WM_SHOW_ORIENTATION && message <= WM_SHOW_TOUCH)
        ++g_handlerShows;
    return g_countPosts->Original<PostMessageFn>()(hwnd, message, wParam, lParam);
}

void RaiseGesture(int handler)
{
    g_inHandler = true;
    GSensor::g_gestureHandlers[handler]();
    g_inHandler = false;
}

BOOL WINAPI EventDuringEachShow(HWND hwnd, LPCWSTR text)
{
    BOOL ok = g_setText->Original<SetWindowTextFn>()(hwnd, text);
    if (g_eventsToCome > 0 && GetDlgCtrlID(hwnd) == IDC_GESTURE) {
        --g_eventsToCome;
        RaiseGesture(g_eventsToCome % 2);
    }
    return ok;
}

} // namespace

TEST(Lanes, EventsThatComeWhileAShowIsUnderWayPostNoShowOfTheirOwn)
{
    vt::ImportPatch posts("user32.dll", "PostMessageW", reinterpret_cast<const void*>(CountHandlersShows));
    g_countPosts = &posts;
    vt::ImportPatch texts("user32.dll", "SetWindowTextW", reinterpret_cast<const void*>(EventDuringEachShow));
    g_setText = &texts;
    ASSERT_TRUE(posts.Patched());
    ASSERT_TRUE(texts.Patched());
    ScriptedDlg dlg({
        [](ScriptedDlg& d) {
            // One event, then 200 more, each while the show before it sets the row: the
            // worker's road must stay one retrieval an event, its first show the only post.
            g_handlerShows = 0;
            g_eventsToCome = 200;
            RaiseGesture(1);
            d.HandleQueued();
            d.seen.push_back(std::to_wstring(g_handlerShows) + L" shows posted by the handlers");
            d.seen.push_back(g_eventsToCome == 0 ? L"every event came" : L"events left");
            d.seen.push_back(d.Row(IDC_GESTURE));
            d.seen.push_back(std::to_wstring(d.QueuedShows()));
            // Caught up: the next event posts its show again.
            RaiseGesture(1);
            d.seen.push_back(std::to_wstring(g_handlerShows) + L" shows posted by the handlers");
            d.HandleQueued();
            d.seen.push_back(d.Row(IDC_GESTURE));
        },
    });
    RunDialog(dlg);
    std::vector<std::wstring> expected = { L"1 shows posted by the handlers", L"every event came", L"Clockwise", L"0",
                                          L"2 shows posted by the handlers", L"CounterClockwise" };
    EXPECT_EQ(expected, dlg.seen);
}

TEST(Lanes, OnceTheDialogsWindowIsGoneAnEventPostsNothing)
{
    ScriptedDlg dlg({
        [](ScriptedDlg& d) {
            GSensor::g_orientationHandlers[2]();
            d.HandleQueued();
            d.seen.push_back(d.Row(IDC_ORIENTATION));
        },
    });
    RunDialog(dlg);
    ASSERT_EQ(std::vector<std::wstring>{ L"Portrait" }, dlg.seen);
    ASSERT_EQ(nullptr, dlg.m_hWnd);

    // An event the worker handles as the window goes: the handler writes its text and finds no
    // window to post to (not the cleared handle, whose post would land in this thread's queue).
    GSensor::g_gestureHandlers[0]();
    GSensor::g_touchHandlers[1]();
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), WM_SHOW_ORIENTATION, WM_SHOW_TOUCH, PM_REMOVE))
        << "a show was posted to no window";
    EXPECT_EQ(L"Clockwise", std::wstring(dlg.m_gestureText));
}

TEST(Lanes, ThePollGoesOnWhileShowsKeepComing)
{
    ScriptedDlg dlg({
        [](ScriptedDlg& d) {
            // The dialog's loop as a flood meets it: before every retrieval an event has posted
            // a show, so a posted message always waits. The system makes a timer message only
            // when none does; the poll must run all the same.
            DWORD start = GetTickCount();
            int first = d.polls;
            while (GetTickCount() - start < 1000) {
                GSensor::g_gestureHandlers[d.polls % 2]();
                MSG msg;
                if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                    ::DispatchMessageW(&msg);
            }
            // About ten polls in the second; fewer than three means it was held back.
            int polls = d.polls - first;
            d.seen.push_back(polls >= 3 ? L"polled" : L"starved after " + std::to_wstring(polls) + L" polls");
            d.seen.push_back(d.Row(IDC_ANGLE_X));
        },
    });
    RunDialog(dlg);
    std::vector<std::wstring> expected = { L"polled", L"0" };
    EXPECT_EQ(expected, dlg.seen);
}

namespace {

// A tilt library whose readings take longer than the poll's period, so that a poll is due again
// as soon as it has run. Only the first 40: a dialog that runs polls back to back gets out of it
// then.
LONG g_slowReads;
int WINAPI SlowRead(DWORD, GSensor::SensorData* data)
{
    if (InterlockedIncrement(&g_slowReads) <= 40)
        Sleep(150);
    data->AngleX = 7;
    return 1;
}

} // namespace

TEST(Lanes, APostedMessageWaitsBehindOnePollAtMostWhenEachPollIsSlow)
{
    ScriptedDlg dlg({
        [](ScriptedDlg& d) {
            g_slowReads = 0;
            d.m_sensor.m_pfnHTCSensorGetDataOutput = SlowRead;
            d.m_sensor.m_hSensor = 1;
            d.m_sensor.m_bReady = 1;
            // An orientation is shown, and then gesture shows keep coming, each followed by a
            // message of another kind; the polls run before each such message is handled are
            // counted, until five polls have run and the orientation's clear has come.
            GSensor::g_orientationHandlers[2]();
            d.HandleQueued();
            d.seen.push_back(d.Row(IDC_ORIENTATION));
            int first = d.polls;
            int worst = 0;
            DWORD start = GetTickCount();
            for (int i = 0; (d.polls - first < 5 || d.Row(IDC_ORIENTATION) != L"") && GetTickCount() - start < 30000;
                 ++i) {
                GSensor::g_gestureHandlers[i % 2]();
                d.marked = false;
                int before = d.polls;
                ::PostMessageW(d.m_hWnd, WM_MARK, 0, 0);
                while (!d.marked && GetTickCount() - start < 30000) {
                    MSG msg;
                    if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                        ::DispatchMessageW(&msg);
                }
                worst = std::max(worst, d.polls - before);
            }
            d.seen.push_back(d.polls - first >= 5 ? L"polled" : L"starved after " + std::to_wstring(d.polls - first) + L" polls");
            d.seen.push_back(worst <= 1 ? L"one poll at most before a posted message"
                                        : std::to_wstring(worst) + L" polls before a posted message");
            d.seen.push_back(d.Row(IDC_ORIENTATION) == L"" ? L"cleared" : L"never cleared");
            d.seen.push_back(d.Row(IDC_ANGLE_X));
            d.m_sensor.m_bReady = 0;
        },
    });
    RunDialog(dlg);
    std::vector<std::wstring> expected = { L"Portrait", L"polled", L"one poll at most before a posted message", L"cleared",
                                          L"7" };
    EXPECT_EQ(expected, dlg.seen);
}

namespace {

vt::ImportPatch* g_createThread;
typedef HANDLE(WINAPI* CreateThreadFn)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);

HANDLE WINAPI NoSensorThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID param,
                             DWORD flags, LPDWORD id)
{
    if (start == GSensor::SensorThreadProc) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return g_createThread->Original<CreateThreadFn>()(sa, stack, start, param, flags, id);
}

} // namespace

TEST(Dialog, WithoutAWorkerThreadItShowsTheFailureAndEndsWithNothingToWaitFor)
{
    vt::ImportPatch patch("kernel32.dll", "CreateThread", reinterpret_cast<const void*>(NoSensorThread));
    g_createThread = &patch;
    ASSERT_TRUE(patch.Patched());
    std::optional<vt::Box> box;
    std::thread answer([&] {
        box = vt::WaitBox(GetCurrentProcessId(), L"lane_tests", 15000);
        if (box)
            vt::AnswerBox(*box);
    });
    CViewerDlg dlg;
    g_app.m_pMainWnd = &dlg;
    INT_PTR result = dlg.DoModal();
    g_app.m_pMainWnd = nullptr;
    answer.join();
    ASSERT_TRUE(box.has_value()) << "no failure box";
    EXPECT_EQ(L"Failed to initialize 'GSensor'", box->text);
    EXPECT_EQ(0, result);
    // The dialog's end has no worker to wait for: its device stops at once.
    EXPECT_EQ(nullptr, dlg.m_sensor.m_pWorker);
}
