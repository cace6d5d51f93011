// HTCAPI.dll: the handset's navigation-wheel library; it registers the viewer's window and modes
// in the shared state, from which gsensor-service.exe posts wheel turns and touches.
#include "library_shared.h"

using namespace handset;

namespace {

constexpr char kModule[] = "HTCAPI.dll";

uint64_t WindowValue(HWND window) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window));
}

void CloseSession(Shared* s) {
    InterlockedExchange(&s->navModes, 0);
    InterlockedExchange(&s->navOpen, 0);
    InterlockedExchange64(&s->navWindow, 0);
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        RecordLibraryLoad(kModule);
    }
    return TRUE;
}

int WINAPI HTCNavOpen(HWND window, DWORD mode) {
    CatchUpWithService();
    Shared* s = LibraryShared();
    LONG result = 0;
    DWORD error = ERROR_SUCCESS;
    if (!s) {
        error = ERROR_SERVICE_NOT_ACTIVE;
    } else if (ArmedFault(s, FaultNavOpen, &result, &error)) {
    } else if (!window) {
        error = ERROR_INVALID_WINDOW_HANDLE;
    } else if (mode != kNavOpenMode) {
        error = ERROR_INVALID_PARAMETER;
    } else {
        InterlockedExchange(&s->navModes, 0);
        InterlockedExchange64(&s->navWindow, static_cast<LONG64>(WindowValue(window)));
        InterlockedExchange(&s->navOwnerPid, static_cast<LONG>(GetCurrentProcessId()));
        InterlockedExchange(&s->navOpen, 1);
        result = 1;
    }
    FinishCall(s, kModule, "HTCNavOpen", {WindowValue(window), mode}, result, error);
    return result;
}

int WINAPI HTCNavSetMode(HWND window, DWORD mode) {
    CatchUpWithService();
    Shared* s = LibraryShared();
    LONG result = 0;
    LONG ignored = 0;
    DWORD error = ERROR_SUCCESS;
    if (!s) {
        error = ERROR_SERVICE_NOT_ACTIVE;
    } else if ((mode == kModeGesture && ArmedFault(s, FaultSetMode4, &ignored, &error)) ||
               (mode == kModeTouch && ArmedFault(s, FaultSetMode5, &ignored, &error))) {
    } else if (mode != kModeGesture && mode != kModeTouch) {
        error = ERROR_INVALID_PARAMETER;
    } else if (!s->navOpen) {
        error = ERROR_INVALID_HANDLE;
    } else if (static_cast<uint64_t>(s->navWindow) != WindowValue(window)) {
        // A mode for a window the wheel is not open on would never be delivered anywhere.
        error = ERROR_INVALID_WINDOW_HANDLE;
    } else {
        InterlockedOr(&s->navModes, 1L << mode);
        result = 1;
    }
    FinishCall(s, kModule, "HTCNavSetMode", {WindowValue(window), mode}, result, error);
    return result;
}

int WINAPI HTCNavClose(DWORD mode) {
    CatchUpWithService();
    Shared* s = LibraryShared();
    LONG result = 0;
    LONG ignored = 0;
    DWORD error = ERROR_SUCCESS;
    if (!s) {
        error = ERROR_SERVICE_NOT_ACTIVE;
    } else if ((mode == kModeGesture && ArmedFault(s, FaultCloseMode4, &ignored, &error)) ||
               (mode == kModeTouch && ArmedFault(s, FaultCloseMode5, &ignored, &error))) {
    } else if (mode == kModeGesture || mode == kModeTouch) {
        // Closing a mode that is not set is harmless, as it is on the handset; the session ends
        // with its last mode.
        LONG before = InterlockedAnd(&s->navModes, ~(1L << mode));
        if ((before & ~(1L << mode)) == 0) CloseSession(s);
        result = 1;
    } else if (mode == kNavOpenMode) {
        CloseSession(s);
        result = 1;
    } else {
        error = ERROR_INVALID_PARAMETER;
    }
    FinishCall(s, kModule, "HTCNavClose", {mode}, result, error);
    return result;
}

}  // extern "C"
