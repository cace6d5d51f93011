// What both vendor libraries need from the shared state: a lazily opened view held for the life
// of the process, the call record and a catch-up with the service before each entry point.
#pragma once

#include <windows.h>

#include <cstdint>
#include <initializer_list>

#include "handset_shared.h"

namespace handset {

// The view, opened on first use and never released; null while no service has created it.
Shared* LibraryShared();

// Only what DllMain may do: open the mapping and append the load entry.
void RecordLibraryLoad(const char* module);

// The viewer sets the service event and then calls us straight away; waiting here until the
// service has noticed (and reset) it keeps the record in the order the viewer acted.
void CatchUpWithService();

// Sets the last error, records the call and sets the last error again (recording must not be
// what the caller sees in GetLastError).
void FinishCall(Shared* s, const char* module, const char* func,
                std::initializer_list<uint64_t> args, int64_t result, DWORD lastError);

// The fault the service armed for this entry point, if any.
bool ArmedFault(const Shared* s, FaultId id, LONG* result, DWORD* error);

}  // namespace handset
