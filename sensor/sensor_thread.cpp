// The sensor worker thread: its hidden window, the vendor connection's opening and closing around
// the window's message loop, and the error box that ends it on failure.
#include "gsensor_device.h"

namespace GSensor {

HWND volatile g_hSensorWnd = NULL;
HINSTANCE g_hInstance = NULL;
SHACTIVATEINFO g_activateInfo;
volatile DWORD g_lastOrientation = 0xFFFFFFFF;
SensorHandler volatile g_orientationHandlers[ORIENTATION_HANDLERS];
SensorHandler volatile g_gestureHandlers[GESTURE_HANDLERS];
SensorHandler volatile g_touchHandlers[TOUCH_HANDLERS];

LONG g_reporting = 0;

static const WCHAR WINDOW_CLASS[] = L"G_SENSOR_WINDOW";

ATOM RegisterSensorWindowClass(LPCWSTR className)
{
    WNDCLASSW wc;
    ZeroMemory(&wc, sizeof(wc));
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = SensorWindowProc;
    wc.hInstance = g_hInstance;
    wc.lpszClassName = className;
    return RegisterClassW(&wc);
}

void ReportException(GSensorException* e)
{
    // wsprintfW writes at most 1024 characters and the terminator.
    WCHAR text[1025];
    ZeroMemory(text, sizeof(text));
    wsprintfW(text, L"Errorcode: 0x%08X\r\n%s", e->m_code, e->m_message);
    InterlockedIncrement(&g_reporting);
    MessageBoxW(NULL, text, L"G-Sensor exception!", MB_TOPMOST | MB_ICONERROR);
    InterlockedDecrement(&g_reporting);
}

GSensorException* LastErrorException(LPCWSTR message)
{
    GSensorException* e = new GSensorException(0, message);
    // The last error is read once the exception exists, as on the handset.
    e->m_code = GetLastError();
    return e;
}

// Everything the worker does; its result is the thread's.
static DWORD RunWorker(GSensorDevice* device)
{
    SetLastError(0);
    try {
        if (device == NULL)
            throw new GSensorException(0xFFFFFFFF, L"no GSensor object found!");
        if (RegisterSensorWindowClass(WINDOW_CLASS) == 0)
            throw LastErrorException(L"register class error for G-Sensor window!");
        g_hSensorWnd = CreateWindowExW(0, WINDOW_CLASS, L"", WS_POPUP | WS_DISABLED, CW_USEDEFAULT,
                                       CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, NULL, NULL,
                                       g_hInstance, NULL);
        if (g_hSensorWnd == NULL)
            throw LastErrorException(L"can't create G-Sensor window!");
        if (!device->m_bEmulation) {
            device->ConnectService();
            device->OpenTiltSensor();
            device->OpenNavigation();
        }
    } catch (GSensorException* e) {
        if (g_hSensorWnd != NULL)
            DestroyWindow(g_hSensorWnd);
        ReportException(e);
        delete e;
        return 0;
    }

    // The loop ends by its own test, not by a retrieval failing: once the filter window is gone
    // desktop Windows fails the retrieval, while the handset's documentation promises nothing.
    // The window goes by its default handling of WM_CLOSE (Stop's request, or another
    // program's), on this thread while it handles that message: a posted close is dispatched
    // here and the test sees the window gone. (A close sent from another thread is handled
    // inside the retrieval, which then goes on with a gone filter.) Stop's flag ends the loop
    // without working through the messages still queued. The filter is read again for every
    // retrieval.
    HWND window = g_hSensorWnd;
    MSG msg;
    while (!device->m_bStopping && IsWindow(window)) {
        BOOL got = GetMessageW(&msg, g_hSensorWnd, 0, 0);
        if (got == 0 || got == -1)
            break;
        DispatchMessageW(&msg);
    }
    // Nothing is delivered to the worker once its loop has ended.
    if (IsWindow(window))
        DestroyWindow(window);

    if (device->m_bEmulation)
        return 1;
    try {
        device->DisconnectService();
        device->CloseNavigation();
        device->CloseTiltSensor();
    } catch (GSensorException* e) {
        ReportException(e);
        delete e;
        return 0;
    }
    return 1;
}

DWORD WINAPI SensorThreadProc(LPVOID param)
{
    GSensorDevice* device = static_cast<GSensorDevice*>(param);
    // Taken now: the owner may destroy the device as soon as this is signalled.
    HANDLE stopped = device != NULL ? device->m_hStopped : NULL;
    DWORD result = RunWorker(device);
    if (stopped != NULL)
        SetEvent(stopped);
    return result;
}

} // namespace GSensor
