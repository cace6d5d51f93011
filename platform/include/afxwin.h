// The application framework, in the shape the handset's MFC gives it: an application object, modal
// dialogs with message maps and data exchange, static controls, a wide string and message boxes.
// Only what the viewer uses is here.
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
    CString() {}
    CString(LPCWSTR text) : m_text(text != NULL ? text : L"") {}
    CString& operator=(LPCWSTR text)
    {
        m_text.assign(text != NULL ? text : L"");
        return *this;
    }

    operator LPCWSTR() const { return m_text.c_str(); }
    int GetLength() const { return static_cast<int>(m_text.size()); }
    BOOL IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.erase(); }
    void Format(LPCWSTR format, ...);

private:
    std::wstring m_text;
};

// ---------------------------------------------------------------------------------------------
// Message maps. An entry names a message and the member function of the class that handles it,
// held as a pointer to a member of CWnd of the handler's own shape: the one that is set says how
// wParam and lParam become the handler's arguments. BEGIN_MESSAGE_MAP chains a class's map to
// its base's.

class CWnd;

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    LRESULT (CWnd::*pfnMessage)(WPARAM wParam, LPARAM lParam);
    void (CWnd::*pfnSize)(UINT nType, int cx, int cy);
    void (CWnd::*pfnTimer)(UINT_PTR nIDEvent);
    void (CWnd::*pfnNotify)();
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                                   \
protected:                                                      \
    static const AFX_MSGMAP* GetThisMessageMap();               \
    virtual const AFX_MSGMAP* GetMessageMap() const;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                              \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }        \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                                         \
    {                                                                                       \
        typedef theClass ThisClass;                                                         \
        typedef baseClass TheBaseClass;                                                     \
        static const AFX_MSGMAP_ENTRY entries[] = {

#define END_MESSAGE_MAP()                                                                   \
            { 0, 0, 0, 0, 0 }                                                               \
        };                                                                                  \
        static const AFX_MSGMAP map = { &TheBaseClass::GetThisMessageMap, &entries[0] };    \
        return &map;                                                                        \
    }

#define ON_WM_SIZE()                                                                        \
    { WM_SIZE, 0, static_cast<void (CWnd::*)(UINT, int, int)>(&ThisClass::OnSize), 0, 0 },

#define ON_WM_TIMER()                                                                       \
    { WM_TIMER, 0, 0, static_cast<void (CWnd::*)(UINT_PTR)>(&ThisClass::OnTimer), 0 },

#define ON_WM_DESTROY()                                                                     \
    { WM_DESTROY, 0, 0, 0, static_cast<void (CWnd::*)()>(&ThisClass::OnDestroy) },

// memberFxn is LRESULT (ThisClass::*)(WPARAM, LPARAM).
#define ON_MESSAGE(message, memberFxn)                                                      \
    { message, static_cast<LRESULT (CWnd::*)(WPARAM, LPARAM)>(                              \
          static_cast<LRESULT (ThisClass::*)(WPARAM, LPARAM)>(memberFxn)), 0, 0, 0 },

// ---------------------------------------------------------------------------------------------
// Windows.

class CDataExchange;

class CWnd {
public:
    CWnd() : m_hWnd(NULL), m_bDefaultRequested(FALSE) {}
    virtual ~CWnd() {}

    void SetWindowText(LPCWSTR text);
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer);
    BOOL KillTimer(UINT_PTR nIDEvent);

    // Runs DoDataExchange: FALSE moves member state to the controls, TRUE the other way.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    HWND m_hWnd;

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
    // Calls the entry's handler with the message's arguments, in the shape the entry names.
    LRESULT CallMessageEntry(const AFX_MSGMAP_ENTRY* entry, WPARAM wParam, LPARAM lParam);

    BOOL m_bDefaultRequested;

private:
    CWnd(const CWnd&);
    CWnd& operator=(const CWnd&);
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
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = NULL);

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
    explicit CWinApp(LPCWSTR lpszAppName = NULL);
    virtual ~CWinApp() {}

    // The program ends when it returns; a dialog-based application runs its dialog in it.
    virtual BOOL InitInstance();
    virtual int ExitInstance();

    HICON LoadIcon(UINT nIDResource) const;
    // Settings would live under HKCU\Software\<key>\<application>; the viewer stores none, so
    // nothing is kept.
    void SetRegistryKey(LPCWSTR lpszRegistryKey);

    CWnd* m_pMainWnd;
    HINSTANCE m_hInstance;
    LPCWSTR m_pszAppName;   // the executable's name without extension unless given

private:
    CWinApp(const CWinApp&);
    CWinApp& operator=(const CWinApp&);
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();

// Shows a message box captioned with the application's name, in front of everything and owned by
// the main window when there is one. Without an icon in nType the exclamation icon is used.
int AfxMessageBox(LPCWSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
