// What the endurance tests share: a running simulated handset, a watch for message boxes that
// must not appear, the prefix's other processes, and the viewer's process figures.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "handset_test.h"

// The simulated handset's fixture, under the name these tests report.
class ViewerEndurance : public HandsetTest {
};

// Polls conditions for a process that must show no message box meanwhile.
class BoxWatch {
public:
    explicit BoxWatch(DWORD pid) : m_pid(pid) {}

    // True once condition() holds within ms; false, with a failure naming the box, as soon as a
    // box of the process is on screen.
    bool Until(const std::function<bool()>& condition, DWORD ms)
    {
        bool held = false;
        vt::WaitFor([&] {
            if (!Clean())
                return true;
            held = condition();
            return held;
        }, ms);
        return held && m_box.empty();
    }

    bool Clean()
    {
        if (!m_box.empty())
            return false;
        for (const vt::Box& box : vt::FindBoxes(m_pid)) {
            m_box = vt::Narrow(box.caption + L": " + box.text);
            ADD_FAILURE() << "a box was shown: " << m_box;
            return false;
        }
        return true;
    }

private:
    DWORD m_pid;
    std::string m_box;
};

// The processes of the prefix other than this test and wine's own session services (which wine
// may start on a program's first window), as "name pid".
inline std::set<std::wstring> OtherProcesses()
{
    static const wchar_t* const wineSession[] = {
        L"explorer.exe", L"services.exe", L"winedevice.exe", L"plugplay.exe", L"svchost.exe", L"rpcss.exe",
    };
    std::set<std::wstring> names;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return names;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        bool session = std::any_of(std::begin(wineSession), std::end(wineSession),
                                   [&](const wchar_t* name) { return lstrcmpiW(name, entry.szExeFile) == 0; });
        if (entry.th32ProcessID != GetCurrentProcessId() && !session)
            names.insert(std::wstring(entry.szExeFile) + L" " + std::to_wstring(entry.th32ProcessID));
    }
    CloseHandle(snapshot);
    return names;
}

// Open handles of a process. GetProcessHandleCount answers 0 for every process under wine 8, so
// the system's process list, which carries the real count, is asked then.
inline DWORD HandleCount(DWORD pid)
{
    DWORD count = 0;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process != nullptr) {
        if (!GetProcessHandleCount(process, &count))
            count = 0;
        CloseHandle(process);
    }
    if (count != 0)
        return count;
    std::vector<BYTE> buffer(1 << 20);
    ULONG size = 0;
    if (NtQuerySystemInformation(SystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                                 &size) != 0)
        return 0;
    for (BYTE* p = buffer.data();;) {
        SYSTEM_PROCESS_INFORMATION* entry = reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(p);
        if (reinterpret_cast<DWORD_PTR>(entry->UniqueProcessId) == pid)
            return entry->HandleCount;
        if (entry->NextEntryOffset == 0)
            return 0;
        p += entry->NextEntryOffset;
    }
}

inline SIZE_T WorkingSet(HANDLE process)
{
    PROCESS_MEMORY_COUNTERS counters;
    ZeroMemory(&counters, sizeof(counters));
    counters.cb = sizeof(counters);
    return GetProcessMemoryInfo(process, &counters, sizeof(counters)) ? counters.WorkingSetSize : 0;
}
