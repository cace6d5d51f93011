// The service playing recordings end to end: samples in order at their times, each format's
// readings, the options, errors while playing, the state line, shake, and bytes that are not text.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "handset_client.h"
#include "handset_shared.h"
#include "motion.h"
#include "narrow.h"
#include "trace_variants.h"

using namespace handset;

namespace {

// Converts between g and m/s^2. The files written out by hand below use the same 9.80665, so one g
// in a file reads as exactly 1000 on the handset.
constexpr double kG = 9.80665;

// A file of the test's own in the prefix's temp folder, removed with the object.
struct TempFile {
    // With no bytes nothing is created: the object then stands for a path that is missing on
    // purpose, or for a timing file that the service creates itself.
    explicit TempFile(const std::wstring& name, const std::string& bytes = {}) {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        path = std::wstring(dir) + name;
        if (!bytes.empty()) Write(bytes);
    }
    // The result is ignored, since the file may not exist or may still be held open by the
    // service. For that second case the tests also put the path in afterService_.
    ~TempFile() { DeleteFileW(path.c_str()); }
    void Write(const std::string& bytes) const {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD n = 0;
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
        CloseHandle(h);
    }
    std::string Read() const {
        // Sharing for writing is needed because timing files are read while the service still has
        // them open to write; without it the open would fail with a sharing violation.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        std::string text;
        char buffer[65536];
        DWORD n = 0;
        // A file that cannot be opened gives an empty string, which callers notice as a missing
        // list of samples.
        while (h != INVALID_HANDLE_VALUE && ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            text.append(buffer, n);
        }
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return text;
    }
    std::string Name() const { return Narrow(path); }
    std::string Quoted() const { return "\"" + Name() + "\""; }
    std::wstring path;
};

// One line of --trace-timing: the file line applied, when it was due and when it was applied
// (microseconds from the trace's start).
struct Applied {
    // due already has the speed worked in: with --from 0.5 --speed 4, the sample recorded at 1.5 s
    // is due at (1.5 - 0.5) / 4 s, which is 250000.
    long long line, due, applied;
};

// Parsing stops at the first entry that lacks one of its three numbers, so a line that is not
// fully written yet is left out. Entries of all traces played by one service come back in one
// list.
std::vector<Applied> ReadTiming(const TempFile& f) {
    std::vector<Applied> out;
    std::istringstream in(f.Read());
    Applied a;
    while (in >> a.line >> a.due >> a.applied) out.push_back(a);
    return out;
}

// A recording as phone apps write it: t,x,y,z, the force felt, in m/s^2.
struct Recording {
    std::string text = "t,x,y,z\n";
    std::vector<double> times;
    // The signs are flipped because a phone at rest records the force holding it up, which is
    // opposite to gravity: a gravity of -1 on z is written as 9.80665. The text keeps three
    // decimals of the time while times keeps the full value, so times should fall on whole
    // milliseconds if a test is to compare them with the due times.
    void Add(double t, Vec3 gravity) {
        char line[96];
        std::snprintf(line, sizeof line, "%.3f,%.5f,%.5f,%.5f\n", t, -gravity.x * kG, -gravity.y * kG,
                      -gravity.z * kG);
        text += line;
        times.push_back(t);
    }
    // Rests in a preset for seconds at rate Hz, with a little repeatable tremor.
    void Rest(uint32_t code, double seconds, double hz = 50) {
        // Starts one sample interval after the last sample, so that rests added one after another
        // make an even recording with no repeated time.
        double start = times.empty() ? 0 : times.back() + 1 / hz;
        Vec3 g = PresetGravity(code);
        // The first sample is at start and the last one interval short of the end: 0.8 s at 50 Hz
        // gives 40 samples, i = 0 to 39, and 1 s at 1 Hz gives a single one.
        for (int i = 0; i < static_cast<int>(seconds * hz); ++i) {
            // Depends on i alone, so a test can work out the exact value of a given sample again.
            // It stays within 0.02 g, or 20 in the readings.
            double w = 0.02 * std::sin(i * 1.7);
            Add(start + i / hz, {g.x + w, g.y - w, g.z + w});
        }
    }
};

// Records every orientation value the service writes, polling the shared state every
// millisecond on a thread of its own.
class OrientationWatch {
public:
    OrientationWatch() {
        // The first look is the constructor's, taken before the test goes on: the thread may
        // first run only once the handset has turned (a loaded machine starts it late, and a
        // recording's fast part turns it within milliseconds), and the value it had would be lost.
        Look();
        thread_ = std::thread([this] {
            while (!stop_) {
                Look();
                Sleep(1);
            }
        });
    }
    ~OrientationWatch() { Stop(); }
    std::vector<uint32_t> Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }

private:
    void Look() {
        HandsetReading r;
        if (!HandsetReadReading(&r)) return;
        std::lock_guard<std::mutex> lock(mu_);
        if (seen_.empty() || seen_.back() != r.orientation) seen_.push_back(r.orientation);
    }
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<uint32_t> seen_;
    std::thread thread_;
};

// Each test starts its own service, sends it commands and follows it through the state lines it
// prints. Those lines are counted from the start of the service: one when it is ready, then
// normally two for a trace, playing and none. Tests keep that running count and pass it to
// WaitForState.
class TraceTest : public ::testing::Test {
protected:
    // A failed ASSERT in here leaves only this function, so tests call it inside
    // ASSERT_NO_FATAL_FAILURE to stop as well. HandsetOpen comes after the service is ready, since
    // the readings come from the state it shares.
    void Start(const std::vector<std::wstring>& args = {}) {
        service_ = std::make_unique<HandsetService>();
        ASSERT_TRUE(service_->Start(args)) << "gsensor-service did not print ready";
        ASSERT_TRUE(HandsetOpen());
    }
    void TearDown() override {
        // The service must end before the loop below, or the files it holds open could not be
        // deleted.
        service_.reset();
        // The service holds its --trace-timing file open until it ends: it goes now.
        for (const std::wstring& path : afterService_) DeleteFileW(path.c_str());
    }
    // Paths of timing files. Their TempFile objects are locals of the test and are destroyed
    // before TearDown, while the service is still running, so their own delete can come too early.
    std::vector<std::wstring> afterService_;

    // Succeeds when the service answers Ok. For a trace this means that it was accepted; errors
    // found further into the file come later, on stderr.
    void Send(const std::string& line) { ASSERT_EQ(service_->Command(line), HandsetAck::Ok) << line; }

    std::vector<std::string> States() {
        std::vector<std::string> out;
        for (const std::string& l : service_->StdoutLines()) {
            // Leaves out the other output, such as "ready" and the "trace at=" reports, which
            // would upset the counts.
            if (l.compare(0, 6, "state ") == 0) out.push_back(l);
        }
        return out;
    }
    // Waits until the service has printed count state lines, the last one being state.
    bool WaitForState(const std::string& state, size_t count, DWORD timeoutMs = 20000) {
        // Looks at line number count and not at the newest one, so a short trace that has already
        // ended still satisfies a wait for its playing line. If that line holds another state, the
        // wait runs to its timeout and returns false.
        return HandsetWaitUntil(
            [&] {
                std::vector<std::string> s = States();
                return s.size() >= count && s[count - 1] == state;
            },
            timeoutMs);
    }
    HandsetReading Reading() {
        HandsetReading r;
        EXPECT_TRUE(HandsetReadReading(&r));
        return r;
    }

    std::unique_ptr<HandsetService> service_;
};

const char kPlaying[] = "state demo=off trace=playing";
const char kNone[] = "state demo=off trace=none";

}  // namespace

TEST_F(TraceTest, EverySampleIsAppliedInOrderNeverEarlyAndGapsAreHeld) {
    Recording rec;
    rec.Rest(kFaceUp, 0.6);
    rec.Rest(kPortrait, 0.8);
    rec.Rest(kLandscape, 0.8);
    // The sample added next comes 0.7 s after this one, against 0.02 s between the others. It has
    // the same pose, so the gap must add neither an entry to the timing nor an orientation to the
    // watch.
    double gapFrom = rec.times.back();
    rec.Add(gapFrom + 0.7, PresetGravity(kLandscape));  // 0.7 s without a sample, held
    rec.Rest(kFaceDown, 0.8);
    TempFile file(L"trace-order.csv", rec.text);
    TempFile timing(L"trace-order.timing");
    afterService_.push_back(timing.path);
    ASSERT_NO_FATAL_FAILURE(Start({L"--trace-timing", timing.path}));
    OrientationWatch watch;
    Send("trace " + file.Quoted());
    // Three lines: none at the start, playing, and none again at the end of the recording.
    ASSERT_TRUE(WaitForState(kNone, 3)) << "the trace did not come to its end";
    std::vector<uint32_t> orientations = watch.Stop();

    std::vector<Applied> applied = ReadTiming(timing);
    ASSERT_EQ(applied.size(), rec.times.size()) << "no sample skipped";
    for (size_t i = 0; i < applied.size(); ++i) {
        EXPECT_EQ(applied[i].line, static_cast<long long>(i) + 2) << "in file order";
        EXPECT_EQ(applied[i].due, std::llround(rec.times[i] * 1e6)) << "due at its recorded time";
        EXPECT_GE(applied[i].applied, applied[i].due) << "line " << applied[i].line << " applied early";
    }
    // An orientation other than kFaceUp before the trace would add an entry at the front, and a
    // flicker caused by the tremor or the gap would add one in the middle.
    EXPECT_EQ(orientations, (std::vector<uint32_t>{kFaceUp, kPortrait, kLandscape, kFaceDown}));
    HandsetReading r = Reading();
    Vec3 g = PresetGravity(kFaceDown);
    // The last Rest has 0.8 * 50 = 40 samples, so its last index is 39. The tremor there is about
    // -0.0064 g, which moves a reading by about -6.
    double w = 0.02 * std::sin(39 * 1.7);  // the last sample's tremor
    EXPECT_EQ(r.tiltX, std::lround((g.x + w) * 1000)) << "the last sample is held";
    EXPECT_EQ(r.tiltZ, std::lround((g.z + w) * 1000));
    EXPECT_EQ(States(), (std::vector<std::string>{kNone, kPlaying, kNone}));
}

TEST_F(TraceTest, EachFormatGivesTheReadingsOfItsLastSample) {
    // The tilts are in thousandths of g along gravity, so opposite in sign to the force in the
    // file unless --gravity is given. The angles are in degrees.
    struct Case {
        const char* what;
        std::string text;
        const char* options;
        int16_t tx, ty, tz;
        int32_t ax, ay;
        uint32_t orientation;
    };
    // Each text ends on a sample unlike its first, so the expected values show that playing
    // reached the end. In the mg case, x = -500 and z = 866 become 500 and -866, and 500 out of a
    // length of 1000 is an angle of 30. In the clamped case 40 g would be -40000 and stops at
    // -32768, -40 g stops at 32767, and 0.0015 g is -1.5, rounded away from zero to -2.
    const Case cases[] = {
        {"phyphox comma",
         "\"Time (s)\",\"Acceleration x (m/s^2)\",\"Acceleration y (m/s^2)\",\"Acceleration z (m/s^2)\"\n"
         "0.0E0,0,0,9.80665\n1.0E-2,0,9.80665,0\n",
         "", 0, -1000, 0, 0, -90, kPortrait},
        {"phyphox semicolon, decimal commas",
         "\"Time (s)\";\"X (m/s^2)\";\"Y (m/s^2)\";\"Z (m/s^2)\"\n0,00;0;0;9,80665\n0,01;9,80665;0;0\n",
         "", -1000, 0, 0, -90, 0, kLandscape},
        {"Sensor Logger", "time,seconds_elapsed,z,y,x\n1698765432100000000,0,9.80665,0,0\n"
                          "1698765432110000000,0.01,-9.80665,0,0\n",
         "", 0, 0, 1000, 0, 0, kFaceDown},
        {"plain CSV in mg, other columns", "seconds,note,x (mg),y (mg),z (mg)\n0,a,0,0,1000\n0.01,b,-500,0,866\n",
         "", 500, 0, -866, 30, 0, kFaceUp},
        {"no header, g, already gravity", "100.0 0 0 -1\n100.01 0 1 0\n", " --units g --gravity", 0, 1000, 0,
         0, 90, kUpsideDown},
        {"rounded and clamped to 16 bits", "t,x,y,z\n0,40,-40,0.0015\n", " --units g", -32768, 32767, -2, -45,
         45, kUpsideDown},
    };
    ASSERT_NO_FATAL_FAILURE(Start());
    // The line printed at the start. Each trace adds two, and the pose command adds none because
    // the state is already none.
    size_t states = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the handset in a known pose, so that readings left by the case before cannot pass
        // for this one's.
        Send("pose upside-down");
        TempFile file(L"trace-format.csv", c.text);
        Send("trace " + file.Quoted() + c.options);
        states += 2;
        ASSERT_TRUE(WaitForState(kNone, states));
        HandsetReading r = Reading();
        EXPECT_EQ(r.tiltX, c.tx);
        EXPECT_EQ(r.tiltY, c.ty);
        EXPECT_EQ(r.tiltZ, c.tz);
        EXPECT_EQ(r.angleX, c.ax);
        EXPECT_EQ(r.angleY, c.ay);
        EXPECT_EQ(r.orientation, c.orientation);
    }
}

TEST_F(TraceTest, FromToSpeedAndLoop) {
    Recording rec;
    for (int i = 0; i <= 100; ++i) rec.Add(i * 0.02, PresetGravity(kFaceUp));  // 0 .. 2 s
    TempFile file(L"trace-options.csv", rec.text);
    TempFile timing(L"trace-options.timing");
    afterService_.push_back(timing.path);
    ASSERT_NO_FATAL_FAILURE(Start({L"--trace-timing", timing.path}));

    Send("trace " + file.Quoted() + " --from 0.5 --to 1.5 --speed 4");
    ASSERT_TRUE(WaitForState(kNone, 3));
    std::vector<Applied> a = ReadTiming(timing);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.front().line, 2 + 25) << "starts at the sample at 0.5 s";
    EXPECT_EQ(a.front().due, 0);
    EXPECT_EQ(a.back().line, 2 + 75) << "ends at the last sample before 1.5 s";
    EXPECT_EQ(a.back().due, std::llround((1.5 - 0.5) / 4 * 1e6)) << "four times as fast";
    EXPECT_EQ(a.size(), 51u);

    // The timing file goes on growing from one trace to the next, so the entries of the first
    // trace are counted here and cut off before the loop is checked.
    size_t firstPass = a.size();
    Send("trace " + file.Quoted() + " --loop --speed 8");
    ASSERT_TRUE(WaitForState(kPlaying, 4));
    // The recording lasts 2 s and plays at speed 8, so this leaves time for more than two passes.
    Sleep(700);  // a pass takes 0.25 s
    EXPECT_EQ(States().size(), 4u) << "a looping trace plays on";
    Send("trace stop");
    ASSERT_TRUE(WaitForState(kNone, 5));
    a = ReadTiming(timing);
    a.erase(a.begin(), a.begin() + firstPass);
    int starts = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        starts += a[i].line == 2;
        if (i > 0) {
            // Due times run on through the passes and do not return to 0. The first sample of a
            // pass must also be due later than the last of the pass before, not at the same
            // moment.
            EXPECT_GT(a[i].due, a[i - 1].due) << "each pass follows the one before";
        }
    }
    EXPECT_GE(starts, 2) << "the loop started again";
}

TEST_F(TraceTest, BadFilesAreRefusedByLineAndErrorsWhilePlayingStopTheTrace) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Send("tilt 1 2 3");
    TempFile missing(L"trace-missing.csv");
    TempFile noTime(L"trace-no-time.csv", "a,x,y,z\n0,0,0,1\n");
    TempFile empty(L"trace-empty.csv", "t,x,y,z\n");
    struct Case {
        std::string line;
        std::string message;
    };
    const Case refused[] = {
        {"trace " + missing.Quoted(), "line 2: trace " + missing.Name() + ": no such file"},
        {"trace " + noTime.Quoted(), "line 3: trace " + noTime.Name() + ": line 1: no time column"},
        {"trace " + empty.Quoted(), "line 4: trace " + empty.Name() + ": line 2: no samples after the header"},
        {"trace " + noTime.Quoted() + " --units furlongs",
         "line 5: trace " + noTime.Quoted() + " --units furlongs: unknown unit 'furlongs'"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(service_->Command(c.line), HandsetAck::Error) << c.line;
        EXPECT_TRUE(service_->WaitForStderr("gsensor-service: " + c.message, 5000)) << c.message;
    }
    EXPECT_EQ(Reading().tiltX, 1) << "a refused trace changes nothing";

    std::string good = "t,x,y,z\n0,0,0,9.80665\n0.01,0,9.80665,0\n0.02,0,0,-9.80665\n";
    TempFile badValue(L"trace-bad-value.csv", good + "0.03,0,zero,0\n0.04,0,0,9.80665\n");
    TempFile backwards(L"trace-backwards.csv", good + "0.015,0,0,9.80665\n");
    TempFile beyond(L"trace-beyond.csv", good + "1e13,0,9.80665,0\n");
    const Case later[] = {
        // Due later than the clock counts: not applied at once, as a wrapped time would be.
        {"trace " + beyond.Quoted(), "gsensor-service: trace " + beyond.Name() +
                                         ": line 5: the sample at 1e+13 s is due beyond the player's clock"},
        {"trace " + badValue.Quoted(), "gsensor-service: trace " + badValue.Name() +
                                           ": line 5: 'zero' in column 'y' is not a number"},
        {"trace " + backwards.Quoted(), "gsensor-service: trace " + backwards.Name() +
                                            ": line 5: time goes backwards (0.015 s after 0.02 s)"},
    };
    size_t states = States().size();
    for (const Case& c : later) {
        Send(c.line);
        states += 2;
        ASSERT_TRUE(WaitForState(kNone, states)) << c.line;
        EXPECT_TRUE(service_->WaitForStderr(c.message, 5000)) << c.message;
        EXPECT_EQ(Reading().tiltZ, 1000) << "holds the last good sample";
    }
    Send("tilt 4 5 6");
    EXPECT_EQ(Reading().tiltY, 5) << "the service goes on";
}

TEST_F(TraceTest, StateLineFollowsDemoAndTraceWhateverChangesThem) {
    Recording rec;
    rec.Rest(kPortrait, 1.0);
    TempFile file(L"trace-state.csv", rec.text);
    ASSERT_NO_FATAL_FAILURE(Start({L"--demo"}));
    Send("pose portrait");
    Send("pose landscape");  // no change: no line
    Send("demo on");
    Send("trace " + file.Quoted() + " --loop");
    Send("demo on");  // takes over from the trace
    Send("trace " + file.Quoted() + " --loop");
    Send("gravity 0 0 -1000");  // so does an injected pose
    // Played without --loop, so this one ends by itself: its last sample, at 0.98 s, is due after
    // about 0.1 s.
    Send("trace " + file.Quoted() + " --speed 10");
    ASSERT_TRUE(WaitForState(kNone, 9));  // the end of the recording
    // In order: the start with --demo, pose portrait, demo on, the first trace, demo on, the
    // second trace, gravity, the third trace and its end. Starting a trace turns the demo off, and
    // turning the demo on ends the trace, so no line shows both.
    EXPECT_EQ(States(), (std::vector<std::string>{
                            "state demo=on trace=none", kNone, "state demo=on trace=none", kPlaying,
                            "state demo=on trace=none", kPlaying, kNone, kPlaying, kNone}));
    std::vector<std::string> out = service_->StdoutLines();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], "ready");
    EXPECT_EQ(out[1], "state demo=on trace=none") << "right after ready";
}

TEST_F(TraceTest, TraceOnTheCommandLine) {
    Recording rec;
    rec.Rest(kLandscape, 0.5);
    TempFile file(L"trace-option.csv", rec.text);
    ASSERT_NO_FATAL_FAILURE(Start({L"--trace", file.path, L"--speed", L"2"}));
    ASSERT_TRUE(HandsetWaitUntil([&] { return service_->StdoutLines().size() >= 2; }, 5000));
    std::vector<std::string> out = service_->StdoutLines();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1], kPlaying) << "playing by the first state line";
    ASSERT_TRUE(WaitForState(kNone, 2));
    EXPECT_EQ(Reading().orientation, static_cast<uint32_t>(kLandscape));

    struct Case {
        std::vector<std::wstring> args;
        const char* message;
    };
    TempFile missing(L"trace-option-missing.csv");
    const Case bad[] = {
        {{L"--trace", missing.path}, "--trace: trace "},
        {{L"--speed", L"2"}, "--speed goes with --trace FILE"},
        {{L"--trace", file.path, L"--speed", L"-1"}, "is not a factor"},
    };
    // The service of the first part ends before the loop starts its own, so no two run side by
    // side.
    service_.reset();
    for (const Case& c : bad) {
        HandsetService s;
        // Start has to fail because the service exits with code 2 before it prints ready. The
        // messages given in the cases are fragments of the lines on stderr.
        EXPECT_FALSE(s.Start(c.args, 10000));
        DWORD code = 0;
        ASSERT_TRUE(s.WaitForExit(10000, &code));
        EXPECT_EQ(code, 2u);
        EXPECT_TRUE(s.WaitForStderr(c.message, 2000)) << c.message;
    }
}

TEST_F(TraceTest, ShakeIsABurstOfStrongReadingsThenThePoseAgain) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Send("pose portrait");
    HandsetReading before = Reading();
    OrientationWatch watch;
    // Taken before the command is sent. The loop below samples for 1200 ms, twice the length of
    // the shake, so that it sees the burst and also its end. The unsigned difference stays right
    // if the tick count wraps.
    DWORD start = GetTickCount();
    Send("shake 600");
    int strongest = 0;
    HandsetWaitUntil(
        [&] {
            HandsetReading r = Reading();
            // The largest size on any axis, whatever its sign, since a shake may show on any of
            // them.
            strongest = std::max({strongest, std::abs(r.tiltX), std::abs(r.tiltY), std::abs(r.tiltZ)});
            return GetTickCount() - start > 1200;
        },
        5000);
    std::vector<uint32_t> orientations = watch.Stop();
    EXPECT_GT(strongest, 2000) << "a shake reads well over 1 g";
    HandsetReading after = Reading();
    EXPECT_EQ(after.tiltX, before.tiltX) << "back to the pose it had";
    EXPECT_EQ(after.tiltY, before.tiltY);
    EXPECT_EQ(after.tiltZ, before.tiltZ);
    EXPECT_EQ(after.angleY, before.angleY);
    // The watch began in portrait and must have seen no other value, although the readings
    // themselves went past 2000.
    EXPECT_EQ(orientations, std::vector<uint32_t>{kPortrait}) << "a shake turns nothing";
    EXPECT_EQ(States(), std::vector<std::string>{kNone}) << "a shake pauses nothing";
}

namespace {

// A recording that never ends, written into a named pipe by a thread of the test's own: a player
// still skipping to a --from it never reaches. The writer ends once the reader has gone (the pipe
// breaks) or the object is destroyed.
class EndlessPipe {
public:
    EndlessPipe() {
        // The process id keeps test programs running at the same time from meeting on one pipe
        // name.
        name = L"\\\\.\\pipe\\vantrelix-trace-test-" + std::to_wstring(GetCurrentProcessId());
        // One instance, so one reader at a time. With PIPE_WAIT the writer blocks when the buffer
        // is full, which holds it to the reader's pace.
        pipe_ = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                 65536, 65536, 0, nullptr);
        if (pipe_ == INVALID_HANDLE_VALUE) return;
        thread_ = std::thread([this] {
            // A reader may open the pipe between its creation and this call. That is reported as a
            // failure with ERROR_PIPE_CONNECTED but is a working connection.
            if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
            std::string text = "t,x,y,z\n";
            for (long long i = 0; !stop_; ++i) {
                char line[64];
                // The time is made from whole numbers, a hundredth of a second a sample, so it
                // does not drift however long it runs: i = 123 gives 1.23.
                std::snprintf(line, sizeof line, "%lld.%02lld,0,0,9.80665\n", i / 100, i % 100);
                text += line;
                // Lines are gathered into blocks of at least 4096 bytes, to save a write for each
                // sample.
                if (text.size() < 4096) continue;
                DWORD n = 0;
                if (!WriteFile(pipe_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr)) return;
                text.clear();
            }
        });
    }
    ~EndlessPipe() {
        // Set before the pipe is opened below, so that a writer released from its wait finds it
        // set and leaves its loop at once.
        stop_ = true;
        // A writer still waiting for its reader is let go by a reader of our own.
        HANDLE self = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // The reader just opened is closed only after the join, and the pipe itself last, so the
        // thread does not use a closed handle.
        if (thread_.joinable()) thread_.join();
        if (self != INVALID_HANDLE_VALUE) CloseHandle(self);
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    }
    bool Ok() const { return pipe_ != INVALID_HANDLE_VALUE; }
    std::string Quoted() const { return "\"" + Narrow(name) + "\""; }
    std::wstring name;

private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A recording on a named pipe whose writer sends its first bytes and then nothing, holding the
// pipe open: a line that never ends. Each object is a pipe of its own (one reader each).
class StalledPipe {
public:
    explicit StalledPipe(std::string bytes) {
        static std::atomic<int> count{0};
        name = L"\\\\.\\pipe\\vantrelix-trace-stalled-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(++count);
        pipe_ = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                                 65536, 0, nullptr);
        if (pipe_ == INVALID_HANDLE_VALUE) return;
        thread_ = std::thread([this, bytes] {
            if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
            DWORD n = 0;
            WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
        });
    }
    ~StalledPipe() {
        HANDLE self = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (thread_.joinable()) thread_.join();
        if (self != INVALID_HANDLE_VALUE) CloseHandle(self);
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    }
    bool Ok() const { return pipe_ != INVALID_HANDLE_VALUE; }
    std::string Quoted() const { return "\"" + Narrow(name) + "\""; }
    std::wstring name;

private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::thread thread_;
};

}  // namespace

// A stop is heard whatever the player is doing: waiting for a sample, behind its samples, or
// skipping to a --from. Each case
// waits for the stop's answer and the state it leaves, with the client's own deadline.
TEST_F(TraceTest, EveryStopEndsPlayingInEveryState) {
    Recording slow;
    slow.Rest(kPortrait, 1.0, 1);  // one sample, then a second's wait
    slow.Add(30, PresetGravity(kLandscape));
    TempFile waiting(L"trace-stop-waiting.csv", slow.text);
    // Samples a microsecond apart played at x1000: no player keeps up with a nanosecond a
    // sample, so it is behind from its first pass and more so with each.
    std::string dense = "t,x,y,z\n";
    for (int i = 0; i < 20000; ++i) dense += std::to_string(i * 1e-6) + ",0,0,9.80665\n";
    TempFile behind(L"trace-stop-behind.csv", dense);
    TempFile other(L"trace-stop-other.csv", "t,x,y,z\n0,9.80665,0,0\n");
    struct State {
        const char* what;
        std::string trace;  // the command that puts the player in that state
    };
    EndlessPipe pipe;
    ASSERT_TRUE(pipe.Ok());
    const State states[] = {
        {"waiting for its next sample", "trace " + waiting.Quoted()},
        {"behind its samples", "trace " + behind.Quoted() + " --loop --speed 1000"},
        {"skipping to --from", "trace " + pipe.Quoted() + " --from 1000000"},
        {"waiting on a pipe for the rest of a line", ""},  // a StalledPipe of each case's own
    };
    struct Stop {
        std::string line;
        bool quits;
        int16_t tiltX;  // what the handset shows once the stop is done
    };
    const Stop stops[] = {
        {"trace stop", false, 0},
        {"pose reverse-landscape", false, 1000},
        {"trace " + other.Quoted(), false, -1000},  // which plays its one sample and ends
        {"quit", true, 0},
    };
    for (const State& s : states) {
        for (const Stop& stop : stops) {
            // The pipe serves one reader: it stands for the skip once, with the first stop.
            if (&s == &states[2] && &stop != &stops[0]) continue;
            SCOPED_TRACE(std::string(s.what) + ", then " + stop.line);
            ASSERT_NO_FATAL_FAILURE(Start());
            // Its one whole sample is portrait: once the handset shows it, the player is
            // reading the line after it, which never ends.
            StalledPipe stalled("t,x,y,z\n0,0,9.80665,0\n0.01,0,9.8");
            ASSERT_TRUE(stalled.Ok());
            std::string trace = s.trace.empty() ? "trace " + stalled.Quoted() : s.trace;
            Send(trace);
            ASSERT_TRUE(WaitForState(kPlaying, 2));
            if (s.trace.empty()) ASSERT_TRUE(HandsetWaitUntil([&] { return Reading().tiltY == -1000; }, 20000));
            if (&s == &states[2]) {
                EXPECT_TRUE(service_->WaitForStdout("trace at=1000000.00 total=?", 20000))
                    << "a skip says where it is; a pipe has no end to say how long";
            }
            EXPECT_EQ(service_->Command(stop.line, 20000), HandsetAck::Ok) << "the stop was not answered";
            if (!stop.quits) {
                EXPECT_TRUE(WaitForState(kNone, 3)) << "no state line after the stop";
                if (stop.tiltX) EXPECT_EQ(Reading().tiltX, stop.tiltX);
                EXPECT_TRUE(service_->Quit(20000)) << "the service did not end after the stop";
            } else {
                EXPECT_TRUE(service_->WaitForExit(20000)) << "the service did not end after quit";
            }
            service_.reset();
        }
    }
}

TEST_F(TraceTest, FromAtOrPastTheEndIsRefusedByLine) {
    TempFile file(L"trace-from-end.csv", "t,x,y,z\n0,0,0,9.80665\n0.5,0,9.80665,0\n1,0,9.80665,0\n");
    ASSERT_NO_FATAL_FAILURE(Start());
    size_t states = 1;
    // The last sample is at 1 s, so 1 is the first value refused. With --loop the trace must end
    // as well, and not look for its start again and again.
    for (const char* options : {" --from 1", " --from 5 --loop", " --from 1 --loop --speed 1000"}) {
        SCOPED_TRACE(options);
        Send("trace " + file.Quoted() + options);
        // The command itself is answered Ok. The end of the recording is found while skipping, so
        // the refusal comes after the playing line and is followed by none.
        states += 2;
        ASSERT_TRUE(WaitForState(kNone, states)) << "the trace did not end";
        // " --from " is 8 characters long, so the value starts at index 8 and runs to the next
        // space. When there is none, find gives npos and the huge count left after the subtraction
        // takes the rest of the string.
        std::string from = std::string(options).substr(8, std::string(options).find(' ', 8) - 8);
        EXPECT_TRUE(service_->WaitForStderr("gsensor-service: trace " + file.Name() + ": line 4: --from " + from +
                                                " is at or past the end of the recording (its last sample is at 1 s)",
                                            5000));
    }
    Send("trace " + file.Quoted() + " --from 0.75");
    ASSERT_TRUE(WaitForState(kNone, states + 2));
    EXPECT_EQ(Reading().orientation, static_cast<uint32_t>(kPortrait)) << "a --from before the end plays";
}

// The same small recording in every shape it comes in: each plays to the same readings.
TEST_F(TraceTest, EveryVariantPlaysToTheSameReadings) {
    ASSERT_NO_FATAL_FAILURE(Start());
    size_t states = 1;
    for (const trace_variants::Variant& v : trace_variants::Variants()) {
        SCOPED_TRACE(v.what);
        // The expected readings are the same for every variant, so without this a variant that
        // played nothing would pass on the readings of the one before.
        Send("pose upside-down");
        TempFile file(L"trace-variant.csv", v.text);
        Send("trace " + file.Quoted() + " --speed 10");
        states += 2;
        ASSERT_TRUE(WaitForState(kNone, states));
        HandsetReading r = Reading();
        // The angles agree with the tilts: the length is about 995, and the arcsines of -122 / 995
        // and -928 / 995 are about -7 and -69 degrees.
        EXPECT_EQ(r.tiltX, -122);
        EXPECT_EQ(r.tiltY, -928);
        EXPECT_EQ(r.tiltZ, -337);
        EXPECT_EQ(r.angleX, -7);
        EXPECT_EQ(r.angleY, -69);
        EXPECT_EQ(r.orientation, static_cast<uint32_t>(kPortrait));
    }
}

TEST_F(TraceTest, WhatThePlayerFindsIsSaidOnceAndItGoesOn) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // The three middle rows lack a value in turn on x, y and z, once as NaN, and are counted
    // together in one message. The last row is whole and shows that playing went on.
    TempFile held(L"trace-held.csv",
                  "t,x,y,z\n0,0,0,9.80665\n0.01,,0,9.8\n0.02,0,NaN,9.8\n0.03,0,0,\n0.04,0,9.80665,0\n");
    TempFile inG(L"trace-in-g.csv", "t,x,y,z\n0,0,0,1\n0.01,0,1,0\n");
    TempFile cut(L"trace-cut.csv", "t,x,y,z\n0,0,0,9.80665\n0.01,0,9.80665,0\n0.02,0,9.8");
    TempFile strong(L"trace-strong.csv", "t,x,y,z\n0,0,0,9.80665\n0.01,0,9.80665,0\n0.02,-1e307,0,0\n0.03,0,0,9.8\n");
    struct Case {
        // A reference, so the files must be declared before the cases and outlive them: a copy
        // would delete the file when it was destroyed.
        const TempFile& file;
        const char* options;
        std::string message;
        int16_t tiltY;  // the sample the handset holds at the end (0: wherever a stop left it)
    };
    const Case cases[] = {
        {held, "", "3 rows without a value held the sample before", -1000},
        {held, " --loop --speed 20", "3 rows without a value held the sample before", 0},
        {inG, "", "the samples are about 1 long: if the file is in g, give --units g", -102},
        {cut, "", "line 4: the last line is cut (3 fields, the header has 4, no line end): left out", -1000},
        {strong, "", "line 4: a sample past 1000 g in '0.02,-1e307,0,0'", -1000},
    };
    size_t states = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + c.options);
        // Taken before the command is sent, so that no line of this trace can fall before the
        // mark.
        size_t before = service_->StderrLines().size();
        Send("trace " + c.file.Quoted() + c.options);
        ASSERT_TRUE(WaitForState(kPlaying, states + 1));
        if (std::string(c.options).find("--loop") != std::string::npos) {
            // Into another pass at the least, then a stop: still said once.
            ASSERT_TRUE(HandsetWaitUntil([&] { return Reading().tiltZ == -1000; }, 20000));
            // The first sample puts tiltZ at -1000 and the last puts tiltY there, so seeing z,
            // then y, then z again proves that a second pass has begun.
            ASSERT_TRUE(HandsetWaitUntil([&] { return Reading().tiltY == -1000; }, 20000));
            ASSERT_TRUE(HandsetWaitUntil([&] { return Reading().tiltZ == -1000; }, 20000));
            Send("trace stop");
        }
        states += 2;
        ASSERT_TRUE(WaitForState(kNone, states));
        std::string expected = "gsensor-service: trace " + c.file.Name() + ": " + c.message;
        // Waited for among this case's lines: an earlier case may have said the same, and the
        // errors come on a stream of their own, which can lag behind the states.
        auto saidSince = [&] {
            std::vector<std::string> lines = service_->StderrLines();
            return std::count(lines.begin() + before, lines.end(), expected);
        };
        ASSERT_TRUE(HandsetWaitUntil([&] { return saidSince() > 0; }, 20000)) << "never said";
        EXPECT_EQ(saidSince(), 1) << "said once";
        if (c.tiltY) EXPECT_EQ(Reading().tiltY, c.tiltY);
    }
    // A first sample past 1000 g: the file is refused, the handset keeps what it had.
    TempFile strongFirst(L"trace-strong-first.csv", "t,x,y,z\n0,-1e160,0,0\n");
    // Here the first sample is already past the limit, so the command itself is answered with an
    // error and no trace starts. The -1000 checked below is what the last case in the loop left
    // behind.
    EXPECT_EQ(service_->Command("trace " + strongFirst.Quoted()), HandsetAck::Error);
    EXPECT_TRUE(service_->WaitForStderr("trace " + strongFirst.Name() +
                                            ": line 2: a sample past 1000 g (1.01972e+159 g) in '0,-1e160,0,0'",
                                        5000));
    EXPECT_EQ(Reading().tiltY, -1000);
}

namespace {

// "trace at=S total=S" lines the service printed, as (at, total); total -1 for "?".
std::vector<std::pair<double, double>> Reports(const std::vector<std::string>& out) {
    std::vector<std::pair<double, double>> r;
    for (const std::string& l : out) {
        double at = 0, total = -1;
        // With "total=?" only the first number is read, so sscanf returns 1 and total keeps its
        // -1. Other lines do not match and give 0 or less.
        if (std::sscanf(l.c_str(), "trace at=%lf total=%lf", &at, &total) >= 1) r.push_back({at, total});
    }
    return r;
}

}  // namespace

// Ten minutes cued to a few seconds before the end: every sample is applied, in order, the
// orientation tracker in the recording's time, and from the cue on each at its time; the
// service says where the recording is.
TEST_F(TraceTest, FastToPlaysEverySampleAtOnceThenAtItsTime) {
    Recording rec;
    // At 20 samples a second the parts cover 0 to 299.95 s, 300 to 597.95 s and 598 to 599.95 s.
    rec.Rest(kFaceUp, 300, 20);
    rec.Rest(kPortrait, 298, 20);
    rec.Rest(kLandscape, 2, 20);  // from 598 s to the end
    TempFile file(L"trace-fast-to.csv", rec.text);
    TempFile timing(L"trace-fast-to.timing");
    afterService_.push_back(timing.path);
    ASSERT_NO_FATAL_FAILURE(Start({L"--trace-timing", timing.path}));
    OrientationWatch watch;
    Send("trace " + file.Quoted() + " --fast-to 597 --to 599");
    // Played at its own pace it would take ten minutes.
    ASSERT_TRUE(WaitForState(kNone, 3, 60000)) << "the trace did not come to its end";
    // The clock is back to normal from 597 s, so portrait is held for a full second before 598 s,
    // long enough for a watch that polls each millisecond.
    EXPECT_EQ(watch.Stop(), (std::vector<uint32_t>{kFaceUp, kPortrait, kLandscape}));

    std::vector<Applied> a = ReadTiming(timing);
    // Finds the time by exact comparison; the check below stops the test if rounding ever made it
    // miss.
    size_t cue = std::find(rec.times.begin(), rec.times.end(), 597.0) - rec.times.begin();
    ASSERT_LT(cue, rec.times.size());
    // From 597 to 599 s there are 40 steps of 0.05 s, so 41 samples counting both ends, on top of
    // the cue samples played before them.
    ASSERT_EQ(a.size(), cue + 41) << "every sample to 599 s";
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].line, static_cast<long long>(i) + 2) << "in file order";
        EXPECT_GE(a[i].applied, a[i].due) << "line " << a[i].line << " applied early";
        if (i > cue) {
            EXPECT_EQ(a[i].due - a[cue].due, std::llround((rec.times[i] - 597) * 1e6)) << "at its time from the cue";
        }
    }
    // The samples before the cue are applied as fast as possible, so how long they take is not
    // known beforehand. The due time of the cue is therefore checked against the moment the sample
    // before it was applied.
    EXPECT_GE(a[cue].due, a[cue - 1].applied) << "the cue's clock starts where the fast part ended";

    std::vector<std::pair<double, double>> reports = Reports(service_->StdoutLines());
    ASSERT_GE(reports.size(), 2u);
    // The total is the --to time of 599 and not the recording's own last sample at 599.95 s.
    EXPECT_EQ(reports.front(), std::make_pair(0.0, 599.0)) << "the first report as it starts";
    EXPECT_EQ(reports.back(), std::make_pair(599.0, 599.0)) << "and the last at its --to";
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].first, reports[i - 1].first);
        EXPECT_LE(reports[i].first, 599.0);
    }
    EXPECT_GE(reports.size(), 3u) << "once a second while it plays the last two";
}

// A trace whose first lines have not all come (a pipe's writer that sent part of its header and
// then nothing) is still being opened when a stop comes: the stop ends the opening, the trace is
// refused, and the stop is applied.
TEST_F(TraceTest, AStopEndsATraceStillBeingOpened) {
    struct Stop {
        std::string line;
        bool quits;
    };
    TempFile other(L"trace-opening-other.csv", "t,x,y,z\n0,9.80665,0,0\n");
    const Stop stops[] = {
        {"trace stop", false}, {"pose portrait", false}, {"trace " + other.Quoted(), false}, {"quit", true}};
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.line);
        ASSERT_NO_FATAL_FAILURE(Start());
        StalledPipe stalled("t,x,");
        ASSERT_TRUE(stalled.Ok());
        ASSERT_TRUE(service_->WriteRaw("trace " + stalled.Quoted() + "\n"));  // line 1, answered later
        EXPECT_EQ(service_->Command(stop.line, 20000), HandsetAck::Ok) << "the stop was not answered";
        EXPECT_TRUE(service_->WaitForStdout("error 1", 5000)) << "the trace was not refused";
        EXPECT_TRUE(service_->WaitForStderr("gsensor-service: line 1: trace " + Narrow(stalled.name) +
                                                ": a stop came before its first sample was read",
                                            5000));
        if (stop.quits) {
            EXPECT_TRUE(service_->WaitForExit(20000)) << "the service did not end after quit";
        } else {
            EXPECT_EQ(service_->Command("sync after"), HandsetAck::Ok) << "later commands are read";
            EXPECT_TRUE(service_->Quit(20000));
        }
        service_.reset();
    }
    // A trace that opens at all is not refused for a stop that came with it (both lines in one
    // write, read before the trace is opened): it plays, and the stop ends it, as ever.
    Recording rec;
    rec.Rest(kPortrait, 5.0);
    TempFile whole(L"trace-opening-whole.csv", rec.text);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(service_->WriteRaw("trace " + whole.Quoted() + "\ntrace stop\n"));
    EXPECT_TRUE(service_->WaitForStdout("ok 2", 20000));
    std::vector<std::string> out = service_->StdoutLines();
    EXPECT_NE(std::find(out.begin(), out.end(), "ok 1"), out.end()) << "the trace was refused";
    EXPECT_TRUE(WaitForState(kNone, 3)) << "it did not play";
    EXPECT_EQ(States(), (std::vector<std::string>{kNone, kPlaying, kNone}));
}

// A cue past the end of a looping recording: the first pass is all played at once, and the
// second starts from there, one sample interval later, not a recording's length later.
TEST_F(TraceTest, FastToPastTheEndWithLoopStartsTheNextPassAtOnce) {
    Recording rec;
    rec.Rest(kFaceUp, 20, 10);  // 200 samples, 0 .. 19.9 s
    TempFile file(L"trace-fast-loop.csv", rec.text);
    TempFile timing(L"trace-fast-loop.timing");
    afterService_.push_back(timing.path);
    ASSERT_NO_FATAL_FAILURE(Start({L"--trace-timing", timing.path}));
    Send("trace " + file.Quoted() + " --fast-to 100 --loop");
    size_t pass = rec.times.size();
    ASSERT_TRUE(HandsetWaitUntil([&] { return ReadTiming(timing).size() > pass; }, 60000))
        << "the second pass never started";
    Send("trace stop");
    std::vector<Applied> a = ReadTiming(timing);
    ASSERT_GT(a.size(), pass);
    EXPECT_EQ(a[pass].line, 2) << "the second pass starts at the first sample";
    EXPECT_LT(a[pass].due - a[pass - 1].applied, 1000000) << "due a sample interval after the fast part";
    EXPECT_GE(a[pass].due, a[pass - 1].applied) << "not before the fast part ended";
}
