// The bench's bare baseline: plain Win32 doing only the platform's part of each of the viewer's
// roads (registry watch -> text, posted message -> text, 100 ms timer -> five texts). With
// --relay the events first reach a hidden window on a worker thread, which hands them on to the
// dialog, as the viewer's design does: the platform's cost of that hand-off.
#include <windows.h>

namespace {

const int kDialog = 101;
const int kValueRows[] = { 1000, 1001, 1003, 1004, 1002 };   // AngleX, AngleY, TiltX, TiltY, TiltZ
const int kOrientationRow = 1005;
const int kGestureRow = 1006;
const int kTouchRow = 1007;

const UINT WM_ORIENTATION = WM_APP + 1;
// The relay's hand-offs to the dialog, wParam as received.
const UINT WM_RELAYED_GESTURE = WM_APP + 2;
const UINT WM_RELAYED_TOUCH = WM_APP + 3;
const UINT WM_NAV_GESTURE = 0x4C8;
const UINT WM_NAV_TOUCH = 0x4D1;
const UINT_PTR kPollTimer = 1;

// The tilt library's record: three int16 tilts, a gap, AngleY, AngleX, a gap.
struct Reading {
    SHORT tiltX, tiltY, tiltZ;
    BYTE gap0[2];
    LONG angleY, angleX;
    BYTE gap1[4];
};

typedef DWORD (WINAPI* SensorOpenFn)(DWORD);
typedef int (WINAPI* SensorDataFn)(DWORD, Reading*);
typedef int (WINAPI* NavOpenFn)(HWND, DWORD);
typedef int (WINAPI* NavSetModeFn)(HWND, DWORD);

SensorDataFn g_sensorData;
DWORD g_sensor;
HWND g_rows[8];
HWND g_dialog;
// The window the vendor's messages and the registry watch go to: the dialog, or the relay.
HWND volatile g_events;
bool g_relay;

const wchar_t* const kOrientationNames[] = {
    L"Landscape", L"Rev.Landscape", L"Portrait", L"UpsideDown", L"FaceDown", L"FaceUp",
};

// The registry's own change notification on the value's key, one message per change.
DWORD WINAPI WatchOrientation(void*)
{
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\HTC\\HTCSensor\\GSensor", 0, nullptr, 0,
                        KEY_NOTIFY | KEY_QUERY_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return 1;
    HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE) != ERROR_SUCCESS)
        return 1;
    for (;;) {
        WaitForSingleObject(changed, INFINITE);
        // Armed again before the read, or a change between the read and the arming would be
        // lost.
        if (RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE) != ERROR_SUCCESS)
            return 1;
        DWORD value = 0, size = sizeof(value);
        if (RegQueryValueExW(key, L"EventChanged", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                             &size) == ERROR_SUCCESS)
            PostMessageW(g_events, WM_ORIENTATION, value, 0);
    }
}

LRESULT CALLBACK RelayProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_ORIENTATION:
        PostMessageW(g_dialog, WM_ORIENTATION, wParam, 0);
        return 0;
    case WM_NAV_GESTURE:
        PostMessageW(g_dialog, WM_RELAYED_GESTURE, wParam, 0);
        return 0;
    case WM_NAV_TOUCH:
        PostMessageW(g_dialog, WM_RELAYED_TOUCH, wParam, 0);
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

DWORD WINAPI Relay(void* ready)
{
    WNDCLASSW wc;
    ZeroMemory(&wc, sizeof(wc));
    wc.lpfnWndProc = RelayProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"BASELINE_RELAY";
    RegisterClassW(&wc);
    g_events = CreateWindowExW(0, L"BASELINE_RELAY", L"", WS_POPUP | WS_DISABLED, 0, 0, 0, 0, nullptr,
                               nullptr, wc.hInstance, nullptr);
    SetEvent(ready);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    return 0;
}

void Poll()
{
    Reading reading;
    ZeroMemory(&reading, sizeof(reading));
    if (g_sensorData != nullptr)
        g_sensorData(g_sensor, &reading);
    const int values[] = { static_cast<int>(reading.angleX), static_cast<int>(reading.angleY),
                           reading.tiltX, reading.tiltY, reading.tiltZ };
    for (int i = 0; i < 5; ++i) {
        wchar_t text[16];
        wsprintfW(text, L"%d", values[i]);
        SetWindowTextW(g_rows[i], text);
    }
}

void OnInitDialog(HWND dialog)
{
    g_dialog = dialog;
    for (int i = 0; i < 5; ++i)
        g_rows[i] = GetDlgItem(dialog, kValueRows[i]);
    g_rows[5] = GetDlgItem(dialog, kOrientationRow);
    g_rows[6] = GetDlgItem(dialog, kGestureRow);
    g_rows[7] = GetDlgItem(dialog, kTouchRow);
    g_events = dialog;
    if (g_relay) {
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE relay = CreateThread(nullptr, 0, Relay, ready, 0, nullptr);
        if (relay != nullptr) {
            WaitForSingleObject(ready, INFINITE);
            CloseHandle(relay);
        }
        CloseHandle(ready);
    }

    // The vendor libraries, as the viewer uses them: the tilt sensor open, the wheel's gesture
    // and touch modes set for this dialog.
    HMODULE sensor = LoadLibraryW(L"HTCSensorSDK.dll");
    HMODULE nav = LoadLibraryW(L"HTCAPI.dll");
    if (sensor != nullptr) {
        SensorOpenFn open = reinterpret_cast<SensorOpenFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(sensor, "HTCSensorOpen")));
        g_sensorData = reinterpret_cast<SensorDataFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(sensor, "HTCSensorGetDataOutput")));
        if (open != nullptr)
            g_sensor = open(1);
    }
    if (nav != nullptr) {
        NavOpenFn open = reinterpret_cast<NavOpenFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(nav, "HTCNavOpen")));
        NavSetModeFn setMode = reinterpret_cast<NavSetModeFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(nav, "HTCNavSetMode")));
        if (open != nullptr && setMode != nullptr && open(g_events, 1) == 1) {
            setMode(g_events, 4);
            setMode(g_events, 5);
        }
    }

    HANDLE watch = CreateThread(nullptr, 0, WatchOrientation, nullptr, 0, nullptr);
    if (watch != nullptr)
        CloseHandle(watch);
    SetTimer(dialog, kPollTimer, 100, nullptr);
}

const wchar_t* GestureName(WPARAM wParam)
{
    switch (wParam & 0xF00) {
    case 0x800: return L"Clockwise";
    case 0x900: return L"CounterClockwise";
    default: return nullptr;
    }
}

const wchar_t* TouchName(WPARAM wParam)
{
    switch ((wParam >> 8) & 0xFF) {
    case 0x52: return L"PaneLeft";
    case 0x58: return L"PaneRight";
    case 0x44: return L"Wheel";
    case 0x11: return L"WheelCenter";
    default: return nullptr;
    }
}

INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    const wchar_t* text = nullptr;
    switch (message) {
    case WM_INITDIALOG:
        OnInitDialog(dialog);
        return TRUE;
    case WM_TIMER:
        if (wParam == kPollTimer)
            Poll();
        return TRUE;
    case WM_ORIENTATION:
        text = (wParam & 0xF) <= 5 ? kOrientationNames[wParam & 0xF] : L"Unknown";
        SetWindowTextW(g_rows[5], text);
        return TRUE;
    case WM_NAV_GESTURE:
    case WM_RELAYED_GESTURE:
        if ((text = GestureName(wParam)) != nullptr)
            SetWindowTextW(g_rows[6], text);
        return TRUE;
    case WM_NAV_TOUCH:
    case WM_RELAYED_TOUCH:
        if ((text = TouchName(wParam)) != nullptr)
            SetWindowTextW(g_rows[7], text);
        return TRUE;
    case WM_CLOSE:
        EndDialog(dialog, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int)
{
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    g_relay = lstrcmpA(commandLine, "--relay") == 0;
    DialogBoxParamW(instance, MAKEINTRESOURCEW(kDialog), nullptr, DialogProc, 0);
    return 0;
}
