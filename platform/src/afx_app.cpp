// The framework's application object and the program's entry point: one copy at a time, a safe
// library search, InitInstance, and message boxes in the application's name.
#include <afxwin.h>

namespace {

CWinApp* g_app = NULL;
wchar_t g_exeName[MAX_PATH];

// A second copy finds the running one's main window here. The mapping's existence is what says
// that a copy is running; it goes away with the process that made it.
struct RunningCopy {
    HWND mainWindow;
};
RunningCopy* g_runningCopy = NULL;

// The executable's file name without folder or extension: the application's name on the handset
// when it has no title string of its own.
void ReadExeName(HINSTANCE instance)
{
    wchar_t path[MAX_PATH];
    DWORD length = ::GetModuleFileNameW(instance, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        lstrcpyW(g_exeName, L"app");
        return;
    }
    const wchar_t* name = path;
    for (const wchar_t* p = path; *p != L'\0'; ++p) {
        if (*p == L'\\' || *p == L'/')
            name = p + 1;
    }
    lstrcpynW(g_exeName, name, MAX_PATH);
    wchar_t* dot = NULL;
    for (wchar_t* p = g_exeName; *p != L'\0'; ++p) {
        if (*p == L'.')
            dot = p;
    }
    if (dot != NULL && dot != g_exeName)
        *dot = L'\0';
}

// Returns false when another copy of this program is already running, after bringing its main
// window to the front.
bool ClaimOnlyCopy()
{
    wchar_t name[MAX_PATH + 32];
    lstrcpyW(name, L"AfxRunningCopy.");
    lstrcatW(name, g_exeName);
    for (wchar_t* p = name; *p != L'\0'; ++p) {
        if (*p == L'\\')
            *p = L'_';
    }
    HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                          sizeof(RunningCopy), name);
    if (mapping == NULL)
        return true;   // nothing to coordinate through; let this copy run
    bool first = ::GetLastError() != ERROR_ALREADY_EXISTS;
    RunningCopy* copy = static_cast<RunningCopy*>(
        ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(RunningCopy)));
    if (first) {
        g_runningCopy = copy;   // mapping and view stay open for the process's life
        return true;
    }
    if (copy != NULL) {
        HWND running = copy->mainWindow;
        if (running != NULL && ::IsWindow(running)) {
            if (::IsIconic(running))
                ::ShowWindow(running, SW_RESTORE);
            ::SetForegroundWindow(running);
        }
        ::UnmapViewOfFile(copy);
    }
    ::CloseHandle(mapping);
    return false;
}

} // namespace

void AfxPublishMainWindow(HWND hwnd)
{
    if (g_runningCopy != NULL)
        g_runningCopy->mainWindow = hwnd;
}

CWinApp::CWinApp(LPCWSTR lpszAppName) : m_pMainWnd(NULL), m_hInstance(NULL), m_pszAppName(lpszAppName)
{
    g_app = this;
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

int CWinApp::ExitInstance()
{
    return 0;
}

HICON CWinApp::LoadIcon(UINT nIDResource) const
{
    return ::LoadIconW(m_hInstance, MAKEINTRESOURCEW(nIDResource));
}

void CWinApp::SetRegistryKey(LPCWSTR)
{
}

CWinApp* AfxGetApp()
{
    return g_app;
}

HINSTANCE AfxGetInstanceHandle()
{
    return g_app != NULL ? g_app->m_hInstance : ::GetModuleHandleW(NULL);
}

int AfxMessageBox(LPCWSTR lpszText, UINT nType, UINT)
{
    HWND owner = NULL;
    if (g_app != NULL && g_app->m_pMainWnd != NULL && ::IsWindow(g_app->m_pMainWnd->m_hWnd))
        owner = g_app->m_pMainWnd->m_hWnd;
    if ((nType & MB_ICONMASK) == 0)
        nType |= MB_ICONEXCLAMATION;
    if (g_exeName[0] == L'\0')
        ReadExeName(NULL);
    LPCWSTR caption = g_app != NULL && g_app->m_pszAppName != NULL ? g_app->m_pszAppName : g_exeName;
    return ::MessageBoxW(owner, lpszText, caption, nType | MB_TOPMOST | MB_SETFOREGROUND);
}

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int)
{
    // Libraries are loaded by name at run time; a copy planted in the current directory must not
    // be the one found. The program's own folder and the system folders are still searched.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);

    ReadExeName(hInstance);
    if (g_app == NULL)
        return 1;
    g_app->m_hInstance = hInstance;
    if (g_app->m_pszAppName == NULL)
        g_app->m_pszAppName = g_exeName;

    if (!ClaimOnlyCopy())
        return 0;

    // A dialog-based application has run its dialog when this returns, whatever it returns:
    // there is no message loop of the application's own to start.
    g_app->InitInstance();
    return g_app->ExitInstance();
}
