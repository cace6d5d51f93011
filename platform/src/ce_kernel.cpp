// The Windows CE kernel calls that desktop Win32 spells differently.
#include <windows.h>

extern "C" BOOL WINAPI EventModify(HANDLE hEvent, DWORD func)
{
    // The program only ever sets an event.
    if (func == EVENT_SET)
        return SetEvent(hEvent);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

extern "C" FARPROC WINAPI GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName)
{
    // Export names are ASCII; anything else cannot name an export.
    char name[256];
    int i = 0;
    for (; lpProcName[i] != L'\0'; ++i) {
        if (i == static_cast<int>(sizeof(name)) - 1 || lpProcName[i] > 0x7F) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return NULL;
        }
        name[i] = static_cast<char>(lpProcName[i]);
    }
    name[i] = '\0';
    return GetProcAddress(hModule, name);
}
