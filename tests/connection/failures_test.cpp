// Every way the viewer's worker can fail to connect, one row each: the box it shows, which vendor
// libraries it loaded, and what the value rows show afterwards.
#include "handset_test.h"

namespace {

// Failures up to and including the opening of the tilt sensor leave the value rows at zero. Later
// ones concern only the navigation library, so the sensor is already open and its readings keep
// arriving.
enum Shows { Zeros, Live };

struct Failure {
    const char* name;
    // Leaving a library out makes it missing, and a variants path supplies a copy that lacks the
    // entry point named in its folder.
    std::vector<std::wstring> stage;        // files beside the viewer
    std::vector<std::string> commands;      // given to the service before the viewer starts
    bool serviceGone;                       // the service quits before the viewer starts
    const wchar_t* text;                    // the box's text
    // True once the load itself succeeds, even if a lookup in the library then fails, as in
    // SensorOpenMissing.
    bool loadsSensorLibrary;
    bool loadsNavigationLibrary;
    Shows shows;
};

const wchar_t kExe[] = L"vantrelix.exe";
const wchar_t kSdk[] = L"HTCSensorSDK.dll";
const wchar_t kApi[] = L"HTCAPI.dll";

// The simulated libraries set this last error when a fault makes them fail.
#define FAULT_ERROR L"0x2000FA17"

// Rows follow the order of the opening, so the load flags turn true further down and the value
// rows go from Zeros to Live. A fault given its own code must show it in the box: 0x1234 becomes
// 0x00001234. NavOpenReturnsTwo shows that a nonzero result other than 1 also counts as failure.
const Failure kFailures[] = {
    { "ServiceAbsent", { kExe, kSdk, kApi }, {}, true,
      L"Errorcode: 0xFFFFFFFF\r\ncan't initialize G Sensor!", false, false, Zeros },
    { "SensorLibraryMissing", { kExe, kApi }, {}, false,
      L"Errorcode: 0x0000007E\r\nUnable to load HTCSensorSDK.dll !", false, false, Zeros },
    { "SensorOpenMissing", { kExe, L"variants\\no-HTCSensorOpen\\HTCSensorSDK.dll", kApi }, {}, false,
      L"Errorcode: 0x0000007F\r\nSensorOpen: unable to find entry point!", true, false, Zeros },
    { "SensorCloseMissing", { kExe, L"variants\\no-HTCSensorClose\\HTCSensorSDK.dll", kApi }, {}, false,
      L"Errorcode: 0x0000007F\r\nSensorClose: unable to find entry point!", true, false, Zeros },
    { "GetDataOutputMissing", { kExe, L"variants\\no-HTCSensorGetDataOutput\\HTCSensorSDK.dll", kApi }, {}, false,
      L"Errorcode: 0x0000007F\r\nGetDataOutput: unable to find entry point!", true, false, Zeros },
    { "SensorOpenFails", { kExe, kSdk, kApi }, { "fault sensor-open" }, false,
      L"Errorcode: " FAULT_ERROR L"\r\nSensorOpen: unable to open tilt sensor!", true, false, Zeros },
    { "NavigationLibraryMissing", { kExe, kSdk }, {}, false,
      L"Errorcode: 0x0000007E\r\nUnable to load HTCAPI.dll !", true, false, Live },
    { "NavOpenMissing", { kExe, kSdk, L"variants\\no-HTCNavOpen\\HTCAPI.dll" }, {}, false,
      L"Errorcode: 0x0000007F\r\nNavOpen: unable to find entry point!", true, true, Live },
    { "NavSetModeMissing", { kExe, kSdk, L"variants\\no-HTCNavSetMode\\HTCAPI.dll" }, {}, false,
      L"Errorcode: 0x0000007F\r\nNavSetMode: unable to find entry point!", true, true, Live },
    { "NavCloseMissing", { kExe, kSdk, L"variants\\no-HTCNavClose\\HTCAPI.dll" }, {}, false,
      L"Errorcode: 0x0000007F\r\nNavClose: unable to find entry point!", true, true, Live },
    { "NavOpenReturnsZero", { kExe, kSdk, kApi }, { "fault nav-open 0 0x1234" }, false,
      L"Errorcode: 0x00001234\r\nNavOpen: unable to open gesture sensor!", true, true, Live },
    { "NavOpenReturnsTwo", { kExe, kSdk, kApi }, { "fault nav-open 2" }, false,
      L"Errorcode: " FAULT_ERROR L"\r\nNavOpen: unable to open gesture sensor!", true, true, Live },
    { "GestureModeNotSet", { kExe, kSdk, kApi }, { "fault set-mode-4 0x57" }, false,
      L"Errorcode: 0x00000057\r\nSetMode: unable to set mode: gesture!", true, true, Live },
    { "TouchModeNotSet", { kExe, kSdk, kApi }, { "fault set-mode-5" }, false,
      L"Errorcode: " FAULT_ERROR L"\r\nSetMode: unable to set mode: touch!", true, true, Live },
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const Failure& row, std::ostream* os)
{
    *os << row.name;
}

class ConnectionFailure : public HandsetTest, public testing::WithParamInterface<Failure> {};

} // namespace

TEST_P(ConnectionFailure, ShowsItsBoxAndCarriesOn)
{
    const Failure& row = GetParam();
    // Five different values with mixed signs expose a swapped row or a lost sign. They are set
    // even for rows that expect zeros, so a zero there means the reading never reached the viewer.
    Command("tilt 11 -22 33");
    Command("angle -44 55");
    for (const std::string& command : row.commands)
        Command(command);
    // Quitting comes last because the commands above need a running service to acknowledge them.
    if (row.serviceGone) {
        ASSERT_TRUE(service.Quit());
    }

    vt::Viewer viewer;
    ASSERT_TRUE(viewer.Start(vt::MakeStage(row.stage)));
    std::optional<vt::Box> box = vt::WaitBox(viewer.process.pid, L"G-Sensor exception!", kBoxWait);
    ASSERT_TRUE(box.has_value()) << "no error box";
    EXPECT_EQ(row.text, box->text);
    EXPECT_TRUE(vt::AnswerBox(*box));
    // The viewer must still bring up its dialog after the box is answered.
    ASSERT_NE(nullptr, viewer.WaitDialog());

    if (row.shows == Live) {
        // Angles come before tilts here, following kValueRows, although the tilt command was sent
        // first.
        ExpectRows(viewer, { L"-44", L"55", L"11", L"-22", L"33" });
    } else {
        ExpectRows(viewer, { L"0", L"0", L"0", L"0", L"0" });
    }
    // Looks for a recorded load in the call history, not at the modules present now.
    EXPECT_EQ(row.loadsSensorLibrary, Loaded(viewer.process.pid, "HTCSensorSDK.dll"));
    EXPECT_EQ(row.loadsNavigationLibrary, Loaded(viewer.process.pid, "HTCAPI.dll"));
    // A failed opening never reaches the closing sequence, which would call HTCNavClose.
    EXPECT_TRUE(vt::FindBoxes(viewer.process.pid).empty()) << "a second box";

    viewer.Close();
    // Starts at 1 so that a code never filled in cannot pass as a clean exit.
    DWORD code = 1;
    EXPECT_TRUE(viewer.WaitExit(kExitWait, &code));
    EXPECT_EQ(0u, code);
    // The record outlives the viewer, so it can be read after the exit. Comparing the first 11
    // characters, the length of HTCNavClose, catches a close of any mode, such as HTCNavClose(5).
    for (const std::string& call : CallNames(viewer.process.pid)) {
        EXPECT_NE("HTCNavClose", call.substr(0, 11)) << "the closing sequence ran after a failed opening";
    }
}

// The row's name becomes the test's suffix, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(EveryStep, ConnectionFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<Failure>& info) { return info.param.name; });
