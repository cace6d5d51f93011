// GSensorDevice: start-up, readiness, readings, handler slots and shut-down, as seen from the
// owner's thread.
#include "gsensor_device.h"

namespace GSensor {

GSensorDevice::GSensorDevice()
    : m_hNotify(NULL), m_hSensor(0), m_bReady(0), m_bEmulation(0), m_pfnHTCSensorOpen(NULL),
      m_pfnHTCSensorClose(NULL), m_pfnHTCSensorGetDataOutput(NULL), m_pfnHTCNavOpen(NULL),
      m_pfnHTCNavSetMode(NULL), m_pfnHTCNavClose(NULL), m_pWorker(NULL)
{
    InitializeCriticalSection(&m_dataLock);
}

GSensorDevice::~GSensorDevice()
{
    Stop();
    DeleteCriticalSection(&m_dataLock);
}

// A block for one worker of device, held by both; null when its end signal cannot be made,
// without which the worker's end could not be waited for.
static GSensorWorker* NewWorker(GSensorDevice* device)
{
    GSensorWorker* worker = new GSensorWorker;
    if (worker == NULL)
        return NULL;
    worker->m_hStopped = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (worker->m_hStopped == NULL) {
        delete worker;
        return NULL;
    }
    worker->m_nUsers = 2;
    worker->m_dwThreadId = 0;
    worker->m_hThread = NULL;
    worker->m_bClosing = 0;
    worker->m_bEmulation = device->m_bEmulation;
    InitializeCriticalSection(&worker->m_lock);
    worker->m_pDevice = device;
    worker->m_nReporting = 0;
    worker->m_pNext = NULL;
    return worker;
}

void ReleaseWorker(GSensorWorker* worker)
{
    if (InterlockedDecrement(&worker->m_nUsers) != 0)
        return;
    DeleteCriticalSection(&worker->m_lock);
    CloseHandle(worker->m_hStopped);
    if (worker->m_hThread != NULL)
        CloseHandle(worker->m_hThread);
    delete worker;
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

    // Every worker has a block and an end signal of its own: the end of a second start's worker
    // says nothing of the first's.
    GSensorWorker* worker = NewWorker(this);
    if (worker == NULL)
        return 0;
    HANDLE thread = CreateThread(NULL, 0, SensorThreadProc, worker, 0, &worker->m_dwThreadId);
    if (thread == NULL) {
        // Nothing is left for Stop to wait for.
        ReleaseWorker(worker);
        ReleaseWorker(worker);
        return 0;
    }
    worker->m_hThread = thread;
    worker->m_pNext = m_pWorker;
    m_pWorker = worker;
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

// The worker's loop tests the flag after every message, so a queue full of events is not worked
// through first, and before its first retrieval, so a worker still opening ends as soon as it is
// open. The close wakes a loop that waits for its next message (one whose queue is too full to
// take it has a message to wake it). Win32 lets only the owning thread destroy a window: the
// default handling of WM_CLOSE destroys it there. A window of another device's worker is left
// alone: the module state names the last window created, whoever created it.
static void AskToClose(GSensorWorker* worker)
{
    // A full barrier between the flag and the window: the worker sets the window before it
    // first tests the flag, so either it sees the flag or its window is found here.
    InterlockedExchange(&worker->m_bClosing, 1);
    HWND window = g_hSensorWnd;
    if (window != NULL && GetWindowThreadProcessId(window, NULL) == worker->m_dwThreadId)
        PostMessageW(window, WM_CLOSE, 0, 0);
}

// Serves the messages sent to this thread, waiting up to ms for one: a window of the worker's
// (an error box) or a vendor call on it may be sending to this thread's windows.
static void ServeSent(DWORD ms, DWORD count, HANDLE* handles)
{
    DWORD woken = MsgWaitForMultipleObjects(count, handles, FALSE, ms, QS_SENDMESSAGE);
    if (woken == WAIT_OBJECT_0 + count) {
        MSG msg;
        PeekMessageW(&msg, NULL, 0, 0, PM_NOREMOVE);
    }
}

// From here on the worker touches nothing of its device: it holds the block's lock only while
// it copies the connection between the device and its own copy, so the lock comes soon,
// whatever a step under way is doing; that step ends on the copy, and no other is taken.
// Refused while one of its error boxes is up, whose answer is waited for.
static BOOL LeaveBehind(GSensorWorker* worker)
{
    while (!TryEnterCriticalSection(&worker->m_lock))
        ServeSent(1, 0, NULL);
    BOOL left = worker->m_nReporting == 0;
    if (left)
        worker->m_pDevice = NULL;
    LeaveCriticalSection(&worker->m_lock);
    return left;
}

// Waits for the worker's end until the time since start is up and none of its boxes is on
// screen; FALSE when it was left behind. Messages sent to this thread are served meanwhile: an
// error box on the worker may send activation messages to this thread's windows.
static BOOL WaitForEnd(GSensorWorker* worker, DWORD start)
{
    for (;;) {
        if (WaitForSingleObject(worker->m_hStopped, 0) == WAIT_OBJECT_0) {
            // What is left of the thread waits for nothing of ours.
            WaitForSingleObject(worker->m_hThread, STOP_TIMEOUT_MS);
            return TRUE;
        }
        DWORD spent = GetTickCount() - start;
        if (spent >= STOP_TIMEOUT_MS && LeaveBehind(worker))
            return FALSE;
        // Once the time is up only a box holds the wait: whether it is still up is asked again
        // every 100 ms.
        ServeSent(spent < STOP_TIMEOUT_MS ? STOP_TIMEOUT_MS - spent : 100, 1, &worker->m_hStopped);
    }
}

void GSensorDevice::Stop()
{
    // All are asked before any is waited for, so they close side by side.
    for (GSensorWorker* worker = m_pWorker; worker != NULL; worker = worker->m_pNext)
        AskToClose(worker);
    DWORD start = GetTickCount();
    BOOL ended = TRUE;
    for (GSensorWorker* worker = m_pWorker; worker != NULL; worker = worker->m_pNext) {
        if (!WaitForEnd(worker, start))
            ended = FALSE;
    }
    if (!ended) {
        // A worker left behind may be in a handler or dispatch another event before it sees
        // its flag: the handlers are taken out of its reach before their owner is released.
        EmptySlots(g_orientationHandlers, ORIENTATION_HANDLERS);
        EmptySlots(g_gestureHandlers, GESTURE_HANDLERS);
        EmptySlots(g_touchHandlers, TOUCH_HANDLERS);
    }
    while (m_pWorker != NULL) {
        GSensorWorker* next = m_pWorker->m_pNext;
        ReleaseWorker(m_pWorker);
        m_pWorker = next;
    }
}

} // namespace GSensor
