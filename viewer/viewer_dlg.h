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

enum { LANE_ORIENTATION, LANE_GESTURE, LANE_TOUCH, LANE_COUNT };

// One event lane as its handlers on the worker thread and its show and clear on the UI thread
// see it: the dialog's lock, text and row of that lane, its show message and clear timer. The
// lock guards the text, the flag and the window handle.
struct EventLane {
    EventLane()
        : m_pLock(NULL), m_pText(NULL), m_pControl(NULL), m_nShowMessage(0), m_nClearTimer(0),
          m_bUnshown(FALSE), m_hShowWnd(NULL)
    {
    }

    CCriticalSection* m_pLock;
    CString* m_pText;
    CStatic* m_pControl;
    UINT m_nShowMessage;
    UINT_PTR m_nClearTimer;
    // Set when a handler writes the text, cleared when the text is put on screen. While it is
    // set a show is on its way, so a handler posts only when it sets it: at most one show per
    // lane waits in the dialog's queue, however fast events come.
    BOOL m_bUnshown;
    // The dialog's window while it exists; null once it is being destroyed.
    HWND m_hShowWnd;
};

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
    // The three lanes over the members above, in the order of LANE_ORIENTATION...
    EventLane m_lanes[LANE_COUNT];
    // When the poll last ran; a flood of shows lets a late poll through.
    DWORD m_dwLastPoll;

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual BOOL OnInitDialog();

    afx_msg void OnSize(UINT nType, int cx, int cy);
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnDestroy();
    template <int lane>
    afx_msg LRESULT OnShowLane(WPARAM, LPARAM)
    {
        ShowLane(m_lanes[lane]);
        LetTimersThrough();
        return 0;
    }
    DECLARE_MESSAGE_MAP()

private:
    void Poll();
    void InstallLaneHandlers();
    void ShowLane(EventLane& lane);
    void ClearLane(EventLane& lane);
    void LetTimersThrough();
};

// The one dialog. The lane handlers run on the sensor worker thread with no arguments and reach
// the dialog only through it.
extern CViewerDlg* g_pViewerDlg;
