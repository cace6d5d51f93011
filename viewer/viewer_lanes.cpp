// The event lanes: handlers on the sensor worker thread write a lane's text and post its message;
// the UI thread shows the text and clears it 1.5 s after the lane's last event.
#include "viewer_dlg.h"

namespace {

// What never changes about a lane: the dialog's lock, text and row of that lane, its show
// message and its clear timer.
struct EventLane {
    CCriticalSection CViewerDlg::*lock;
    CString CViewerDlg::*text;
    CStatic CViewerDlg::*control;
    UINT showMessage;
    UINT_PTR clearTimer;
};

const EventLane LANES[LANE_COUNT] = {
    { &CViewerDlg::m_orientationLock, &CViewerDlg::m_orientationText, &CViewerDlg::m_orientation,
      WM_SHOW_ORIENTATION, TIMER_CLEAR_ORIENTATION },
    { &CViewerDlg::m_gestureLock, &CViewerDlg::m_gestureText, &CViewerDlg::m_gesture,
      WM_SHOW_GESTURE, TIMER_CLEAR_GESTURE },
    { &CViewerDlg::m_touchLock, &CViewerDlg::m_touchText, &CViewerDlg::m_touch, WM_SHOW_TOUCH,
      TIMER_CLEAR_TOUCH },
};

// Runs on the worker thread. The lock is held only while the text is written; the post goes out
// after it is released. A show already queued or under way shows this text too, or has the
// dialog post the next one. A show that could not be posted is made up by the next poll, and
// the lane's next event tries again.
int Raise(int index, LPCWSTR text)
{
    CViewerDlg& dlg = *g_pViewerDlg;
    const EventLane& lane = LANES[index];
    CCriticalSection& lock = dlg.*lane.lock;
    lock.Lock();
    dlg.*lane.text = text;
    dlg.m_bUnshown[index] = TRUE;
    BOOL post = !dlg.m_bShowQueued[index];
    dlg.m_bShowQueued[index] = TRUE;
    lock.Unlock();
    HWND target = dlg.m_hShowWnd;
    if (post && target != NULL && !PostMessageW(target, lane.showMessage, 0, 0)) {
        lock.Lock();
        dlg.m_bShowQueued[index] = FALSE;
        lock.Unlock();
    }
    return 0;
}

int OnLandscape() { return Raise(LANE_ORIENTATION, L"Landscape"); }
int OnReverseLandscape() { return Raise(LANE_ORIENTATION, L"Rev.Landscape"); }
int OnPortrait() { return Raise(LANE_ORIENTATION, L"Portrait"); }
int OnUpsideDown() { return Raise(LANE_ORIENTATION, L"UpsideDown"); }
int OnFaceDown() { return Raise(LANE_ORIENTATION, L"FaceDown"); }
int OnFaceUp() { return Raise(LANE_ORIENTATION, L"FaceUp"); }
int OnUnknownOrientation() { return Raise(LANE_ORIENTATION, L"Unknown"); }
int OnClockwise() { return Raise(LANE_GESTURE, L"Clockwise"); }
int OnCounterClockwise() { return Raise(LANE_GESTURE, L"CounterClockwise"); }
int OnTouchReleased() { return 0; }
int OnPaneLeft() { return Raise(LANE_TOUCH, L"PaneLeft"); }
int OnPaneRight() { return Raise(LANE_TOUCH, L"PaneRight"); }
int OnWheel() { return Raise(LANE_TOUCH, L"Wheel"); }
int OnWheelCenter() { return Raise(LANE_TOUCH, L"WheelCenter"); }

} // namespace

void CViewerDlg::InstallLaneHandlers()
{
    static const GSensor::SensorHandler orientation[GSensor::ORIENTATION_HANDLERS] = {
        OnLandscape, OnReverseLandscape, OnPortrait, OnUpsideDown, OnFaceDown, OnFaceUp,
        OnUnknownOrientation,
    };
    static const GSensor::SensorHandler gesture[GSensor::GESTURE_HANDLERS] = {
        OnClockwise, OnCounterClockwise,
    };
    static const GSensor::SensorHandler touch[GSensor::TOUCH_HANDLERS] = {
        OnTouchReleased, OnPaneLeft, OnPaneRight, OnWheel, OnWheelCenter,
    };
    for (int i = 0; i < GSensor::ORIENTATION_HANDLERS; ++i)
        m_sensor.SetOrientationHandler(i, orientation[i]);
    for (int i = 0; i < GSensor::GESTURE_HANDLERS; ++i)
        m_sensor.SetGestureHandler(i, gesture[i]);
    for (int i = 0; i < GSensor::TOUCH_HANDLERS; ++i)
        m_sensor.SetTouchHandler(i, touch[i]);
}

void CViewerDlg::ShowLane(int index)
{
    // The text is taken under the lock and put on screen after it: setting a window's text is a
    // round trip to the window system, during which the worker's handlers would wait for the
    // lock. Only this thread shows and clears, so nothing comes between the two.
    const EventLane& lane = LANES[index];
    CCriticalSection& lock = this->*lane.lock;
    lock.Lock();
    CString text = this->*lane.text;
    m_bUnshown[index] = FALSE;
    lock.Unlock();
    (this->*lane.control).SetWindowText(text);
    // Setting a window's timer again replaces it and starts its time afresh, so this one call
    // both stops the running clear and arms a full 1.5 s; under wine each timer call is a round
    // trip to the server, which the text would otherwise wait for.
    SetTimer(lane.clearTimer, CLEAR_DELAY_MS, NULL);
}

void CViewerDlg::ShowQueuedLane(int index)
{
    // Were the next show the worker's to post, the first event after each show would post one:
    // a round trip to the window system for every show, beside the retrieval of every event.
    // When the events' sender keeps the window system busy the worker, whose retrievals share
    // its time, then falls behind the flood and shows the last events long after it ends. The
    // dialog posts the next show itself instead, behind whatever else waits in its queue.
    const EventLane& lane = LANES[index];
    CCriticalSection& lock = this->*lane.lock;
    lock.Lock();
    BOOL unshown = m_bUnshown[index];
    if (!unshown)
        m_bShowQueued[index] = FALSE;
    lock.Unlock();
    // Shown by a poll since it was posted.
    if (!unshown)
        return;
    ShowLane(index);
    lock.Lock();
    BOOL again = m_bUnshown[index];
    if (!again)
        m_bShowQueued[index] = FALSE;
    lock.Unlock();
    if (again && !::PostMessageW(m_hWnd, lane.showMessage, 0, 0)) {
        lock.Lock();
        m_bShowQueued[index] = FALSE;
        lock.Unlock();
    }
}

void CViewerDlg::ShowUnshownLanes()
{
    for (int i = 0; i < LANE_COUNT; ++i) {
        CCriticalSection& lock = this->*LANES[i].lock;
        lock.Lock();
        BOOL unshown = m_bUnshown[i];
        lock.Unlock();
        if (unshown)
            ShowLane(i);
    }
}

void CViewerDlg::ClearLane(UINT_PTR timer)
{
    for (int i = 0; i < LANE_COUNT; ++i) {
        const EventLane& lane = LANES[i];
        if (lane.clearTimer != timer)
            continue;
        KillTimer(timer);
        CCriticalSection& lock = this->*lane.lock;
        lock.Lock();
        // A handler that wrote its text after this timer was queued has its show on the way;
        // that show puts the text up and starts a full 1.5 s of its own.
        BOOL cleared = !m_bUnshown[i];
        if (cleared)
            (this->*lane.text).Empty();
        lock.Unlock();
        if (cleared)
            (this->*lane.control).SetWindowText(L"");
    }
}

void CViewerDlg::LetTimersThrough()
{
    // The system makes a timer message only when no posted message waits, so shows that keep
    // coming would hold the poll and the clears back for as long as they come. Asked for on
    // their own, due timer messages of this window are retrieved past the posted ones.
    // Timers that come as they should (the poll every 100 ms) are not looked for.
    if (GetTickCount() - m_dwLastTimer < POLL_PERIOD_MS)
        return;
    // Each due timer is handled once. A poll slower than its period is due again as soon as it
    // has run: that message is taken and not handled, which starts the poll's period afresh, so
    // the posted messages wait behind one poll at most and a clear due behind it still comes.
    const int TIMERS = LANE_COUNT + 1;
    UINT_PTR handled[TIMERS];
    int count = 0;
    MSG msg;
    for (int taken = 0; taken < 2 * TIMERS && ::PeekMessageW(&msg, m_hWnd, WM_TIMER, WM_TIMER, PM_REMOVE);
         ++taken) {
        BOOL again = FALSE;
        for (int i = 0; i < count; ++i)
            again = again || handled[i] == msg.wParam;
        if (again || count == TIMERS)
            continue;
        handled[count++] = msg.wParam;
        ::DispatchMessageW(&msg);
    }
}
