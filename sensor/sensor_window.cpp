// The hidden window's procedure: the vendor's three messages become calls of the installed
// handlers, and the shell is kept informed of activation and setting changes.
#include "gsensor_device.h"

namespace GSensor {

static void Call(SensorHandler volatile* slot)
{
    SensorHandler handler = *slot;   // read once: the owner may be installing it right now
    if (handler != NULL)
        handler();
}

static void OnOrientationNotify(WPARAM wParam, LPARAM lParam)
{
    // The broker's user data says the message is ours; the registry value's low four bits are
    // the orientation code.
    if (lParam != 1)
        return;
    DWORD code = static_cast<DWORD>(wParam) & 0xF;
    if (code == g_lastOrientation)
        return;
    // Recorded before the slot is looked up: an unhandled change still counts as the last one.
    g_lastOrientation = code;
    Call(&g_orientationHandlers[code <= 5 ? code : 6]);
}

static void OnNavGesture(WPARAM wParam)
{
    switch (wParam & 0xF00) {
    case 0x800:
        Call(&g_gestureHandlers[0]);
        break;
    case 0x900:
        Call(&g_gestureHandlers[1]);
        break;
    default:
        break;
    }
}

static void OnNavTouch(WPARAM wParam)
{
    // Each test stands on its own, so one message can call slot 0 and one of the area slots.
    if ((wParam & 0xFF) == 0)
        Call(&g_touchHandlers[0]);
    DWORD area = (wParam >> 8) & 0xFF;
    if (area == 0x52)
        Call(&g_touchHandlers[1]);
    if (area == 0x58)
        Call(&g_touchHandlers[2]);
    if (area == 0x44)
        Call(&g_touchHandlers[3]);
    if (area == 0x11)
        Call(&g_touchHandlers[4]);
}

static LRESULT OnClose(HWND hwnd, WPARAM wParam, LPARAM lParam)
{
    // A close sent from another thread is handled inside the worker's retrieval. Destroyed
    // there, the window would leave that retrieval waiting on a filter window that is gone
    // (desktop Windows fails it; the handset's documentation promises nothing). Posted again,
    // the close destroys the window while the worker's loop dispatches it, and the loop's own
    // test sees it gone. One that cannot be posted (a full queue) is dropped; the window works on.
    if (InSendMessage()) {
        PostMessageW(hwnd, WM_CLOSE, wParam, lParam);
        return 0;
    }
    return DefWindowProcW(hwnd, WM_CLOSE, wParam, lParam);
}

LRESULT CALLBACK SensorWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_ACTIVATE:
        SHHandleWMActivate(hwnd, wParam, lParam, &g_activateInfo, 0);
        return 0;
    case WM_SETTINGCHANGE:
        SHHandleWMSettingChange(hwnd, wParam, lParam, &g_activateInfo);
        return 0;
    case WM_CLOSE:
        return OnClose(hwnd, wParam, lParam);
    case WM_DESTROY:
        return 0;
    case WM_ORIENTATION_NOTIFY:
        OnOrientationNotify(wParam, lParam);
        return 0;
    case WM_NAV_GESTURE:
        OnNavGesture(wParam);
        return 0;
    case WM_NAV_TOUCH:
        OnNavTouch(wParam);
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

} // namespace GSensor
