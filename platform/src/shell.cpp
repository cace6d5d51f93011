// The Windows Mobile shell's helpers. The host's windows need none of the input-panel and
// full-screen bookkeeping they do on the handset, so each accepts its arguments and succeeds.
#include <aygshell.h>

extern "C" BOOL WINAPI SHInitExtraControls(void)
{
    return TRUE;
}

extern "C" BOOL WINAPI SHHandleWMActivate(HWND, WPARAM wParam, LPARAM, SHACTIVATEINFO* psai, DWORD)
{
    if (psai == NULL || psai->cbSize != sizeof(SHACTIVATEINFO))
        return FALSE;
    psai->fActive = LOWORD(wParam) != WA_INACTIVE;
    return TRUE;
}

extern "C" BOOL WINAPI SHHandleWMSettingChange(HWND, WPARAM, LPARAM, SHACTIVATEINFO* psai)
{
    return psai != NULL && psai->cbSize == sizeof(SHACTIVATEINFO);
}
