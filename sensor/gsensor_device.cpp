// GSensorDevice: start-up, readiness, readings, handler slots and shut-down, as seen from the
// owner's thread.
#include "gsensor_device.h"

namespace GSensor {

GSensorDevice::GSensorDevice()
    : m_hNotify(NULL), m_hSensor(0), m_bReady(0), m_bEmulation(0), m_pfnHTCSensorOpen(NULL),
      m_pfnHTCSensorClose(NULL), m_pfnHTCSensorGetDataOutput(NULL), m_pfnHTCNavOpen(NULL),
      m_pfnHTCNavSetMode(NULL), m_pfnHTCNavClose(NULL), m_hStopped(NULL), m_dwThreadId(0),
      m_bStopping(0)
{
    InitializeCriticalSection(&m_dataLock);
}

GSensorDevice::~GSensorDevice()
{
    Stop();
    DeleteCriticalSection(&m_dataLock);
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

    // Without its event the worker's end could not be waited for: that is a failed start too.
    BOOL ownEvent = m_hStopped == NULL;
    if (ownEvent) {
        m_hStopped = CreateEventW(NULL, TRUE, FALSE, NULL);
        if (m_hStopped == NULL)
            return 0;
    }
    m_bStopping = 0;
    DWORD threadId = 0;
    HANDLE thread = CreateThread(NULL, 0, SensorThreadProc, this, 0, &threadId);
    if (thread == NULL) {
        // Nothing is left for Stop to wait for.
        if (ownEvent) {
            CloseHandle(m_hStopped);
            m_hStopped = NULL;
        }
        return 0;
    }
    m_dwThreadId = threadId;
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
    int result = 0;
    EnterCriticalSection(&m_dataLock);
    if (m_bReady != 0 && m_pfnHTCSensorGetDataOutput != NULL && m_hSensor != 0)
        result = m_pfnHTCSensorGetDataOutput(m_hSensor, data);
    LeaveCriticalSection(&m_dataLock);
    return result;
}

void GSensorDevice::CloseTiltSensor()
{
    EnterCriticalSection(&m_dataLock);
    m_pfnHTCSensorClose(m_hSensor);
    LeaveCriticalSection(&m_dataLock);
}

// The three setters share one rule: an index inside the lane's slots is stored, any other is
// refused.
static int SetSlot(SensorHandler volatile* slots, int count, int index, SensorHandler handler)
{
    if (index < 0 || index >= count)
        return 0;
    slots[index] = handler;
    return 1;
}

int GSensorDevice::SetOrientationHandler(int index, SensorHandler handler)
{
    return SetSlot(g_orientationHandlers, ORIENTATION_HANDLERS, index, handler);
}

int GSensorDevice::SetGestureHandler(int index, SensorHandler handler)
{
    return SetSlot(g_gestureHandlers, GESTURE_HANDLERS, index, handler);
}

int GSensorDevice::SetTouchHandler(int index, SensorHandler handler)
{
    return SetSlot(g_touchHandlers, TOUCH_HANDLERS, index, handler);
}

static void EmptySlots(SensorHandler volatile* slots, int count)
{
    for (int i = 0; i < count; ++i)
        slots[i] = NULL;
}

void GSensorDevice::Stop()
{
    if (m_hStopped == NULL)
        return;   // never started

    // The worker's loop tests the flag after every message, so a queue full of events is not
    // worked through first. Win32 lets only the owning thread destroy a window: the close
    // request wakes the worker, whose default handling of WM_CLOSE destroys the window there.
    // A window of another device's worker is left alone (the module state names the last
    // window created, whoever created it).
    m_bStopping = 1;
    DWORD start = GetTickCount();
    for (;;) {
        if (WaitForSingleObject(m_hStopped, 0) == WAIT_OBJECT_0)
            break;
        HWND window = g_hSensorWnd;
        if (window != NULL && GetWindowThreadProcessId(window, NULL) == m_dwThreadId)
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
        if (GetTickCount() - start >= STOP_TIMEOUT_MS && InterlockedExchangeAdd(&g_reporting, 0) == 0) {
            // The worker is stuck somewhere of its own. Whatever it calls later must not reach
            // an owner that is being released, so the handlers are taken out of its reach. Its
            // event stays open, since it may still signal it.
            EmptySlots(g_orientationHandlers, ORIENTATION_HANDLERS);
            EmptySlots(g_gestureHandlers, GESTURE_HANDLERS);
            EmptySlots(g_touchHandlers, TOUCH_HANDLERS);
            m_hStopped = NULL;
            return;
        }
    }
    CloseHandle(m_hStopped);
    m_hStopped = NULL;
}

} // namespace GSensor
