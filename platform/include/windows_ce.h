// The few Windows CE kernel calls the program uses that desktop Win32 does not have, and the
// handset's forms of the interlocked calls. Included by the platform's <windows.h>.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// On Windows CE SetEvent, ResetEvent and PulseEvent are all this one call; the program only
// sets.
#ifndef EVENT_SET
#define EVENT_SET 3
#endif
BOOL WINAPI EventModify(HANDLE hEvent, DWORD func);

// Windows CE names exports in wide characters; desktop kernel32 only has the ANSI lookup.
FARPROC WINAPI GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// The handset's interlocked calls take a plain LONG*, where the desktop's take a volatile one;
// these forms refuse a volatile variable here as the handset's compiler does.
inline LONG HandsetInterlockedIncrement(LONG* addend)
{
    return InterlockedIncrement(addend);
}
inline LONG HandsetInterlockedDecrement(LONG* addend)
{
    return InterlockedDecrement(addend);
}
inline LONG HandsetInterlockedExchangeAdd(LONG* addend, LONG value)
{
    return InterlockedExchangeAdd(addend, value);
}
#undef InterlockedIncrement
#undef InterlockedDecrement
#undef InterlockedExchangeAdd
#define InterlockedIncrement HandsetInterlockedIncrement
#define InterlockedDecrement HandsetInterlockedDecrement
#define InterlockedExchangeAdd HandsetInterlockedExchangeAdd
#endif
