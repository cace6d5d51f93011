// GSensorDevice: start-up, readiness, readings, handler slots and shut-down, as seen from the
// owner's thread.
#include "gsensor_device.h"

namespace GSensor {

// How long the owner waits for the worker to close the connection, unless an error box of the
// closing is still waiting for the user.
static const DWORD kStopTimeoutMs = 5000;

// Set while the worker shows an error box, so a closing owner waits for the user's answer.
extern volatile LONG g_reporting;

GSensorDevice::GSensorDevice()
    : m_hNotify(NULL), m_hSensor(0), m_bReady(0), m_bEmulation(0), m_pfnHTCSensorOpen(NULL),
      m_pfnHTCSensorClose(NULL), m_pfnHTCSensorGetDataOutput(NULL), m_pfnHTCNavOpen(NULL),
      m_pfnHTCNavSetMode(NULL), m_pfnHTCNavClose(NULL), m_hStopped(NULL)
{
}

GSensorDevice::~GSensorDevice()
{
    Stop();
}

int GSensorDevice::Start(HINSTANCE instance, int emulation)
{
    ZeroMemory(&g_activateInfo, sizeof(g_activateInfo));
    g_activateInfo.cbSize = sizeof(g_activateInfo);
    g_hInstance = instance;

    if (emulation == 1) {
        MessageBoxW(NULL, L"You use G-Sensor emulation mode!", L"G-Sensor Information...",
                    MB_TOPMOST | MB_ICONINFORMATION);
        m_bReady = 1;
        m_bEmulation = 1;
    }

    if (m_hStopped == NULL)
        m_hStopped = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE thread = CreateThread(NULL, 0, SensorThreadProc, this, 0, NULL);
    if (thread == NULL)
        return 0;
    CloseHandle(thread);
    return 1;
}

BYTE GSensorDevice::WaitReady(int seconds)
{
    int n = seconds * 10;
    for (int i = 0; i < n; ++i) {
        Sleep(100);
        if (m_bReady == 1)
            break;
    }
    return m_bReady;
}

int GSensorDevice::GetData(SensorData* data)
{
    if (m_bReady != 0 && m_pfnHTCSensorGetDataOutput != NULL && m_hSensor != 0)
        return m_pfnHTCSensorGetDataOutput(m_hSensor, data);
    return 0;
}

int GSensorDevice::SetOrientationHandler(int index, SensorHandler handler)
{
    if (index < 0 || index >= ORIENTATION_HANDLERS)
        return 0;
    g_orientationHandlers[index] = handler;
    return 1;
}

int GSensorDevice::SetGestureHandler(int index, SensorHandler handler)
{
    if (index < 0 || index >= GESTURE_HANDLERS)
        return 0;
    g_gestureHandlers[index] = handler;
    return 1;
}

int GSensorDevice::SetTouchHandler(int index, SensorHandler handler)
{
    if (index < 0 || index >= TOUCH_HANDLERS)
        return 0;
    g_touchHandlers[index] = handler;
    return 1;
}

void GSensorDevice::Stop()
{
    if (m_hStopped == NULL)
        return;   // never started

    // Win32 lets only the owning thread destroy a window, so the worker is asked to close its
    // own: the default handling of WM_CLOSE destroys the window there, the worker's filtered
    // GetMessageW then fails and its loop ends. The request is repeated while the worker is
    // still connecting, before its window exists or while its loop is not yet running.
    DWORD start = GetTickCount();
    for (;;) {
        if (WaitForSingleObject(m_hStopped, 0) == WAIT_OBJECT_0)
            break;
        HWND window = g_hSensorWnd;
        if (window != NULL && IsWindow(window))
            PostMessageW(window, WM_CLOSE, 0, 0);

        // Messages sent to this thread are served while waiting: an error box on the worker may
        // send activation messages to this thread's windows.
        DWORD wait = MsgWaitForMultipleObjects(1, &m_hStopped, FALSE, 100, QS_SENDMESSAGE);
        if (wait == WAIT_OBJECT_0)
            break;
        if (wait == WAIT_OBJECT_0 + 1) {
            MSG msg;
            PeekMessageW(&msg, NULL, 0, 0, PM_NOREMOVE);
        }
        if (GetTickCount() - start >= kStopTimeoutMs && g_reporting == 0) {
            // The worker is stuck somewhere of its own. Its event stays open, since it may
            // still signal it.
            m_hStopped = NULL;
            return;
        }
    }
    CloseHandle(m_hStopped);
    m_hStopped = NULL;
}

} // namespace GSensor
