// Registry value watches for windows. Each watch is a thread that waits on its key's change
// notification and posts the watched value's new content to the watching window whenever that
// value changes.
#include <regext.h>

namespace {

const int VALUE_NAME_MAX = 256;

struct RegistryWatch {
    HKEY key;
    HANDLE changed;   // signalled by the registry when the key changes
    HANDLE stop;      // signalled by RegistryCloseNotification
    HANDLE ready;     // signalled by the thread once its first watch is armed, or failed to be
    HANDLE thread;
    LONG armError;    // the first arming's result
    HWND window;
    UINT message;
    DWORD userData;
    // The value as last seen: the key reports a change of any of its values.
    BOOL bPresent;
    DWORD value;
    wchar_t valueName[VALUE_NAME_MAX];
};

// Arms the next notification. It must be armed again before the value is read, or a change made
// between the read and the re-arming would go unreported. The registry ties a notification to
// the thread that asks for it (on desktop Windows it ends with that thread), so only the watch's
// own thread arms.
LONG Arm(RegistryWatch* watch)
{
    return RegNotifyChangeKeyValue(watch->key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, watch->changed, TRUE);
}

// The watched value, when it is there as a 32-bit value.
BOOL ReadValue(RegistryWatch* watch, DWORD* value)
{
    DWORD size = sizeof(*value), type = 0;
    return RegQueryValueExW(watch->key, watch->valueName, NULL, &type, reinterpret_cast<BYTE*>(value),
                            &size) == ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof(*value);
}

DWORD WINAPI WatchThread(void* param)
{
    RegistryWatch* watch = static_cast<RegistryWatch*>(param);
    watch->armError = Arm(watch);
    watch->bPresent = ReadValue(watch, &watch->value);
    BOOL armed = watch->armError == ERROR_SUCCESS;
    SetEvent(watch->ready);
    if (!armed)
        return 0;

    HANDLE waits[2] = { watch->stop, watch->changed };
    for (;;) {
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
            break;
        if (Arm(watch) != ERROR_SUCCESS)
            break;
        DWORD value = 0;
        BOOL present = ReadValue(watch, &value);
        BOOL changed = present && (!watch->bPresent || value != watch->value);
        watch->bPresent = present;
        watch->value = value;
        // Another value of the key changed, or ours went away: nothing to report.
        if (changed)
            PostMessageW(watch->window, watch->message, value, watch->userData);
    }
    return 0;
}

void Release(RegistryWatch* watch)
{
    if (watch->thread != NULL)
        CloseHandle(watch->thread);
    if (watch->ready != NULL)
        CloseHandle(watch->ready);
    if (watch->stop != NULL)
        CloseHandle(watch->stop);
    if (watch->changed != NULL)
        CloseHandle(watch->changed);
    if (watch->key != NULL)
        RegCloseKey(watch->key);
    delete watch;
}

HRESULT LastErrorResult()
{
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    return FAILED(hr) ? hr : E_FAIL;
}

} // namespace

extern "C" HRESULT WINAPI RegistryNotifyWindow(HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                               HWND hWnd, UINT msg, DWORD dwUserData,
                                               NOTIFICATIONCONDITION* pCondition,
                                               HREGNOTIFY* phNotify)
{
    if (phNotify == NULL || hKey == NULL || pszValueName == NULL || !IsWindow(hWnd))
        return E_INVALIDARG;
    if (pCondition != NULL)
        return E_NOTIMPL;   // conditions are not needed here
    if (lstrlenW(pszValueName) >= VALUE_NAME_MAX)
        return E_INVALIDARG;
    *phNotify = NULL;

    RegistryWatch* watch = new RegistryWatch();   // every field zero
    watch->window = hWnd;
    watch->message = msg;
    watch->userData = dwUserData;
    lstrcpyW(watch->valueName, pszValueName);

    // The key is opened, never made: a watch that fails leaves the registry as it found it.
    LONG error = RegOpenKeyExW(hKey, pszSubKey != NULL ? pszSubKey : L"", 0, KEY_NOTIFY | KEY_QUERY_VALUE,
                               &watch->key);
    if (error != ERROR_SUCCESS) {
        watch->key = NULL;
        Release(watch);
        return HRESULT_FROM_WIN32(error);
    }
    watch->changed = CreateEventW(NULL, FALSE, FALSE, NULL);
    watch->stop = CreateEventW(NULL, TRUE, FALSE, NULL);
    watch->ready = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (watch->changed == NULL || watch->stop == NULL || watch->ready == NULL) {
        HRESULT hr = LastErrorResult();
        Release(watch);
        return hr;
    }
    watch->thread = CreateThread(NULL, 0, WatchThread, watch, 0, NULL);
    if (watch->thread == NULL) {
        HRESULT hr = LastErrorResult();
        Release(watch);
        return hr;
    }
    // Every change after this returns is reported: the thread has armed its watch by then.
    WaitForSingleObject(watch->ready, INFINITE);
    if (watch->armError != ERROR_SUCCESS) {
        WaitForSingleObject(watch->thread, INFINITE);
        HRESULT hr = HRESULT_FROM_WIN32(watch->armError);
        Release(watch);
        return hr;
    }
    *phNotify = reinterpret_cast<HREGNOTIFY>(watch);
    return S_OK;
}

extern "C" HRESULT WINAPI RegistryCloseNotification(HREGNOTIFY hNotify)
{
    RegistryWatch* watch = reinterpret_cast<RegistryWatch*>(hNotify);
    if (watch == NULL)
        return E_HANDLE;
    SetEvent(watch->stop);
    // Once the thread has ended nothing more is posted for this watch.
    WaitForSingleObject(watch->thread, INFINITE);
    Release(watch);
    return S_OK;
}
