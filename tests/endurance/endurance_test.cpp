// The real viewer over time and against bad input: twenty start/close cycles with events flowing,
// the service stopped and started again under a running viewer, and the service fed malformed
// command lines and scenario files.
#include "endurance_support.h"

#include <atomic>
#include <fstream>
#include <thread>

namespace {

// Events for a feeder to send over and over; each row gets two different texts in turn.
const char* const kFeed[] = {
    "gesture cw", "touch left", "orient portrait", "gesture ccw 3", "touch right", "orient landscape",
    "touch wheel", "orient face-down", "touch centre",
};

// Sends kFeed through the service from a thread of its own until stopped: events keep arriving
// while the viewer starts, runs and closes.
class Feeder {
public:
    explicit Feeder(HandsetService& service)
        : m_thread([this, &service] {
              for (size_t i = 0; !m_stop; ++i) {
                  if (service.Command(kFeed[i % (sizeof(kFeed) / sizeof(kFeed[0]))]) != HandsetAck::Ok)
                      ++m_refused;
                  ++m_sent;
                  Sleep(2);
              }
          })
    {
    }
    ~Feeder() { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int Sent() const { return m_sent; }
    int Refused() const { return m_refused; }

private:
    std::atomic<bool> m_stop{ false };
    std::atomic<int> m_sent{ 0 };
    std::atomic<int> m_refused{ 0 };
    std::thread m_thread;
};

const std::vector<std::string> kClosing = { "ServiceEventSet", "HTCNavClose(5)", "HTCNavClose(4)",
                                            "HTCSensorClose(" + std::to_string(0x47530001) + ")" };

// The last calls are the closing sequence, and nothing of it ran twice.
void ExpectClosingSequence(DWORD pid)
{
    std::vector<std::string> calls = CallNames(pid);
    ASSERT_GE(calls.size(), kClosing.size()) << Join(calls);
    std::vector<std::string> tail(calls.end() - static_cast<ptrdiff_t>(kClosing.size()), calls.end());
    EXPECT_EQ(kClosing, tail) << Join(calls);
    for (const std::string& name : kClosing) {
        size_t wanted = name == "ServiceEventSet" ? 2 : 1;   // the opening sets the event too
        EXPECT_EQ(wanted, static_cast<size_t>(std::count(calls.begin(), calls.end(), name)))
            << name << " in " << Join(calls);
    }
}

} // namespace

TEST_F(ViewerEndurance, TwentyStartCloseCyclesWithEventsFlowingEachEndCleanly)
{
    Command("tilt 31 -32 33");
    Command("angle 34 -35");
    std::wstring stage = vt::FullStage();
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(testing::Message() << "cycle " << cycle);
        std::set<std::wstring> before = OtherProcesses();
        HandsetClearCalls();
        vt::Viewer viewer;
        {
            Feeder feeder(service);
            ASSERT_TRUE(viewer.Start(stage));
            BoxWatch boxes(viewer.process.pid);
            ASSERT_TRUE(boxes.Until([&] { return viewer.WaitDialog(0) != nullptr; }, kStartWait));
            ASSERT_TRUE(boxes.Until([&] { return viewer.Text(IDC_ANGLE_X) == L"34"; }, kStartWait))
                << "no live reading; AngleX shows " << vt::Narrow(viewer.Text(IDC_ANGLE_X));
            // Every event row shows the feed's events while it runs.
            for (int row : { IDC_ORIENTATION, IDC_GESTURE, IDC_TOUCH }) {
                ASSERT_TRUE(boxes.Until([&] { return !viewer.Text(row).empty(); }, kStartWait))
                    << "row " << row << " showed no event";
            }
            // The user closes it while the feed goes on.
            viewer.Close();
            DWORD code = 1;
            ASSERT_TRUE(boxes.Until([&] { return viewer.WaitExit(0, &code); }, kExitWait))
                << "the viewer did not end";
            EXPECT_EQ(0u, code);
            feeder.Stop();
            EXPECT_EQ(0, feeder.Refused());
            EXPECT_GT(feeder.Sent(), 0);
        }
        ExpectClosingSequence(viewer.process.pid);
        EXPECT_EQ(before, OtherProcesses()) << "a process was left running or started";
    }
}

// The service goes away under a running viewer; with restart it comes back before the user
// closes the viewer.
class ServiceRestart : public ViewerEndurance, public testing::WithParamInterface<bool> {
};

TEST_P(ServiceRestart, ViewerKeepsRunningAndClosesAsTheServiceAllows)
{
    const bool restart = GetParam();
    Command("tilt 41 -42 43");
    Command("angle 44 -45");
    vt::Viewer viewer;
    ASSERT_TRUE(viewer.Start(vt::FullStage()));
    ASSERT_NE(nullptr, viewer.WaitDialog(kStartWait));
    BoxWatch boxes(viewer.process.pid);
    ASSERT_TRUE(boxes.Until([&] { return viewer.Text(IDC_ANGLE_X) == L"44"; }, kStartWait));

    ASSERT_TRUE(service.Quit());
    ASSERT_TRUE(HandsetWaitUntil([] { return !HandsetServiceRunning(); }, kExitWait));
    // The viewer keeps polling the libraries, which hand out the last reading they have.
    for (int poll = 0; poll < 3; ++poll) {
        ASSERT_TRUE(boxes.Until([&] { return viewer.Text(IDC_ANGLE_X) == L"44"; }, kStartWait));
        ASSERT_TRUE(viewer.process.Running());
    }

    HandsetService again;
    if (restart) {
        ASSERT_TRUE(again.Start());
        // The new service joins the state the libraries hold: readings, the orientation value
        // and the wheel's window all reach the viewer again.
        ASSERT_EQ(HandsetAck::Ok, again.Command("tilt 51 -52 53"));
        ASSERT_EQ(HandsetAck::Ok, again.Command("angle 54 -55"));
        ExpectRows(viewer, { L"54", L"-55", L"51", L"-52", L"53" });
        struct Event {
            const char* command;
            int row;
            const wchar_t* text;
        } events[] = {
            { "orient upside-down", IDC_ORIENTATION, L"UpsideDown" },
            { "gesture ccw", IDC_GESTURE, L"CounterClockwise" },
            { "touch centre", IDC_TOUCH, L"WheelCenter" },
        };
        for (const Event& event : events) {
            ASSERT_EQ(HandsetAck::Ok, again.Command(event.command));
            std::wstring seen;
            EXPECT_TRUE(viewer.WaitText(event.row, event.text, 5000, &seen))
                << event.command << ": the row shows " << vt::Narrow(seen);
        }
        EXPECT_TRUE(boxes.Clean());
    }

    viewer.Close();
    DWORD code = 1;
    if (restart) {
        ASSERT_TRUE(boxes.Until([&] { return viewer.WaitExit(0, &code); }, kExitWait));
        ExpectClosingSequence(viewer.process.pid);
    } else {
        std::optional<vt::Box> box = vt::WaitBox(viewer.process.pid, L"G-Sensor exception!", kBoxWait);
        ASSERT_TRUE(box.has_value()) << "no box for the failed disconnect";
        EXPECT_NE(std::wstring::npos, box->text.find(L"can't uninitialize G Sensor!")) << vt::Narrow(box->text);
        EXPECT_TRUE(viewer.process.Running()) << "ended before the box was answered";
        EXPECT_TRUE(vt::AnswerBox(*box));
        ASSERT_TRUE(viewer.WaitExit(kExitWait, &code));
    }
    EXPECT_EQ(0u, code);
}

INSTANTIATE_TEST_SUITE_P(, ServiceRestart, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "StartedAgain" : "StaysStopped";
                         });

// The service's errors come on a stream of their own, read by a thread of its own: under load
// they can come seconds after the answer on the other stream that the test has already seen.
const DWORD kStderrWait = 20000;

// Lines the service cannot take, each answered with an error that names its line; the good line
// after each still takes effect.
TEST_F(ViewerEndurance, ServiceNamesEachMalformedLineAndGoesOn)
{
    const char* const bad[] = {
        "tlit 1 2 3",
        "tilt 1 2",
        "tilt 1 2 3 4",
        "tilt x 2 3",
        "tilt 40000 0 0",
        "tilt 0x 0 0",
        "angle 1",
        "angle 1 2147483648",
        "orient 6",
        "orient sideways",
        "raw orient",
        "raw tilt 5",
        "gesture up",
        "gesture cw 0",
        "gesture cw 256",
        "touch nowhere",
        "wait -1",
        "wait 86400001",
        "fault nonsense",
        "fault nav-open 1",
        "demo maybe",
        "event-lag 60001",
        "sync",
        "quit now",
        "\x01\x02\x7f",
        "tilt 1 2 3\tjunk",
        "ANGLE 1 2",
    };
    std::string longLine(5000, 'x');
    std::vector<std::string> lines(std::begin(bad), std::end(bad));
    lines.push_back("tilt " + longLine);
    int number = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].substr(0, 40));
        ++number;
        EXPECT_EQ(HandsetAck::Error, service.Command(lines[i]));
        EXPECT_TRUE(service.WaitForStderr("line " + std::to_string(number) + ": ", kStderrWait))
            << "no error naming line " << number;
        // The next good line still does its work.
        int x = static_cast<int>(i) + 1;
        ++number;
        ASSERT_EQ(HandsetAck::Ok, service.Command("tilt " + std::to_string(x) + " " + std::to_string(-x) + " 7"));
        HandsetReading reading;
        ASSERT_TRUE(HandsetReadReading(&reading));
        EXPECT_EQ(x, reading.tiltX);
        EXPECT_EQ(-x, reading.tiltY);
    }
    // A blank line and a comment count as lines but get no answer.
    Command("");
    Command("# a comment");
    number += 2;
    EXPECT_EQ(HandsetAck::Error, service.Command("tilt"));
    EXPECT_TRUE(service.WaitForStderr("line " + std::to_string(number + 1) + ": tilt", kStderrWait));
}

TEST_F(ViewerEndurance, ScenarioFileWithBadLinesRunsItsGoodOnes)
{
    ASSERT_TRUE(service.Quit());
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring path = std::wstring(temp) + L"endurance-scenario.txt";
    {
        std::ofstream script(path.c_str(), std::ios::binary);
        script << "tilt 61 62 63\n"       // 1
                  "tlit 1 2 3\n"          // 2: unknown
                  "\n"                    // 3
                  "angle 64\r\n"          // 4: too few
                  "# orient portrait\n"   // 5
                  "angle 65 66\n"         // 6
                  "orient 9\n"            // 7: out of range
                  "gesture cw\n"          // 8: nobody to deliver to, still fine
                  "orient portrait\n"     // 9
                  "sync done\n";          // 10
    }
    HandsetService scripted;
    ASSERT_TRUE(scripted.Start({ L"--script", path }));
    ASSERT_TRUE(scripted.WaitForStdout("sync done", 10000));
    std::string name = vt::Narrow(path);
    for (int line : { 2, 4, 7 }) {
        EXPECT_TRUE(scripted.WaitForStdout("error " + name + ":" + std::to_string(line), 1000)) << line;
        EXPECT_TRUE(scripted.WaitForStderr(name + ": line " + std::to_string(line) + ": ", kStderrWait)) << line;
    }
    for (int line : { 1, 6, 8, 9, 10 })
        EXPECT_TRUE(scripted.WaitForStdout("ok " + name + ":" + std::to_string(line), 1000)) << line;
    HandsetReading reading;
    ASSERT_TRUE(HandsetReadReading(&reading));
    EXPECT_EQ(61, reading.tiltX);
    EXPECT_EQ(65, reading.angleX);
    EXPECT_EQ(66, reading.angleY);
    EXPECT_EQ(2u, reading.orientation);
    // After the script the service still takes commands from its input.
    ASSERT_EQ(HandsetAck::Error, scripted.Command("tilt 1"));
    ASSERT_EQ(HandsetAck::Ok, scripted.Command("tilt 71 72 73"));
    ASSERT_TRUE(HandsetReadReading(&reading));
    EXPECT_EQ(71, reading.tiltX);
    EXPECT_TRUE(scripted.Quit());
    DeleteFileW(path.c_str());
}
