// The viewer application: one modal dialog, and the program ends when it closes.
#pragma once
#include <afxwin.h>

class CViewerApp : public CWinApp {
public:
    CViewerApp();
    virtual BOOL InitInstance();
};

extern CViewerApp theApp;
