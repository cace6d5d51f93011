// A running simulated handset for a test: the service started, its shared state held open so its
// call record outlives it, and the record read back per process.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver.h"
#include "handset_client.h"
#include "resource.h"

const DWORD kBoxWait = 15000;
const DWORD kExitWait = 15000;
const int kValueRows[] = { IDC_ANGLE_X, IDC_ANGLE_Y, IDC_TILT_X, IDC_TILT_Y, IDC_TILT_Z };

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

    // Entry-point calls and library loads made by process pid, oldest first.
    static std::vector<HandsetCall> CallsOf(DWORD pid)
    {
        std::vector<HandsetCall> calls;
        for (const HandsetCall& call : HandsetReadCalls()) {
            if (call.pid == pid || call.func == "ServiceEventSet")
                calls.push_back(call);
        }
        return calls;
    }

    static bool Loaded(DWORD pid, const std::string& module)
    {
        for (const HandsetCall& call : HandsetReadCalls()) {
            if (call.pid == pid && call.func == "Load" && call.module == module)
                return true;
        }
        return false;
    }

    // Waits until the five value rows show these texts.
    static void ExpectRows(vt::Viewer& viewer, const std::vector<std::wstring>& texts)
    {
        for (size_t i = 0; i < 5; ++i) {
            std::wstring seen;
            EXPECT_TRUE(viewer.WaitText(kValueRows[i], texts[i], 5000, &seen))
                << "row " << kValueRows[i] << " shows " << vt::Narrow(seen) << ", not "
                << vt::Narrow(texts[i]);
        }
    }

    HandsetService service;
};
