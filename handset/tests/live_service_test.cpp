// A live feed's samples through the service: each applied as its command is answered, the
// orientation from the tracker in the phone's time, time that goes back refused, a stream ended
// by whatever else drives the handset, and its end resting in the last sample.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "handset_client.h"
#include "handset_shared.h"
#include "motion.h"

using namespace handset;

namespace {

class LiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<HandsetService>();
        ASSERT_TRUE(service_->Start()) << "gsensor-service did not print ready";
        ASSERT_TRUE(HandsetOpen());
    }
    void TearDown() override { service_.reset(); }

    void Send(const std::string& line) { ASSERT_EQ(service_->Command(line), HandsetAck::Ok) << line; }
    // One sample at t seconds of the gravity vector g (in g), as a feed sends it.
    void Sample(double t, Vec3 g) {
        char line[160];
        std::snprintf(line, sizeof line, "sample %.17g %.17g %.17g %.17g", t, g.x * 1000, g.y * 1000,
                      g.z * 1000);
        Send(line);
    }
    HandsetReading Reading() {
        HandsetReading r;
        EXPECT_TRUE(HandsetReadReading(&r));
        return r;
    }
    std::vector<std::string> States() {
        std::vector<std::string> out;
        for (const std::string& l : service_->StdoutLines()) {
            if (l.compare(0, 6, "state ") == 0) out.push_back(l);
        }
        return out;
    }

    std::unique_ptr<HandsetService> service_;
};

}  // namespace

TEST_F(LiveTest, EachSampleIsAppliedAtOnceAndTheOrientationFollowsInThePhonesTime) {
    // Readings are there when the command is answered: nothing waits for a schedule.
    const Vec3 first{0.02, -0.99, 0.05};
    Sample(100.0, first);
    HandsetReading r = Reading();
    EXPECT_EQ(r.tiltX, 20);
    EXPECT_EQ(r.tiltY, -990);
    EXPECT_EQ(r.tiltZ, 50);
    EXPECT_EQ(r.angleX, ReadingFromGravity(first).angleX) << "the angles from the vector, as for gravity";
    EXPECT_EQ(r.angleY, ReadingFromGravity(first).angleY);
    EXPECT_LT(r.angleY, -80);
    EXPECT_EQ(r.orientation, kFaceUp) << "one sample proves nothing: the tracker's dwell";

    // The phone's clock, not the wall's: 0.2 s of samples sent at once keep the code, the same
    // vector one phone-second on takes it, though both come within milliseconds.
    for (int i = 1; i <= 20; ++i) Sample(100.0 + i * 0.01, {0, -1, 0});
    EXPECT_EQ(Reading().orientation, kFaceUp) << "within the low-pass and the dwell";
    for (int i = 21; i <= 100; ++i) Sample(100.0 + i * 0.01, {0, -1, 0});
    EXPECT_EQ(Reading().orientation, kPortrait);

    // Time that goes back is refused and changes nothing; the same time again is fine.
    EXPECT_EQ(service_->Command("sample 100.5 -1000 0 0"), HandsetAck::Error);
    EXPECT_TRUE(service_->WaitForStderr("goes back (the last sample was at 101.000000 s)", 5000));
    EXPECT_EQ(Reading().tiltX, 0);
    Sample(101.0, {0, -1, 0});

    // Another way of driving the handset ends the stream: a new one may start its time anew.
    Send("pose landscape");
    Sample(0.0, {0, 0, -1});
    r = Reading();
    EXPECT_EQ(r.tiltZ, -1000);
    EXPECT_EQ(r.orientation, kLandscape) << "the new stream's tracker starts where the handset is";

    // Its end rests in the last sample: the code the tracker comes to, with no more samples.
    Send("sample end");
    EXPECT_EQ(Reading().orientation, kFaceUp);
    EXPECT_EQ(Reading().tiltZ, -1000);
}

TEST_F(LiveTest, ASamplePausesTheDemoAndStopsATrace) {
    Send("demo on");
    Sample(0, {1, 0, 0});
    EXPECT_TRUE(HandsetWaitUntil([&] { return States().size() >= 3; }, 5000));
    EXPECT_EQ(States(), (std::vector<std::string>{"state demo=off trace=none", "state demo=on trace=none",
                                                  "state demo=off trace=none"}));
    Sleep(120);  // longer than two demo ticks: a running demo would have moved the readings
    EXPECT_EQ(Reading().tiltX, 1000);

    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring path = std::wstring(dir) + L"live-test-trace.csv";
    std::string text = "t,x,y,z\n";
    for (int i = 0; i < 1000; ++i) text += std::to_string(i * 0.01) + ",0,9.80665,0\n";
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(h);
    char name[MAX_PATH * 2];
    WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, name, sizeof name, nullptr, nullptr);
    Send(std::string("trace \"") + name + "\"");
    EXPECT_TRUE(service_->WaitForStdout("state demo=off trace=playing", 5000));
    Sample(0.5, {0, 0, 1});
    EXPECT_TRUE(service_->WaitForStdout("state demo=off trace=none", 5000));
    Sleep(50);  // the trace's 100 Hz would have written again by now
    EXPECT_EQ(Reading().tiltZ, 1000) << "the feed has the handset, not the trace";
    service_.reset();
    DeleteFileW(path.c_str());
}

TEST(LiveParse, SamplesAndTheirErrors) {
    Parsed p = ParseCommand("sample 1.5 -0.25 1e3 0x10");
    ASSERT_EQ(p.kind, Parsed::Ok) << p.error;
    EXPECT_EQ(p.command.verb, Verb::Sample);
    EXPECT_DOUBLE_EQ(p.command.real[0], 1.5);
    EXPECT_DOUBLE_EQ(p.command.real[1], -0.25);
    EXPECT_DOUBLE_EQ(p.command.real[2], 1000);
    EXPECT_DOUBLE_EQ(p.command.real[3], 16);
    EXPECT_EQ(ParseCommand("sample end").command.verb, Verb::SampleEnd);
    struct Case {
        const char* line;
        const char* message;
    };
    const Case cases[] = {
        {"sample 1 2 3", "usage: sample T X Y Z"},
        {"sample end now", "usage: sample T X Y Z"},
        {"sample -1 0 0 0", "'-1' is not a time in seconds"},
        {"sample 0 nan 0 0", "'nan' is not a value in milli-g"},
        {"sample 0 0 inf 0", "'inf' is not a value in milli-g"},
        {"sample 0 0 0 2e6", "'2e6' is not a value in milli-g"},
        {"sample 0 0 0 1,5", "'1,5' is not a value in milli-g"},
    };
    for (const Case& c : cases) {
        Parsed bad = ParseCommand(c.line);
        ASSERT_EQ(bad.kind, Parsed::Bad) << c.line;
        EXPECT_NE(bad.error.find(c.message), std::string::npos) << c.line << " -> " << bad.error;
    }
}
