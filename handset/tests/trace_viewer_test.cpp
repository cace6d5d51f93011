// A phone's recording played through the simulated handset into the real viewer: its rows show
// the recorded poses as they come and hold the last sample.
#include "handset_test.h"

#include <cstdio>
#include <string>

namespace {

// Face up, then portrait, then landscape, as a phone app records them (force felt, m/s^2, 50 Hz).
std::string Recording()
{
    std::string text = "t,x,y,z\n";
    struct Rest {
        double seconds, x, y, z;
    };
    const Rest rests[] = { { 0.6, 0, 0, 9.80665 }, { 1.2, 0, 9.80665, 0 }, { 1.2, 9.80665, 0, 0 } };
    int i = 0;
    for (const Rest& r : rests) {
        for (int k = 0; k < static_cast<int>(r.seconds * 50); ++k, ++i) {
            char line[96];
            std::snprintf(line, sizeof line, "%.2f,%.5f,%.5f,%.5f\n", i * 0.02, r.x, r.y, r.z);
            text += line;
        }
    }
    return text;
}

} // namespace

TEST_F(HandsetTest, ARecordingPlaysThroughTheViewersRows)
{
    std::wstring path = TempPath(L"viewer-trace.csv");
    std::string text = Recording();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);

    vt::Viewer viewer;
    ASSERT_TRUE(viewer.Start(vt::FullStage()));
    ASSERT_NE(nullptr, viewer.WaitDialog(kStartWait));
    ExpectRows(viewer, { L"0", L"0", L"0", L"0", L"-1000" });  // face up, as the service starts

    Command("trace \"" + vt::Narrow(path) + "\"");
    std::wstring seen;
    EXPECT_TRUE(viewer.WaitText(IDC_ORIENTATION, L"Portrait", 5000, &seen)) << vt::Narrow(seen);
    EXPECT_TRUE(viewer.WaitText(IDC_ORIENTATION, L"Landscape", 5000, &seen)) << vt::Narrow(seen);
    // Landscape: the left edge down, gravity along -x; the last sample stays.
    ExpectRows(viewer, { L"-90", L"0", L"-1000", L"0", L"0" });
    EXPECT_TRUE(service.WaitForStdout("state demo=off trace=none", 5000));
    EXPECT_TRUE(vt::FindBoxes(viewer.process.pid).empty());

    viewer.Close();
    DWORD code = 1;
    EXPECT_TRUE(viewer.WaitExit(kExitWait, &code));
    EXPECT_EQ(0u, code);
    DeleteFileW(path.c_str());
}
