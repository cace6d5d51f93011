// Library side of the shared state, linked into HTCSensorSDK.dll and HTCAPI.dll.
#include "library_shared.h"

namespace handset {
namespace {

Shared* volatile g_view = nullptr;
HANDLE volatile g_mapping = nullptr;

}  // namespace

Shared* LibraryShared() {
    if (Shared* view = g_view) return IsReady(view) ? view : nullptr;
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kMappingName);
    if (!mapping) return nullptr;
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Shared));
    if (!view) {
        CloseHandle(mapping);
        return nullptr;
    }
    if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_view), view,
                                          nullptr) != nullptr) {
        // Another thread got there first; keep its view.
        UnmapViewOfFile(view);
        CloseHandle(mapping);
    } else {
        g_mapping = mapping;  // held so the mapping's name survives the service
    }
    Shared* s = g_view;
    return IsReady(s) ? s : nullptr;
}

void RecordLibraryLoad(const char* module) {
    DWORD saved = GetLastError();
    if (Shared* s = LibraryShared()) AppendCall(s, module, "Load", nullptr, 0, 1, 0);
    SetLastError(saved);
}

void CatchUpWithService() {
    DWORD saved = GetLastError();
    HANDLE ev = OpenEventW(SYNCHRONIZE, FALSE, kServiceEventName);
    if (ev) {
        // Opened and closed per call: a cached handle would keep the event alive after the
        // service quits and make the viewer's connection probe succeed against nobody.
        for (int waited = 0; waited < 1000 && WaitForSingleObject(ev, 0) == WAIT_OBJECT_0;
             ++waited) {
            Sleep(1);
        }
        CloseHandle(ev);
    }
    SetLastError(saved);
}

void FinishCall(Shared* s, const char* module, const char* func,
                std::initializer_list<uint64_t> args, int64_t result, DWORD lastError) {
    if (s) AppendCall(s, module, func, args.begin(), static_cast<int>(args.size()), result, lastError);
    SetLastError(lastError);
}

bool ArmedFault(const Shared* s, FaultId id, LONG* result, DWORD* error) {
    const FaultSlot& f = s->faults[id];
    if (!f.active) return false;
    MemoryBarrier();
    *result = f.result;
    *error = f.error;
    return true;
}

}  // namespace handset
