// Registry change notifications as the Windows Mobile state-and-notifications broker offers them:
// a watched value, and a message posted to a window whenever it changes.
#pragma once
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

DECLARE_HANDLE(HREGNOTIFY);

// A condition restricts which changes are reported; the program passes none, so every change is.
typedef struct _NOTIFICATIONCONDITION NOTIFICATIONCONDITION;

// Watches value pszValueName of hKey\pszSubKey. On every change posts msg to hWnd with
// wParam = the value's new 32-bit content and lParam = dwUserData. Returns S_OK, or a failure
// HRESULT (non-zero) when nothing is watched.
HRESULT WINAPI RegistryNotifyWindow(HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName, HWND hWnd,
                                    UINT msg, DWORD dwUserData, NOTIFICATIONCONDITION* pCondition,
                                    HREGNOTIFY* phNotify);

// Stops the watch; no message is posted for it once this returns. S_OK, or a failure HRESULT.
HRESULT WINAPI RegistryCloseNotification(HREGNOTIFY hNotify);

#ifdef __cplusplus
}
#endif
