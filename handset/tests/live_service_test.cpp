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
    static std::string Words(double t, Vec3 g) {
        char text[160];
        std::snprintf(text, sizeof text, " %.17g %.17g %.17g %.17g", t, g.x * 1000, g.y * 1000, g.z * 1000);
        return text;
    }
    void Sample(double t, Vec3 g) { Send("sample" + Words(t, g)); }
    // Samples at t, t + step, ... of g on one line, as a feed sends an answer's.
    static std::string Line(double t, double step, int count, Vec3 g) {
        std::string line = "sample";
        for (int i = 0; i < count; ++i) line += Words(t + i * step, g);
        return line;
    }
    size_t Answers() {
        size_t n = 0;
        for (const std::string& l : service_->StdoutLines()) n += l.compare(0, 3, "ok ") == 0 || l.compare(0, 6, "error ") == 0;
        return n;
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

TEST_F(LiveTest, ALineOfSamplesAppliesEachInOrderWithOneAnswer) {
    // The same phone-time story as one sample a line: the tracker sees every sample of a line,
    // each at its own T, so 0.2 s of them keep the code and a second of them takes it.
    size_t before = Answers();
    Send("sample 100 20 -990 50" + Words(100.005, {0.5, -0.5, 0}) + Words(100.01, {0, -1, 0.25}));
    EXPECT_EQ(Answers(), before + 1) << "one answer for the line";
    HandsetReading r = Reading();
    EXPECT_EQ(r.tiltX, 0) << "the readings are the line's last sample";
    EXPECT_EQ(r.tiltY, -1000);
    EXPECT_EQ(r.tiltZ, 250);
    EXPECT_EQ(r.orientation, kFaceUp);
    Send(Line(100.02, 0.01, 19, {0, -1, 0}));
    EXPECT_EQ(Reading().orientation, kFaceUp) << "within the low-pass and the dwell";
    Send(Line(100.21, 0.01, 80, {0, -1, 0}));
    EXPECT_EQ(Reading().orientation, kPortrait) << "the tracker took each sample's time";

    // A bad sample anywhere in a line refuses the whole line: none of its samples is applied.
    struct Case {
        std::string line;
        const char* message;
    };
    const Case cases[] = {
        {"sample 101.5 -1000 0 0" + Words(101.4, {-1, 0, 0}), "sample 2 of 2: time 101.400000 s goes back (sample 1 was at 101.500000 s)"},
        {"sample 101.5 -1000 0 0 101.6 -1000 0 x", "sample 2 of 2: 'x' is not a value in milli-g"},
        {"sample 100.5 -1000 0 0" + Words(101.5, {-1, 0, 0}),
         "sample 1 of 2: time 100.500000 s goes back (the last sample was at 101.000000 s)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(service_->Command(c.line), HandsetAck::Error) << c.line;
        EXPECT_TRUE(service_->WaitForStderr(c.message, 5000)) << c.message;
        r = Reading();
        EXPECT_EQ(r.tiltX, 0) << c.line;
        EXPECT_EQ(r.tiltY, -1000) << c.line;
        EXPECT_EQ(r.orientation, kPortrait) << c.line;
    }
    // The stream goes on from its last applied sample, as after a bad single one.
    Send(Line(101.01, 0.01, 3, {-1, 0, 0}));
    EXPECT_EQ(Reading().tiltX, -1000);
}

TEST_F(LiveTest, SamplesKeepTheirPlaceAmongCommandsAndAreAnsweredInOrder) {
    // A stream written at once, a sync among it: every line answered, in the order written.
    Sample(0, {0, 0, -1});
    size_t before = service_->StdoutLines().size();
    int first = 0;
    for (const std::string& l : service_->StdoutLines()) {
        if (l.compare(0, 3, "ok ") == 0) first = std::stoi(l.substr(3));
    }
    std::string burst;
    for (int i = 1; i <= 200; ++i) {
        burst += "sample" + Words(i * 0.01, {i / 1000.0, 0, -1}) + "\n";
        if (i == 100) burst += "sync half\n";
    }
    ASSERT_TRUE(service_->WriteRaw(burst));
    ASSERT_TRUE(service_->WaitForStdout("ok " + std::to_string(first + 201), 10000));
    std::vector<std::string> lines = service_->StdoutLines();
    std::vector<std::string> expected;
    for (int n = first + 1; n <= first + 201; ++n) {
        if (n == first + 101) expected.push_back("sync half");
        expected.push_back("ok " + std::to_string(n));
    }
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), expected);
    EXPECT_EQ(Reading().tiltX, 200) << "the last sample written is the last applied";

    // A sample behind a command still running waits for it: it is not applied before the wait
    // has ended, nor answered before it.
    ASSERT_TRUE(service_->WriteRaw("wait 400\nsample" + Words(3, {0.5, 0, -1}) + "\n"));
    Sleep(200);
    EXPECT_EQ(Reading().tiltX, 200) << "applied while the wait before it ran";
    ASSERT_TRUE(service_->WaitForStdout("ok " + std::to_string(first + 203), 10000));
    lines = service_->StdoutLines();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"ok " + std::to_string(first + 202), "ok " + std::to_string(first + 203)}));
    EXPECT_EQ(Reading().tiltX, 500);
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
    EXPECT_EQ(p.command.samples, (std::vector<double>{1.5, -0.25, 1000, 16}));
    p = ParseCommand("sample 1 2 3 4 1 5 6 7\t2.5 -8 9 0x1p4");
    ASSERT_EQ(p.kind, Parsed::Ok) << p.error;
    EXPECT_EQ(p.command.samples, (std::vector<double>{1, 2, 3, 4, 1, 5, 6, 7, 2.5, -8, 9, 16}))
        << "several in order, the same time again allowed";
    EXPECT_EQ(ParseCommand("sample end").command.verb, Verb::SampleEnd);
    struct Case {
        const char* line;
        const char* message;
    };
    const Case cases[] = {
        {"sample 1 2 3", "usage: sample T X Y Z"},
        {"sample 1 2 3 4 5", "usage: sample T X Y Z [T X Y Z ...]"},
        {"sample 1 2 3 4 5 6 7", "usage: sample T X Y Z [T X Y Z ...]"},
        {"sample 1 2 3 4 end", "usage: sample T X Y Z"},
        {"sample 0 0 0 0 -1 0 0 0", "sample 2 of 2: '-1' is not a time in seconds"},
        {"sample 0 0 0 0 1 0 0 0 2 2e6 0 0", "sample 3 of 3: '2e6' is not a value in milli-g"},
        {"sample 0 0 0 0 2 0 0 0 1.5 0 0 0", "sample 3 of 3: time 1.500000 s goes back (sample 2 was at 2.000000 s)"},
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
