// State shared by the simulated handset's service, its two vendor libraries and test clients,
// through one named, pagefile-backed file mapping.
#pragma once

#include <windows.h>

#include <cstdint>

#include "sensor_record.h"

namespace handset {

// Created by gsensor-service.exe; every holder keeps a handle open as well as its view, so the
// name (and with it the call record) lives on after the service quits and a restarted service
// joins the same state.
constexpr wchar_t kMappingName[] = L"VantrelixHandset";
// The viewer's connection probe; exists exactly while the service runs.
constexpr wchar_t kServiceEventName[] = L"HTC_GSENSOR_SERVICESTART";
// HKEY_LOCAL_MACHINE key and value the service writes the orientation code to.
constexpr wchar_t kOrientationKey[] = L"Software\\HTC\\HTCSensor\\GSensor";
constexpr wchar_t kOrientationValue[] = L"EventChanged";

constexpr uint32_t kMagic = 0x48534E56;  // "VNSH"
constexpr uint32_t kLayoutVersion = 1;

// HTCSensorOpen hands this out: easy to spot in a debugger or the call record.
constexpr DWORD kTiltHandle = 0x47530001;
constexpr DWORD kTiltSensor = 1;

constexpr UINT kMsgWheel = 0x4C8;  // WM_USER + 200
constexpr UINT kMsgTouch = 0x4D1;  // WM_USER + 209
constexpr uint32_t kWheelClockwise = 0x8;         // bits 8-11 of the wheel wParam
constexpr uint32_t kWheelCounterClockwise = 0x9;
constexpr uint32_t kAreaLeft = 0x52;              // bits 8-15 of the touch wParam
constexpr uint32_t kAreaRight = 0x58;
constexpr uint32_t kAreaWheel = 0x44;
constexpr uint32_t kAreaCentre = 0x11;
constexpr uint32_t kTouchPressed = 0x01;          // bits 0-7 of a normal touch

constexpr DWORD kNavOpenMode = 1;
constexpr DWORD kModeGesture = 4;
constexpr DWORD kModeTouch = 5;

// Application-defined (bit 29) so it can never be mistaken for a real Win32 error; "FA17" = fail.
constexpr DWORD kDefaultFaultError = 0x2000FA17;

enum FaultId : int {
    FaultSensorOpen,
    FaultNavOpen,
    FaultSetMode4,
    FaultSetMode5,
    FaultCloseMode4,
    FaultCloseMode5,
    FaultCount
};

struct FaultSlot {
    volatile LONG active;  // written last when arming, first when clearing
    LONG result;           // only nav-open uses it; the others always fail with 0
    DWORD error;
    DWORD reserved;
};

constexpr int kCallCapacity = 4096;
constexpr int kCallArgs = 4;
constexpr int kModuleChars = 24;
constexpr int kFuncChars = 32;

struct CallSlot {
    volatile LONG seq;  // 0 while being written, then the entry's sequence number
    DWORD pid;
    DWORD lastError;
    DWORD argCount;
    char module[kModuleChars];
    char func[kFuncChars];
    uint64_t args[kCallArgs];
    int64_t result;
};

struct Shared {
    volatile LONG magic;  // set last by the service once the rest is initialised
    uint32_t version;
    uint32_t size;
    volatile LONG serviceRunning;
    volatile LONG servicePid;

    // Current reading, single writer (the service), seqlock: odd while being written.
    volatile LONG readingSeq;
    HandsetTiltRecord reading;
    volatile LONG orientation;  // last value written to EventChanged

    // Navigation bookkeeping, written by HTCAPI.dll in the viewer, read by the service.
    volatile LONG64 navWindow;
    volatile LONG navOpen;
    volatile LONG navModes;  // bit N set while mode N is set
    volatile LONG navOwnerPid;

    volatile LONG sensorOpen;

    FaultSlot faults[FaultCount];

    volatile LONG callNext;   // last sequence number handed out
    volatile LONG callFirst;  // entries below this were cleared
    CallSlot calls[kCallCapacity];
};

inline bool IsReady(const Shared* s) {
    return s && s->magic == static_cast<LONG>(kMagic) && s->version == kLayoutVersion &&
           s->size == sizeof(Shared);
}

// Appends one entry; safe from any process holding a view, and from DllMain (no allocation, no
// locks beyond an interlocked increment).
inline void AppendCall(Shared* s, const char* module, const char* func, const uint64_t* args,
                       int argCount, int64_t result, DWORD lastError) {
    LONG seq = InterlockedIncrement(&s->callNext);
    CallSlot& e = s->calls[static_cast<uint32_t>(seq - 1) % kCallCapacity];
    InterlockedExchange(&e.seq, 0);
    e.pid = GetCurrentProcessId();
    e.lastError = lastError;
    if (argCount > kCallArgs) argCount = kCallArgs;
    e.argCount = static_cast<DWORD>(argCount);
    lstrcpynA(e.module, module, kModuleChars);
    lstrcpynA(e.func, func, kFuncChars);
    for (int i = 0; i < kCallArgs; ++i) e.args[i] = i < argCount ? args[i] : 0;
    e.result = result;
    InterlockedExchange(&e.seq, seq);
}

inline void WriteReading(Shared* s, const HandsetTiltRecord& r) {
    InterlockedIncrement(&s->readingSeq);
    MemoryBarrier();
    CopyMemory(&s->reading, &r, sizeof r);
    MemoryBarrier();
    InterlockedIncrement(&s->readingSeq);
}

inline HandsetTiltRecord ReadReading(const Shared* s) {
    HandsetTiltRecord r{};
    for (int attempt = 0; attempt < 10000; ++attempt) {
        LONG before = s->readingSeq;
        MemoryBarrier();
        CopyMemory(&r, &s->reading, sizeof r);
        MemoryBarrier();
        if ((before & 1) == 0 && before == s->readingSeq) break;
        YieldProcessor();
    }
    return r;
}

}  // namespace handset
