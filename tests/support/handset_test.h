// A running simulated handset for a test of the real viewer: the service started, its shared
// state held open so that its call record outlives it, and the record read back by process.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver.h"
#include "handset_client.h"
#include "resource.h"

const DWORD kStartWait = 15000;
const DWORD kBoxWait = 15000;
const DWORD kExitWait = 15000;

class HandsetTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.Start());
        ASSERT_TRUE(HandsetOpen());
        HandsetClearCalls();
    }

    void Command(const std::string& line)
    {
        ASSERT_EQ(HandsetAck::Ok, service.Command(line)) << line;
    }

    static bool Loaded(DWORD pid, const std::string& module)
    {
        for (const HandsetCall& call : HandsetReadCalls()) {
            if (call.pid == pid && call.func == "Load" && call.module == module)
                return true;
        }
        return false;
    }

    // Waits until the five value rows (AngleX, AngleY, TiltX, TiltY, TiltZ) show these texts.
    static void ExpectRows(vt::Viewer& viewer, const std::vector<std::wstring>& texts)
    {
        const int rows[] = { IDC_ANGLE_X, IDC_ANGLE_Y, IDC_TILT_X, IDC_TILT_Y, IDC_TILT_Z };
        for (size_t i = 0; i < 5; ++i) {
            std::wstring seen;
            EXPECT_TRUE(viewer.WaitText(rows[i], texts[i], 5000, &seen))
                << "row " << rows[i] << " shows " << vt::Narrow(seen) << ", not " << vt::Narrow(texts[i]);
        }
    }

    // A file in the prefix's temp folder for the service to read. It is removed after the service
    // has ended (the service holds what it reads open until then).
    std::wstring TempPath(const std::wstring& name)
    {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        tempFiles.paths.push_back(std::wstring(dir) + name);
        return tempFiles.paths.back();
    }

    struct TempFiles {
        ~TempFiles()
        {
            for (const std::wstring& path : paths)
                DeleteFileW(path.c_str());
        }
        std::vector<std::wstring> paths;
    } tempFiles;   // before the service: it goes after the service has ended
    HandsetService service;
};

// What process pid did to the vendor components since the last clear, with the service's notices
// of the connection's event, oldest first and without the poll's reads: "Load HTCAPI.dll",
// "HTCSensorOpen(1)", "HTCNavSetMode(4)", "HTCNavClose(5)", "HTCSensorClose(HANDLE)", ...
inline std::vector<std::string> CallNames(DWORD pid)
{
    std::vector<std::string> names;
    for (const HandsetCall& call : HandsetReadCalls()) {
        if (call.func == "HTCSensorGetDataOutput" || (call.pid != pid && call.func != "ServiceEventSet"))
            continue;
        std::string name = call.func;
        if (call.func == "HTCNavClose" || call.func == "HTCNavSetMode" || call.func == "HTCSensorClose" ||
            call.func == "HTCSensorOpen")
            name += "(" + std::to_string(call.args.empty() ? 0 : call.args.back()) + ")";
        if (call.func == "Load")
            name += " " + call.module;
        names.push_back(name);
    }
    return names;
}

inline std::string Join(const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& name : names)
        out += name + "; ";
    return out;
}
