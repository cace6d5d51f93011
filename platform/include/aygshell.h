// The Windows Mobile shell calls the program makes. The host has no shell of that kind, so they
// accept what they are given and report success.
#pragma once
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// The shell's per-window activation record. On the handset every field is a 32-bit word; window
// handles fit in 32 bits on the host too, so the record keeps the handset's shape.
typedef struct tagSHACTIVATEINFO {
    DWORD cbSize;
    DWORD hwndLastFocus;
    UINT fSipUp : 1;
    UINT fSipOnDeactivation : 1;
    UINT fActive : 1;
    UINT fReserved : 29;
} SHACTIVATEINFO, *PSHACTIVATEINFO;

BOOL WINAPI SHInitExtraControls(void);
BOOL WINAPI SHHandleWMActivate(HWND hwnd, WPARAM wParam, LPARAM lParam, SHACTIVATEINFO* psai, DWORD dwFlags);
BOOL WINAPI SHHandleWMSettingChange(HWND hwnd, WPARAM wParam, LPARAM lParam, SHACTIVATEINFO* psai);

#ifdef __cplusplus
}
#endif

// Three 32-bit words.
C_ASSERT(sizeof(SHACTIVATEINFO) == 12);
