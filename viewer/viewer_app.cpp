// The application object and its start-up.
#include "viewer_app.h"

#include <aygshell.h>

#include "viewer_dlg.h"

CViewerApp theApp;

CViewerApp::CViewerApp() : CWinApp(NULL)
{
}

BOOL CViewerApp::InitInstance()
{
    SHInitExtraControls();
    SetRegistryKey(L"Local AppWizard-Generated Applications");

    {
        CViewerDlg dlg;
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = NULL;
    }

    // The dialog has closed; returning FALSE ends the program instead of starting the
    // application's own message loop.
    return FALSE;
}
