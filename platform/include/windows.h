// The handset's <windows.h>: the desktop Win32 headers plus the few Windows CE kernel calls the
// program uses that the desktop does not have.
#pragma once
#include_next <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// On Windows CE SetEvent, ResetEvent and PulseEvent are all this one call.
#ifndef EVENT_PULSE
#define EVENT_PULSE 1
#define EVENT_RESET 2
#define EVENT_SET   3
#endif
BOOL WINAPI EventModify(HANDLE hEvent, DWORD func);

// Windows CE names exports in wide characters; desktop kernel32 only has the ANSI lookup.
FARPROC WINAPI GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName);

#ifdef __cplusplus
}
#endif
