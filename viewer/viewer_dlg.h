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
    // Set by a handler with its text and cleared when the text is shown, under the lane's lock:
    // a clear timer firing in between must not empty a text that has not been on screen yet.
    BOOL m_orientationUnshown;
    BOOL m_gestureUnshown;
    BOOL m_touchUnshown;
    CStatic m_angleX;
    CStatic m_angleY;
    CStatic m_tiltX;
    CStatic m_tiltY;
    CStatic m_tiltZ;
    CStatic m_orientation;
    CStatic m_gesture;
    CStatic m_touch;

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual BOOL OnInitDialog();

    afx_msg void OnSize(UINT nType, int cx, int cy);
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg LRESULT OnShowOrientation(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnShowGesture(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnShowTouch(WPARAM wParam, LPARAM lParam);
    DECLARE_MESSAGE_MAP()

private:
    void Poll();
    void InstallLaneHandlers();
    void ShowLane(CCriticalSection& lock, const CString& text, BOOL& unshown, CStatic& control,
                  UINT_PTR clearTimer);
    void ClearLane(CCriticalSection& lock, CString& text, const BOOL& unshown, CStatic& control,
                   UINT_PTR clearTimer);
};

// The one dialog. The lane handlers run on the sensor worker thread with no arguments and reach
// the dialog only through it.
extern CViewerDlg* g_pViewerDlg;
