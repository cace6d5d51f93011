// The event lanes: handlers on the sensor worker thread write a lane's text and post its message;
// the UI thread shows the text and clears it 1.5 s after the lane's last event.
#include "viewer_dlg.h"

namespace {

struct Lane {
    CCriticalSection CViewerDlg::*lock;
    CString CViewerDlg::*text;
    BOOL CViewerDlg::*unshown;
    UINT message;
};

const Lane kOrientationLane = { &CViewerDlg::m_orientationLock, &CViewerDlg::m_orientationText,
                                &CViewerDlg::m_orientationUnshown, WM_SHOW_ORIENTATION };
const Lane kGestureLane = { &CViewerDlg::m_gestureLock, &CViewerDlg::m_gestureText,
                            &CViewerDlg::m_gestureUnshown, WM_SHOW_GESTURE };
const Lane kTouchLane = { &CViewerDlg::m_touchLock, &CViewerDlg::m_touchText,
                          &CViewerDlg::m_touchUnshown, WM_SHOW_TOUCH };

// Runs on the worker thread. The lock is held only while the text is written; the post goes out
// after it is released, and its result does not matter.
int Raise(const Lane& lane, LPCWSTR text)
{
    CViewerDlg* dlg = g_pViewerDlg;
    (dlg->*lane.lock).Lock();
    dlg->*lane.text = text;
    dlg->*lane.unshown = TRUE;
    (dlg->*lane.lock).Unlock();
    PostMessageW(dlg->m_hWnd, lane.message, 0, 0);
    return 0;
}

int OnLandscape() { return Raise(kOrientationLane, L"Landscape"); }
int OnReverseLandscape() { return Raise(kOrientationLane, L"Rev.Landscape"); }
int OnPortrait() { return Raise(kOrientationLane, L"Portrait"); }
int OnUpsideDown() { return Raise(kOrientationLane, L"UpsideDown"); }
int OnFaceDown() { return Raise(kOrientationLane, L"FaceDown"); }
int OnFaceUp() { return Raise(kOrientationLane, L"FaceUp"); }
int OnUnknownOrientation() { return Raise(kOrientationLane, L"Unknown"); }
int OnClockwise() { return Raise(kGestureLane, L"Clockwise"); }
int OnCounterClockwise() { return Raise(kGestureLane, L"CounterClockwise"); }
int OnTouchReleased() { return 0; }
int OnPaneLeft() { return Raise(kTouchLane, L"PaneLeft"); }
int OnPaneRight() { return Raise(kTouchLane, L"PaneRight"); }
int OnWheel() { return Raise(kTouchLane, L"Wheel"); }
int OnWheelCenter() { return Raise(kTouchLane, L"WheelCenter"); }

} // namespace

void CViewerDlg::InstallLaneHandlers()
{
    static const GSensor::SensorHandler orientation[] = {
        OnLandscape, OnReverseLandscape, OnPortrait, OnUpsideDown, OnFaceDown, OnFaceUp,
        OnUnknownOrientation,
    };
    static const GSensor::SensorHandler gesture[] = { OnClockwise, OnCounterClockwise };
    static const GSensor::SensorHandler touch[] = {
        OnTouchReleased, OnPaneLeft, OnPaneRight, OnWheel, OnWheelCenter,
    };
    for (int i = 0; i < 7; ++i)
        m_sensor.SetOrientationHandler(i, orientation[i]);
    for (int i = 0; i < 2; ++i)
        m_sensor.SetGestureHandler(i, gesture[i]);
    for (int i = 0; i < 5; ++i)
        m_sensor.SetTouchHandler(i, touch[i]);
}

void CViewerDlg::ShowLane(CCriticalSection& lock, const CString& text, BOOL& unshown,
                          CStatic& control, UINT_PTR clearTimer)
{
    lock.Lock();
    control.SetWindowText(text);
    unshown = FALSE;
    lock.Unlock();
    // Setting a window's timer again replaces it and starts its time afresh, so this one call
    // both stops the running clear and arms a full 1.5 s; under wine each timer call is a round
    // trip to the server, which the text would otherwise wait for.
    SetTimer(clearTimer, CLEAR_DELAY_MS, NULL);
}

void CViewerDlg::ClearLane(CCriticalSection& lock, CString& text, const BOOL& unshown,
                           CStatic& control, UINT_PTR clearTimer)
{
    KillTimer(clearTimer);
    lock.Lock();
    // A handler that wrote its text after this timer was queued has its show message on the
    // way; that show puts the text up and starts a full 1.5 s of its own.
    if (!unshown) {
        text.Empty();
        control.SetWindowText(text);
    }
    lock.Unlock();
}

LRESULT CViewerDlg::OnShowOrientation(WPARAM, LPARAM)
{
    ShowLane(m_orientationLock, m_orientationText, m_orientationUnshown, m_orientation,
             TIMER_CLEAR_ORIENTATION);
    return 0;
}

LRESULT CViewerDlg::OnShowGesture(WPARAM, LPARAM)
{
    ShowLane(m_gestureLock, m_gestureText, m_gestureUnshown, m_gesture, TIMER_CLEAR_GESTURE);
    return 0;
}

LRESULT CViewerDlg::OnShowTouch(WPARAM, LPARAM)
{
    ShowLane(m_touchLock, m_touchText, m_touchUnshown, m_touch, TIMER_CLEAR_TOUCH);
    return 0;
}
