// The sensor device: one object through which a program reaches the handset's G-sensor service,
// tilt sensor and navigation wheel. A worker thread owns the connection and a hidden window whose
// messages become calls of the installed handler functions.
#pragma once
#include <windows.h>
#include <aygshell.h>
#include <regext.h>

#include <stddef.h>

namespace GSensor {

// Messages to the hidden window: the watched registry value changed (wParam the new value,
// lParam 1), the wheel was turned, the wheel or a pane was touched.
const UINT WM_ORIENTATION_NOTIFY = WM_USER + 1;     // 0x401
const UINT WM_NAV_GESTURE = WM_USER + 200;          // 0x4C8
const UINT WM_NAV_TOUCH = WM_USER + 209;            // 0x4D1

// One tilt reading as the tilt-sensor library fills it. The library's record has AngleY before
// AngleX and two reserved gaps.
struct SensorData {
    SHORT TiltX;
    SHORT TiltY;
    SHORT TiltZ;
    BYTE Reserved0[2];
    LONG AngleY;
    LONG AngleX;
    BYTE Reserved1[4];
};
// C_ASSERT, from the platform's winnt.h, is the compile-time check both the handset's compiler
// and this host's know.
C_ASSERT(sizeof(SensorData) == 20);
C_ASSERT(offsetof(SensorData, TiltX) == 0);
C_ASSERT(offsetof(SensorData, TiltY) == 2);
C_ASSERT(offsetof(SensorData, TiltZ) == 4);
C_ASSERT(offsetof(SensorData, AngleY) == 8);
C_ASSERT(offsetof(SensorData, AngleX) == 12);

// The vendor libraries' entry points, looked up by name at run time.
typedef DWORD (WINAPI* PFN_HTCSensorOpen)(DWORD sensor);
typedef DWORD (WINAPI* PFN_HTCSensorClose)(DWORD handle);
typedef int (WINAPI* PFN_HTCSensorGetDataOutput)(DWORD handle, SensorData* data);
typedef int (WINAPI* PFN_HTCNavOpen)(HWND window, DWORD mode);
typedef int (WINAPI* PFN_HTCNavSetMode)(HWND window, DWORD mode);
typedef int (WINAPI* PFN_HTCNavClose)(DWORD mode);

// The one error of the sensor layer: allocated with new, thrown and caught as a pointer, deleted
// by whoever catches it.
class GSensorException {
public:
    GSensorException(DWORD code, LPCWSTR message) : m_code(code), m_message(message) {}

    DWORD m_code;         // last error, a registry-notification result, or 0xFFFFFFFF
    LPCWSTR m_message;
};

// An event handler; its result is ignored.
typedef int (*SensorHandler)();

const int ORIENTATION_HANDLERS = 7;   // codes 0-5, then every other code
const int GESTURE_HANDLERS = 2;       // clockwise, counter-clockwise
const int TOUCH_HANDLERS = 5;         // bits 0-7 zero, then areas 0x52, 0x58, 0x44, 0x11

// How long Stop waits for its workers to close the connection, unless an error box of one of
// them is still waiting for the user.
const DWORD STOP_TIMEOUT_MS = 5000;

struct GSensorWorker;

class GSensorDevice {
public:
    GSensorDevice();
    virtual ~GSensorDevice();

    // Starts the worker thread; 1 when it was created. emulation 1 skips the vendor connection.
    int Start(HINSTANCE instance, int emulation);
    // Waits up to seconds for the connection to become ready; returns the ready flag.
    BYTE WaitReady(int seconds);
    // One tilt reading into data, and the library's result; 0 when there is no open sensor.
    int GetData(SensorData* data);

    // The slots are shared by every device in the process.
    int SetOrientationHandler(int index, SensorHandler handler);
    int SetGestureHandler(int index, SensorHandler handler);
    int SetTouchHandler(int index, SensorHandler handler);

    // Ends this device's workers: each is asked to close, which it does at its next message,
    // destroying its hidden window on its own thread and closing the connection, and then
    // waited for, and for any error box of theirs to be answered. A worker that does not end in
    // time is left behind: every handler slot is emptied, it finishes at most the one step of
    // the connection it is in, and then ends without another closing call or box. A step under
    // way is not waited for, so the stop takes its timeout at most, whatever the vendor's code
    // does, unless a box of its workers waits for the user; messages sent to this thread are
    // served meanwhile. The destructor does the same.
    void Stop();

    // The connection with the vendor components, run by the worker thread; each throws a
    // GSensorException on failure.
    void ConnectService();
    void DisconnectService();
    void OpenTiltSensor();
    void OpenNavigation();
    void CloseNavigation();
    // The last step of the closing: the tilt sensor's close, never while GetData reads it (the
    // worker, whose steps run on a copy of the device, first waits out a reading of the device).
    void CloseTiltSensor();

    HREGNOTIFY m_hNotify;
    DWORD m_hSensor;
    volatile BYTE m_bReady;
    BYTE m_bEmulation;
    PFN_HTCSensorOpen m_pfnHTCSensorOpen;
    PFN_HTCSensorClose m_pfnHTCSensorClose;
    PFN_HTCSensorGetDataOutput m_pfnHTCSensorGetDataOutput;
    PFN_HTCNavOpen m_pfnHTCNavOpen;
    PFN_HTCNavSetMode m_pfnHTCNavSetMode;
    PFN_HTCNavClose m_pfnHTCNavClose;

    // Makes GetData and the tilt sensor's close exclusive.
    CRITICAL_SECTION m_dataLock;
    // The workers this device started and has not yet let go of, the latest first.
    GSensorWorker* m_pWorker;

private:
    GSensorDevice(const GSensorDevice&);
    GSensorDevice& operator=(const GSensorDevice&);
};

// What a worker thread shares with the device that started it. A worker that does not end in
// time is left behind and can outlive its device, so this lives on its own, goes with the last
// of the two to let go of it, and is all such a worker touches once its owner has gone.
struct GSensorWorker {
    // The device and the thread, while each holds on.
    LONG m_nUsers;
    // Signalled by the worker as its very last act.
    HANDLE m_hStopped;
    // Stop closes only a window that this thread owns.
    DWORD m_dwThreadId;
    // The thread still has its own end to go through after that act (every library's detach,
    // the window system's farewell to its queue), and the program must not end under it: Stop
    // waits for the thread too.
    HANDLE m_hThread;
    // Set by Stop; the worker's loop tests it after every message.
    LONG m_bClosing;
    // The device's mode as Start left it.
    BYTE m_bEmulation;
    // Held while the worker copies the device's connection into m_connection before a step and
    // back after it, and while the owner leaves; never across a call into the vendor's
    // libraries, the service or a box, so the owner's wait for it is short whatever they do.
    CRITICAL_SECTION m_lock;
    // Null once the owner has gone. Guarded by m_lock, as is the count below.
    GSensorDevice* m_pDevice;
    // What each step of the connection runs on: a step can take as long as the vendor's code
    // likes, and one still under way when its owner has gone writes here, never into a device
    // that is no longer there.
    GSensorDevice m_connection;
    // Error boxes of this worker on screen: Stop waits for the user's answer.
    LONG m_nReporting;
    // The device's earlier worker, when it was started more than once.
    GSensorWorker* m_pNext;
};

// Module state, one set per process.
extern HWND volatile g_hSensorWnd;
extern HINSTANCE g_hInstance;
extern SHACTIVATEINFO g_activateInfo;
extern volatile DWORD g_lastOrientation;
extern SensorHandler volatile g_orientationHandlers[ORIENTATION_HANDLERS];
extern SensorHandler volatile g_gestureHandlers[GESTURE_HANDLERS];
extern SensorHandler volatile g_touchHandlers[TOUCH_HANDLERS];

// The worker thread and its window.
DWORD WINAPI SensorThreadProc(LPVOID worker);
ATOM RegisterSensorWindowClass(LPCWSTR className);
LRESULT CALLBACK SensorWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void ReportException(GSensorException* e);
// Lets go of the worker's block; the last of the device and the thread to let go frees it.
void ReleaseWorker(GSensorWorker* worker);
// A new exception carrying the thread's last error, read after the exception is allocated.
GSensorException* LastErrorException(LPCWSTR message);

} // namespace GSensor
