// The main dialog: start-up, the live readout and the end of the sensor device.
#include "viewer_dlg.h"

CViewerDlg* g_pViewerDlg = NULL;

BEGIN_MESSAGE_MAP(CViewerDlg, CDialog)
    ON_WM_SIZE()
    ON_WM_TIMER()
    ON_MESSAGE(WM_SHOW_ORIENTATION, &CViewerDlg::OnShowOrientation)
    ON_MESSAGE(WM_SHOW_GESTURE, &CViewerDlg::OnShowGesture)
    ON_MESSAGE(WM_SHOW_TOUCH, &CViewerDlg::OnShowTouch)
END_MESSAGE_MAP()

CViewerDlg::CViewerDlg(CWnd* pParent)
    : CDialog(IDD_VIEWER, pParent), m_orientationUnshown(FALSE), m_gestureUnshown(FALSE),
      m_touchUnshown(FALSE)
{
    g_pViewerDlg = this;
    m_hIcon = AfxGetApp()->LoadIcon(IDI_APP);
}

CViewerDlg::~CViewerDlg()
{
    // The lanes' locks and texts are released right after this body, before the device: the
    // worker and its handlers must be finished first. The poll timer ended with the window.
    m_sensor.Stop();
}

void CViewerDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_ANGLE_X, m_angleX);
    DDX_Control(pDX, IDC_ANGLE_Y, m_angleY);
    DDX_Control(pDX, IDC_TILT_X, m_tiltX);
    DDX_Control(pDX, IDC_TILT_Y, m_tiltY);
    DDX_Control(pDX, IDC_TILT_Z, m_tiltZ);
    DDX_Control(pDX, IDC_ORIENTATION, m_orientation);
    DDX_Control(pDX, IDC_GESTURE, m_gesture);
    DDX_Control(pDX, IDC_TOUCH, m_touch);
}

BOOL CViewerDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    ::SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    ::SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    if (m_sensor.Start(AfxGetInstanceHandle(), 0) == 0) {
        AfxMessageBox(L"Failed to initialize 'GSensor'", MB_OK, 0);
        EndDialog(0);
        return TRUE;
    }

    // Carries on whether or not the connection became ready: a failing worker shows its own box.
    m_sensor.WaitReady(1);
    InstallLaneHandlers();
    SetTimer(TIMER_POLL, POLL_PERIOD_MS, NULL);
    return TRUE;
}

void CViewerDlg::OnSize(UINT, int, int)
{
    // The layout is fixed: rotating the screen or resizing the dialog moves nothing.
}

void CViewerDlg::OnTimer(UINT_PTR nIDEvent)
{
    switch (nIDEvent) {
    case TIMER_POLL:
        Poll();
        break;
    case TIMER_CLEAR_ORIENTATION:
        ClearLane(m_orientationLock, m_orientationText, m_orientationUnshown, m_orientation, nIDEvent);
        break;
    case TIMER_CLEAR_GESTURE:
        ClearLane(m_gestureLock, m_gestureText, m_gestureUnshown, m_gesture, nIDEvent);
        break;
    case TIMER_CLEAR_TOUCH:
        ClearLane(m_touchLock, m_touchText, m_touchUnshown, m_touch, nIDEvent);
        break;
    default:
        break;
    }
    CDialog::OnTimer(nIDEvent);
}

void CViewerDlg::Poll()
{
    GSensor::SensorData data;
    ZeroMemory(&data, sizeof(data));
    m_sensor.GetData(&data);

    CString text;
    text.Format(L"%d", static_cast<int>(data.AngleX));
    m_angleX.SetWindowText(text);
    text.Format(L"%d", static_cast<int>(data.AngleY));
    m_angleY.SetWindowText(text);
    text.Format(L"%d", static_cast<int>(data.TiltX));
    m_tiltX.SetWindowText(text);
    text.Format(L"%d", static_cast<int>(data.TiltY));
    m_tiltY.SetWindowText(text);
    text.Format(L"%d", static_cast<int>(data.TiltZ));
    m_tiltZ.SetWindowText(text);
}
