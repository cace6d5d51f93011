// The viewer's main dialog: five live tilt readings polled every 100 ms and three event lanes
// that show the latest orientation change, wheel turn and touch for 1.5 s.
#pragma once
#include <afxwin.h>
#include <afxmt.h>

#include "gsensor_device.h"
#include "resource.h"

// Posted by the lane handlers on the sensor worker thread; the UI thread shows the lane's text.
const UINT WM_SHOW_ORIENTATION = 0x7F4;
const UINT WM_SHOW_GESTURE = 0x7F5;
const UINT WM_SHOW_TOUCH = 0x7F6;

const UINT_PTR TIMER_POLL = 4711;
const UINT_PTR TIMER_CLEAR_ORIENTATION = 4712;
const UINT_PTR TIMER_CLEAR_GESTURE = 4713;
const UINT_PTR TIMER_CLEAR_TOUCH = 4714;

const UINT POLL_PERIOD_MS = 100;
const UINT CLEAR_DELAY_MS = 1500;

// The three event lanes, in this order wherever a lane is numbered.
enum { LANE_ORIENTATION, LANE_GESTURE, LANE_TOUCH, LANE_COUNT };

class CViewerDlg : public CDialog {
public:
    explicit CViewerDlg(CWnd* pParent = NULL);
    virtual ~CViewerDlg();

    enum { IDD = IDD_VIEWER };

    HICON m_hIcon;
    GSensor::GSensorDevice m_sensor;
    CCriticalSection m_orientationLock;
    CCriticalSection m_gestureLock;
    CCriticalSection m_touchLock;
    CString m_orientationText;
    CString m_gestureText;
    CString m_touchText;
    CStatic m_angleX;
    CStatic m_angleY;
    CStatic m_tiltX;
    CStatic m_tiltY;
    CStatic m_tiltZ;
    CStatic m_orientation;
    CStatic m_gesture;
    CStatic m_touch;
    // Per lane: set when a handler writes the lane's text, cleared when the text is put on
    // screen, under the lane's lock.
    BOOL m_bUnshown[LANE_COUNT];
    // Per lane: set while a show of the lane is in the dialog's queue or being handled, under
    // the lane's lock. A handler posts only when it sets it, so at most one show per lane waits,
    // however fast events come; and a text written while a show is under way is the dialog's to
    // put up (it posts the next show itself), so during a flood the worker posts nothing and
    // keeps up with its own queue.
    BOOL m_bShowQueued[LANE_COUNT];
    // The dialog's window for the handlers to post to while it exists; null once it is being
    // destroyed.
    HWND volatile m_hShowWnd;

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual BOOL OnInitDialog();

    afx_msg void OnSize(UINT nType, int cx, int cy);
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnDestroy();
    template <int lane>
    afx_msg LRESULT OnShowLane(WPARAM, LPARAM)
    {
        ShowQueuedLane(lane);
        LetTimersThrough();
        return 0;
    }
    DECLARE_MESSAGE_MAP()

private:
    void Poll();
    void InstallLaneHandlers();
    void ShowLane(int lane);
    // A lane's show message: its text if it has one not yet shown, and the next show posted
    // when a handler wrote again meanwhile.
    void ShowQueuedLane(int lane);
    // The lanes whose show has not come, shown now.
    void ShowUnshownLanes();
    // Clears the lane whose clear timer this is, if any.
    void ClearLane(UINT_PTR timer);
    void LetTimersThrough();

    // When the dialog last handled a timer message: shows that keep coming hold timers back.
    DWORD m_dwLastTimer;
};

// The one dialog. The lane handlers run on the sensor worker thread with no arguments and reach
// the dialog only through it.
extern CViewerDlg* g_pViewerDlg;
