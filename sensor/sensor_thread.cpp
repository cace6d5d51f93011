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
    MessageBoxW(NULL, text, L"G-Sensor exception!", MB_TOPMOST | MB_ICONERROR);
}

GSensorException* LastErrorException(LPCWSTR message)
{
    GSensorException* e = new GSensorException(0, message);
    // The last error is read once the exception exists, as on the handset.
    e->m_code = GetLastError();
    return e;
}

// The worker's error box, counted in its block so that a closing owner waits for the user's
// answer. A worker whose owner has gone shows none: nobody is left to tell.
static void Report(GSensorWorker* worker, GSensorException* e)
{
    if (worker == NULL) {
        ReportException(e);
        return;
    }
    EnterCriticalSection(&worker->m_lock);
    BOOL owned = worker->m_pDevice != NULL;
    if (owned)
        ++worker->m_nReporting;
    LeaveCriticalSection(&worker->m_lock);
    if (!owned)
        return;
    ReportException(e);
    EnterCriticalSection(&worker->m_lock);
    --worker->m_nReporting;
    LeaveCriticalSection(&worker->m_lock);
}

// What a step of the connection reads and writes of its device.
static void CopyConnection(GSensorDevice& to, const GSensorDevice& from)
{
    to.m_hNotify = from.m_hNotify;
    to.m_hSensor = from.m_hSensor;
    to.m_bReady = from.m_bReady;
    to.m_pfnHTCSensorOpen = from.m_pfnHTCSensorOpen;
    to.m_pfnHTCSensorClose = from.m_pfnHTCSensorClose;
    to.m_pfnHTCSensorGetDataOutput = from.m_pfnHTCSensorGetDataOutput;
    to.m_pfnHTCNavOpen = from.m_pfnHTCNavOpen;
    to.m_pfnHTCNavSetMode = from.m_pfnHTCNavSetMode;
    to.m_pfnHTCNavClose = from.m_pfnHTCNavClose;
}

// The device's connection into the worker's copy before a step; FALSE once the owner has gone.
// The tilt sensor's close first waits out a reading under way on the device (the closing has
// cleared the device's ready flag by then, so none begins after), with the block's lock let go
// between looks: the owner may leave meanwhile, and its wait for the lock is never a reading's.
static BOOL LoadConnection(GSensorWorker* worker, BOOL apartFromReadings)
{
    for (;;) {
        EnterCriticalSection(&worker->m_lock);
        GSensorDevice* device = worker->m_pDevice;
        BOOL loaded = FALSE;
        if (device != NULL && (!apartFromReadings || TryEnterCriticalSection(&device->m_dataLock))) {
            if (apartFromReadings)
                LeaveCriticalSection(&device->m_dataLock);
            CopyConnection(worker->m_connection, *device);
            loaded = TRUE;
        }
        LeaveCriticalSection(&worker->m_lock);
        if (device == NULL || loaded)
            return loaded;
        Sleep(1);
    }
}

// What the step did, into the device, unless the owner has gone meanwhile; FALSE then.
static BOOL StoreConnection(GSensorWorker* worker)
{
    EnterCriticalSection(&worker->m_lock);
    GSensorDevice* device = worker->m_pDevice;
    if (device != NULL)
        CopyConnection(*device, worker->m_connection);
    LeaveCriticalSection(&worker->m_lock);
    return device != NULL;
}

// One step of the connection for the worker's device; FALSE, and nothing done to the device,
// once the owner has gone. The step runs on the worker's copy with no lock held: the owner's
// stop does not wait for a vendor call that takes its time, and a step it leaves behind writes
// into the worker's block alone. What a failing step did is kept, as a whole step's is.
static BOOL OnDevice(GSensorWorker* worker, void (GSensorDevice::*step)(), BOOL apartFromReadings)
{
    if (!LoadConnection(worker, apartFromReadings))
        return FALSE;
    try {
        (worker->m_connection.*step)();
    } catch (GSensorException*) {
        StoreConnection(worker);
        throw;
    }
    return StoreConnection(worker);
}

// Each opens or closes the connection, in its order; FALSE when the owner went before the end.
static BOOL OpenConnection(GSensorWorker* worker)
{
    return OnDevice(worker, &GSensorDevice::ConnectService, FALSE) &&
           OnDevice(worker, &GSensorDevice::OpenTiltSensor, FALSE) &&
           OnDevice(worker, &GSensorDevice::OpenNavigation, FALSE);
}

static BOOL CloseConnection(GSensorWorker* worker)
{
    return OnDevice(worker, &GSensorDevice::DisconnectService, FALSE) &&
           OnDevice(worker, &GSensorDevice::CloseNavigation, FALSE) &&
           OnDevice(worker, &GSensorDevice::CloseTiltSensor, TRUE);
}

// Read with a full barrier: Stop sets the flag before it looks for the window, the worker sets
// the window before it reads the flag.
static BOOL Closing(GSensorWorker* worker)
{
    return InterlockedExchangeAdd(&worker->m_bClosing, 0) != 0;
}

// The loop ends by its own test, never by a retrieval failing: once the filter window is gone
// desktop Windows fails the retrieval, while the handset's documentation promises nothing. The
// window goes by the default handling of WM_CLOSE (Stop's request, or another program's) while
// the loop dispatches it, so the test sees it gone; a close sent from another thread is posted
// again by the window procedure to that end. Stop's flag ends the loop without working through
// the messages still queued. The filter is read again for every retrieval.
static void PumpMessages(GSensorWorker* worker, HWND window)
{
    MSG msg;
    while (!Closing(worker) && IsWindow(window)) {
        BOOL got = GetMessageW(&msg, g_hSensorWnd, 0, 0);
        if (got == 0 || got == -1)
            break;
        DispatchMessageW(&msg);
    }
}

// Everything the worker does; its result is the thread's. Of the device it touches only the
// connection, copied in and out around each step under the block's lock, and nothing once the
// owner has gone.
static DWORD RunWorker(GSensorWorker* worker)
{
    SetLastError(0);
    BOOL opened = TRUE;
    try {
        if (worker == NULL)
            throw new GSensorException(0xFFFFFFFF, L"no GSensor object found!");
        if (RegisterSensorWindowClass(WINDOW_CLASS) == 0)
            throw LastErrorException(L"register class error for G-Sensor window!");
        g_hSensorWnd = CreateWindowExW(0, WINDOW_CLASS, L"", WS_POPUP | WS_DISABLED, CW_USEDEFAULT,
                                       CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, NULL, NULL,
                                       g_hInstance, NULL);
        if (g_hSensorWnd == NULL)
            throw LastErrorException(L"can't create G-Sensor window!");
        if (!worker->m_bEmulation)
            opened = OpenConnection(worker);
    } catch (GSensorException* e) {
        if (g_hSensorWnd != NULL)
            DestroyWindow(g_hSensorWnd);
        Report(worker, e);
        delete e;
        return 0;
    }

    // A worker whose owner went while it opened has nothing to serve.
    HWND window = g_hSensorWnd;
    if (opened)
        PumpMessages(worker, window);
    // Nothing is delivered to the worker once its loop has ended.
    if (IsWindow(window))
        DestroyWindow(window);

    if (worker->m_bEmulation)
        return 1;
    try {
        // Once the owner has gone nothing more of the connection is closed: what is still open
        // stays so, as after a failed opening.
        if (!opened || !CloseConnection(worker))
            return 0;
    } catch (GSensorException* e) {
        Report(worker, e);
        delete e;
        return 0;
    }
    return 1;
}

DWORD WINAPI SensorThreadProc(LPVOID param)
{
    GSensorWorker* worker = static_cast<GSensorWorker*>(param);
    DWORD result = RunWorker(worker);
    if (worker != NULL) {
        // The owner may let go of the block as soon as this is signalled.
        SetEvent(worker->m_hStopped);
        ReleaseWorker(worker);
    }
    return result;
}

} // namespace GSensor
