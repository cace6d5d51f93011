// HTCSensorSDK.dll: the handset's tilt library, handing out what gsensor-service.exe publishes.
#include "library_shared.h"

using namespace handset;

namespace {
constexpr char kModule[] = "HTCSensorSDK.dll";
}

extern "C" {

// The load is recorded once per process and its outcome is ignored: with no mapping to open
// nothing is logged, and the library still loads.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        RecordLibraryLoad(kModule);
    }
    return TRUE;
}

// Each successful open returns the same kTiltHandle and raises a count held in the shared state,
// so after two opens one close leaves the count at 1 and the handle still valid.
DWORD WINAPI HTCSensorOpen(DWORD sensor) {
    CatchUpWithService();
    Shared* s = LibraryShared();
    DWORD handle = 0;
    DWORD error = ERROR_SUCCESS;
    // Receives the fault's result field, which an open drops: an armed fault leaves handle at 0
    // and supplies just the error, even when the sensor argument is wrong too.
    LONG ignored = 0;
    if (!s) {
        error = ERROR_SERVICE_NOT_ACTIVE;
    } else if (ArmedFault(s, FaultSensorOpen, &ignored, &error)) {
    } else if (sensor != kTiltSensor) {
        error = ERROR_INVALID_PARAMETER;
    } else {
        InterlockedIncrement(&s->sensorOpen);
        handle = kTiltHandle;
    }
    FinishCall(s, kModule, "HTCSensorOpen", {sensor}, handle, error);
    return handle;
}

// Fills 20 bytes at record and returns 1; on failure it returns 0 and leaves the buffer untouched.
int WINAPI HTCSensorGetDataOutput(DWORD handle, void* record) {
    CatchUpWithService();
    Shared* s = LibraryShared();
    int result = 0;
    DWORD error = ERROR_SUCCESS;
    if (!s) {
        error = ERROR_SERVICE_NOT_ACTIVE;
    } else if (handle != kTiltHandle || s->sensorOpen <= 0) {
        error = ERROR_INVALID_HANDLE;
    } else if (!record) {
        error = ERROR_INVALID_PARAMETER;
    } else {
        // Callers hand us any byte buffer; no alignment is promised.
        HandsetTiltRecord r = ReadReading(s);
        CopyMemory(record, &r, sizeof r);
        result = 1;
    }
    FinishCall(s, kModule, "HTCSensorGetDataOutput",
               {handle, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record))}, result, error);
    return result;
}

// Closing while the count is 0 fails with ERROR_INVALID_HANDLE and leaves the count as it was.
DWORD WINAPI HTCSensorClose(DWORD handle) {
    CatchUpWithService();
    Shared* s = LibraryShared();
    DWORD result = 0;
    DWORD error = ERROR_SUCCESS;
    if (!s) {
        error = ERROR_SERVICE_NOT_ACTIVE;
    } else if (handle != kTiltHandle || s->sensorOpen <= 0) {
        error = ERROR_INVALID_HANDLE;
    } else {
        InterlockedDecrement(&s->sensorOpen);
        result = 1;
    }
    FinishCall(s, kModule, "HTCSensorClose", {handle}, result, error);
    return result;
}

}  // extern "C"
