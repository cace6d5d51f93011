// Registry value watches for windows. Each watch is a thread that waits on the key's change
// notification and posts the value's new content to the watching window.
#include <regext.h>

#include <algorithm>
#include <vector>

namespace {

struct RegistryWatch {
    HKEY key;
    HANDLE changed;   // signalled by the registry when the key changes
    HANDLE stop;      // signalled by RegistryCloseNotification
    HANDLE thread;
    HWND window;
    UINT message;
    DWORD userData;
    wchar_t valueName[256];
};

// Arms the next notification. It must be armed again before the value is read, or a change made
// between the read and the re-arming would go unreported.
bool Arm(RegistryWatch* watch)
{
    return RegNotifyChangeKeyValue(watch->key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, watch->changed,
                                   TRUE) == ERROR_SUCCESS;
}

DWORD WINAPI WatchThread(void* param)
{
    RegistryWatch* watch = static_cast<RegistryWatch*>(param);
    HANDLE waits[2] = { watch->stop, watch->changed };
    for (;;) {
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
            break;
        if (!Arm(watch))
            break;
        DWORD value = 0, size = sizeof(value), type = 0;
        if (RegQueryValueExW(watch->key, watch->valueName, nullptr, &type,
                             reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
            continue;   // another value of the key changed, or ours was deleted
        if (type != REG_DWORD || size != sizeof(value))
            continue;
        PostMessageW(watch->window, watch->message, value, watch->userData);
    }
    return 0;
}

// The watches handed out and not yet closed, so that a stale or made-up handle is refused rather
// than followed.
CRITICAL_SECTION g_watchesLock;
std::vector<RegistryWatch*>* g_watches;
INIT_ONCE g_watchesOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK InitWatches(INIT_ONCE*, void*, void**)
{
    InitializeCriticalSection(&g_watchesLock);
    g_watches = new std::vector<RegistryWatch*>();
    return TRUE;
}

void AddWatch(RegistryWatch* watch)
{
    InitOnceExecuteOnce(&g_watchesOnce, InitWatches, nullptr, nullptr);
    EnterCriticalSection(&g_watchesLock);
    g_watches->push_back(watch);
    LeaveCriticalSection(&g_watchesLock);
}

bool TakeWatch(RegistryWatch* watch)
{
    InitOnceExecuteOnce(&g_watchesOnce, InitWatches, nullptr, nullptr);
    EnterCriticalSection(&g_watchesLock);
    auto it = std::find(g_watches->begin(), g_watches->end(), watch);
    bool found = it != g_watches->end();
    if (found)
        g_watches->erase(it);
    LeaveCriticalSection(&g_watchesLock);
    return found;
}

void Release(RegistryWatch* watch)
{
    if (watch->thread != nullptr)
        CloseHandle(watch->thread);
    if (watch->stop != nullptr)
        CloseHandle(watch->stop);
    if (watch->changed != nullptr)
        CloseHandle(watch->changed);
    if (watch->key != nullptr)
        RegCloseKey(watch->key);
    delete watch;
}

} // namespace

extern "C" HRESULT WINAPI RegistryNotifyWindow(HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                               HWND hWnd, UINT msg, DWORD dwUserData,
                                               NOTIFICATIONCONDITION* pCondition,
                                               HREGNOTIFY* phNotify)
{
    if (phNotify == nullptr || hKey == nullptr || pszValueName == nullptr || !IsWindow(hWnd))
        return E_INVALIDARG;
    if (pCondition != nullptr)
        return E_NOTIMPL;   // conditions are not needed here
    if (lstrlenW(pszValueName) >= 256)
        return E_INVALIDARG;
    *phNotify = nullptr;

    RegistryWatch* watch = new RegistryWatch();
    watch->window = hWnd;
    watch->message = msg;
    watch->userData = dwUserData;
    lstrcpyW(watch->valueName, pszValueName);

    // The watched value need not exist yet; its key is made so the watch has something to hold.
    LONG error = RegCreateKeyExW(hKey, pszSubKey != nullptr ? pszSubKey : L"", 0, nullptr, 0,
                                 KEY_NOTIFY | KEY_QUERY_VALUE, nullptr, &watch->key, nullptr);
    if (error != ERROR_SUCCESS) {
        watch->key = nullptr;
        Release(watch);
        return HRESULT_FROM_WIN32(error);
    }
    watch->changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    watch->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (watch->changed == nullptr || watch->stop == nullptr || !Arm(watch)) {
        HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        Release(watch);
        return FAILED(hr) ? hr : E_FAIL;
    }
    watch->thread = CreateThread(nullptr, 0, WatchThread, watch, 0, nullptr);
    if (watch->thread == nullptr) {
        HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        Release(watch);
        return FAILED(hr) ? hr : E_FAIL;
    }
    AddWatch(watch);
    *phNotify = reinterpret_cast<HREGNOTIFY>(watch);
    return S_OK;
}

extern "C" HRESULT WINAPI RegistryCloseNotification(HREGNOTIFY hNotify)
{
    RegistryWatch* watch = reinterpret_cast<RegistryWatch*>(hNotify);
    if (watch == nullptr || !TakeWatch(watch))
        return E_HANDLE;
    SetEvent(watch->stop);
    // Once the thread has ended nothing more is posted for this watch.
    WaitForSingleObject(watch->thread, INFINITE);
    Release(watch);
    return S_OK;
}
