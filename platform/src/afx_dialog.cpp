// Windows, static controls and modal dialogs of the framework, and its wide string's formatting.
#include <afxwin.h>

#include <stdarg.h>
#include <stdio.h>

#include <vector>

// The handset's portrait screen, which a dialog application fills; on the host the main dialog
// is a window of that size.
static const int SCREEN_WIDTH = 240;
static const int SCREEN_HEIGHT = 320;

// On the handset this extended style puts an OK button in the caption.
static const DWORD CAPTION_OK_BUTTON = 0x80000000;

void CString::Format(LPCWSTR format, ...)
{
    // The arguments are walked twice, once to measure and once to write.
    va_list args;
    va_start(args, format);
    int length = _vscwprintf(format, args);
    va_end(args);
    if (length < 0) {
        m_text.erase();
        return;
    }
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1);
    va_start(args, format);
    _vsnwprintf(&buffer[0], buffer.size(), format, args);
    va_end(args);
    m_text.assign(&buffer[0], static_cast<size_t>(length));
}

// ---------------------------------------------------------------------------------------------

void CWnd::SetWindowText(LPCWSTR text)
{
    ::SetWindowTextW(m_hWnd, text);
}

UINT_PTR CWnd::SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer)
{
    return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
}

BOOL CWnd::KillTimer(UINT_PTR nIDEvent)
{
    return ::KillTimer(m_hWnd, nIDEvent);
}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange exchange(this, bSaveAndValidate);
    DoDataExchange(&exchange);
    return TRUE;
}

void CWnd::DoDataExchange(CDataExchange*)
{
}

LRESULT CWnd::Default()
{
    m_bDefaultRequested = TRUE;
    return 0;
}

void CWnd::OnSize(UINT, int, int)
{
    Default();
}

void CWnd::OnTimer(UINT_PTR)
{
    Default();
}

void CWnd::OnDestroy()
{
    Default();
}

const AFX_MSGMAP* CWnd::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = { { 0, 0, 0, 0, 0 } };
    static const AFX_MSGMAP map = { NULL, &entries[0] };
    return &map;
}

const AFX_MSGMAP* CWnd::GetMessageMap() const
{
    return GetThisMessageMap();
}

// A map ends with an entry that names no handler.
static bool IsMapEnd(const AFX_MSGMAP_ENTRY& entry)
{
    return entry.pfnMessage == 0 && entry.pfnSize == 0 && entry.pfnTimer == 0 && entry.pfnNotify == 0;
}

const AFX_MSGMAP_ENTRY* CWnd::FindMessageEntry(UINT message) const
{
    for (const AFX_MSGMAP* map = GetMessageMap(); map != NULL;
         map = map->pfnGetBaseMap != NULL ? map->pfnGetBaseMap() : NULL) {
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; !IsMapEnd(*entry); ++entry) {
            if (entry->nMessage == message)
                return entry;
        }
    }
    return NULL;
}

LRESULT CWnd::CallMessageEntry(const AFX_MSGMAP_ENTRY* entry, WPARAM wParam, LPARAM lParam)
{
    if (entry->pfnMessage != 0)
        return (this->*entry->pfnMessage)(wParam, lParam);
    if (entry->pfnSize != 0)
        (this->*entry->pfnSize)(static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam));
    else if (entry->pfnTimer != 0)
        (this->*entry->pfnTimer)(static_cast<UINT_PTR>(wParam));
    else if (entry->pfnNotify != 0)
        (this->*entry->pfnNotify)();
    return 0;
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    if (rControl.m_hWnd == NULL)
        rControl.m_hWnd = ::GetDlgItem(pDX->m_pDlgWnd->m_hWnd, nIDC);
}

// ---------------------------------------------------------------------------------------------

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd)
{
}

INT_PTR CDialog::DoModal()
{
    HWND parent = m_pParentWnd != NULL ? m_pParentWnd->m_hWnd : NULL;
    return ::DialogBoxParamW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(m_nIDTemplate), parent,
                             DialogProc, reinterpret_cast<LPARAM>(this));
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);

    // A dialog application fills the handset's screen. The host's stand-in for the caption OK
    // button is the window's close box, which needs the system menu.
    if (::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE) & CAPTION_OK_BUTTON) {
        LONG_PTR style = ::GetWindowLongPtrW(m_hWnd, GWL_STYLE);
        ::SetWindowLongPtrW(m_hWnd, GWL_STYLE, style | WS_SYSMENU);
    }
    ::SetWindowPos(m_hWnd, NULL, 0, 0, SCREEN_WIDTH, SCREEN_HEIGHT,
                   SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    return TRUE;
}

void CDialog::EndDialog(int nResult)
{
    ::EndDialog(m_hWnd, nResult);
}

void CDialog::OnOK()
{
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

// Publishes the main window so that a second start of the program can bring it to the front.
void AfxPublishMainWindow(HWND hwnd);

INT_PTR CALLBACK CDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CDialog* dialog;
    if (message == WM_INITDIALOG) {
        dialog = reinterpret_cast<CDialog*>(lParam);
        ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        dialog->m_hWnd = hwnd;
        if (AfxGetApp() != NULL && AfxGetApp()->m_pMainWnd == dialog)
            AfxPublishMainWindow(hwnd);
    } else {
        // Messages before WM_INITDIALOG (WM_SETFONT among them) belong to no dialog object yet.
        dialog = reinterpret_cast<CDialog*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
        if (dialog == NULL)
            return FALSE;
    }

    // Nothing may unwind through the platform's dialog manager.
    INT_PTR result = FALSE;
    try {
        result = dialog->HandleMessage(message, wParam, lParam);
    } catch (...) {
        result = FALSE;
    }

    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        dialog->m_hWnd = NULL;
    }
    return result;
}

INT_PTR CDialog::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND:
        if (lParam == 0 || HIWORD(wParam) == BN_CLICKED) {
            if (LOWORD(wParam) == IDOK) {
                OnOK();
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                OnCancel();
                return TRUE;
            }
        }
        break;
    case WM_CLOSE:
        // The close box plays the handset's caption OK button.
        OnOK();
        return TRUE;
    default:
        break;
    }

    const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(message);
    if (entry == NULL)
        return FALSE;

    BOOL outer = m_bDefaultRequested;
    m_bDefaultRequested = FALSE;
    LRESULT result = CallMessageEntry(entry, wParam, lParam);
    BOOL wantsDefault = m_bDefaultRequested;
    m_bDefaultRequested = outer;
    if (wantsDefault)
        return FALSE;   // the dialog manager's own handling runs
    ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}
