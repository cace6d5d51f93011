// The main dialog: start-up, the live readout and the end of the sensor device.
#include "viewer_dlg.h"

CViewerDlg* g_pViewerDlg = NULL;

BEGIN_MESSAGE_MAP(CViewerDlg, CDialog)
    ON_WM_SIZE()
    ON_WM_TIMER()
    ON_WM_DESTROY()
    ON_MESSAGE(WM_SHOW_ORIENTATION, &CViewerDlg::OnShowLane<LANE_ORIENTATION>)
    ON_MESSAGE(WM_SHOW_GESTURE, &CViewerDlg::OnShowLane<LANE_GESTURE>)
    ON_MESSAGE(WM_SHOW_TOUCH, &CViewerDlg::OnShowLane<LANE_TOUCH>)
END_MESSAGE_MAP()

CViewerDlg::CViewerDlg(CWnd* pParent)
    : CDialog(IDD_VIEWER, pParent), m_hShowWnd(NULL), m_dwLastTimer(0)
{
    for (int i = 0; i < LANE_COUNT; ++i) {
        m_bUnshown[i] = FALSE;
        m_bShowQueued[i] = FALSE;
    }
    g_pViewerDlg = this;
    m_hIcon = AfxGetApp()->LoadIcon(IDI_APP);
}

CViewerDlg::~CViewerDlg()
{
    // The lanes are released right after this body, before the device: the worker and its
    // handlers must be finished first. The poll timer ended with the window.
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

    // Before the worker starts, so before any handler can run.
    m_hShowWnd = m_hWnd;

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

void CViewerDlg::OnDestroy()
{
    // The handlers run on the worker thread until the device stops, after the window is gone:
    // from here on they find no window to post to, rather than a handle being cleared or
    // already reused.
    m_hShowWnd = NULL;
    CDialog::OnDestroy();
}

void CViewerDlg::OnTimer(UINT_PTR nIDEvent)
{
    m_dwLastTimer = GetTickCount();
    if (nIDEvent == TIMER_POLL)
        Poll();
    else
        ClearLane(nIDEvent);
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

    // A text whose show could not be posted (a full queue) is put up here, one poll late,
    // rather than waiting for the lane's next event.
    ShowUnshownLanes();
}
