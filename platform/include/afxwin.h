// The application framework, in the shape the handset's MFC gives it: an application object, modal
// dialogs with message maps and data exchange, static controls, a wide string and message boxes.
// Only what a dialog-based program needs is here.
#pragma once
#include <windows.h>

#include <string>

#define afx_msg

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

// ---------------------------------------------------------------------------------------------
// CString: the framework's wide string.

class CString {
public:
    CString() = default;
    CString(LPCWSTR text) : m_text(text != nullptr ? text : L"") {}
    CString(const CString&) = default;
    CString& operator=(const CString&) = default;
    CString& operator=(LPCWSTR text)
    {
        m_text.assign(text != nullptr ? text : L"");
        return *this;
    }

    operator LPCWSTR() const { return m_text.c_str(); }
    int GetLength() const { return static_cast<int>(m_text.size()); }
    BOOL IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }
    void Format(LPCWSTR format, ...);

    friend bool operator==(const CString& a, LPCWSTR b) { return a.m_text == (b != nullptr ? b : L""); }
    friend bool operator!=(const CString& a, LPCWSTR b) { return !(a == b); }

private:
    std::wstring m_text;
};

// ---------------------------------------------------------------------------------------------
// Message maps. Each entry turns a message's wParam and lParam into a call of a named handler
// with the handler's own arguments; BEGIN_MESSAGE_MAP chains a class's map to its base's.

class CWnd;

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    LRESULT (*pfnHandler)(CWnd* target, WPARAM wParam, LPARAM lParam);
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                                   \
protected:                                                      \
    static const AFX_MSGMAP* GetThisMessageMap();               \
    virtual const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                              \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }        \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                                         \
    {                                                                                       \
        typedef theClass ThisClass;                                                         \
        typedef baseClass TheBaseClass;                                                     \
        static const AFX_MSGMAP_ENTRY entries[] = {

#define END_MESSAGE_MAP()                                                                   \
            { 0, nullptr }                                                                  \
        };                                                                                  \
        static const AFX_MSGMAP map = { &TheBaseClass::GetThisMessageMap, &entries[0] };    \
        return &map;                                                                        \
    }

#define ON_WM_SIZE()                                                                        \
    { WM_SIZE, [](CWnd* target, WPARAM wParam, LPARAM lParam) -> LRESULT {                  \
          static_cast<ThisClass*>(target)->OnSize(static_cast<UINT>(wParam),                \
                                                  LOWORD(lParam), HIWORD(lParam));          \
          return 0; } },

#define ON_WM_TIMER()                                                                       \
    { WM_TIMER, [](CWnd* target, WPARAM wParam, LPARAM) -> LRESULT {                        \
          static_cast<ThisClass*>(target)->OnTimer(static_cast<UINT_PTR>(wParam));          \
          return 0; } },

#define ON_WM_DESTROY()                                                                     \
    { WM_DESTROY, [](CWnd* target, WPARAM, LPARAM) -> LRESULT {                             \
          static_cast<ThisClass*>(target)->OnDestroy();                                     \
          return 0; } },

// memberFxn is LRESULT (ThisClass::*)(WPARAM, LPARAM).
#define ON_MESSAGE(message, memberFxn)                                                      \
    { message, [](CWnd* target, WPARAM wParam, LPARAM lParam) -> LRESULT {                  \
          return (static_cast<ThisClass*>(target)->*(memberFxn))(wParam, lParam); } },

// ---------------------------------------------------------------------------------------------
// Windows.

class CDataExchange;

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd() = default;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    void SetWindowText(LPCWSTR text);
    void GetWindowText(CString& text) const;
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer);
    BOOL KillTimer(UINT_PTR nIDEvent);

    // Runs DoDataExchange: FALSE moves member state to the controls, TRUE the other way.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    HWND m_hWnd = nullptr;

protected:
    virtual void DoDataExchange(CDataExchange* pDX);

    // Asks for the platform's default handling of the message being handled.
    LRESULT Default();

    afx_msg void OnSize(UINT nType, int cx, int cy);
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnDestroy();

    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;

    // Finds the handler for message in this object's map or a base's; null when there is none.
    const AFX_MSGMAP_ENTRY* FindMessageEntry(UINT message) const;

    bool m_bDefaultRequested = false;
};

class CStatic : public CWnd {
};

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

// Binds control nIDC of the dialog to rControl, once.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);

    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    void EndDialog(int nResult);

protected:
    virtual void OnOK();
    virtual void OnCancel();

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;
};

// ---------------------------------------------------------------------------------------------
// The application.

class CWinApp {
public:
    explicit CWinApp(LPCWSTR lpszAppName = nullptr);
    virtual ~CWinApp() = default;
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Returning FALSE ends the program at once; TRUE runs the application's message loop.
    virtual BOOL InitInstance();
    virtual int Run();
    virtual int ExitInstance();

    HICON LoadIcon(UINT nIDResource) const;
    void SetRegistryKey(LPCWSTR lpszRegistryKey);

    CWnd* m_pMainWnd = nullptr;
    HINSTANCE m_hInstance = nullptr;
    LPCWSTR m_pszAppName = nullptr;      // the executable's name without extension unless given
    LPCWSTR m_pszExeName = nullptr;
    LPCWSTR m_pszRegistryKey = nullptr;
    LPCWSTR m_pszProfileName = nullptr;
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();

// Shows a message box captioned with the application's name, in front of everything and owned by
// the main window when there is one. Without an icon in nType the exclamation icon is used.
int AfxMessageBox(LPCWSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
