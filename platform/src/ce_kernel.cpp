// The Windows CE kernel calls that desktop Win32 spells differently.
#include <windows.h>

extern "C" BOOL WINAPI EventModify(HANDLE hEvent, DWORD func)
{
    switch (func) {
    case EVENT_SET:
        return SetEvent(hEvent);
    case EVENT_RESET:
        return ResetEvent(hEvent);
    case EVENT_PULSE:
        return PulseEvent(hEvent);
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

extern "C" FARPROC WINAPI GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName)
{
    // An ordinal travels in the low word of the name pointer, as with GetProcAddress.
    if (IS_INTRESOURCE(lpProcName))
        return GetProcAddress(hModule, reinterpret_cast<LPCSTR>(lpProcName));

    // Export names are ASCII; anything else cannot name an export.
    char name[256];
    int i = 0;
    for (; lpProcName[i] != L'\0'; ++i) {
        if (i == static_cast<int>(sizeof(name)) - 1 || lpProcName[i] > 0x7F) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        name[i] = static_cast<char>(lpProcName[i]);
    }
    name[i] = '\0';
    return GetProcAddress(hModule, name);
}
