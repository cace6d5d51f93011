// The framework's synchronisation objects.
#pragma once
#include <windows.h>

// Ties a Win32 critical section to the object's lifetime; the owning thread may lock again, but
// must unlock once per lock.
class CCriticalSection {
public:
    CCriticalSection() { InitializeCriticalSection(&m_sect); }
    ~CCriticalSection() { DeleteCriticalSection(&m_sect); }

    BOOL Lock()
    {
        EnterCriticalSection(&m_sect);
        return TRUE;
    }
    BOOL Unlock()
    {
        LeaveCriticalSection(&m_sect);
        return TRUE;
    }

    CRITICAL_SECTION m_sect;

private:
    // Private because a CRITICAL_SECTION must not be copied, and two destructors would delete it.
    CCriticalSection(const CCriticalSection&);
    CCriticalSection& operator=(const CCriticalSection&);
};
