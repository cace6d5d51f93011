// In-process tests of the handset model: orientation derivation, readings, demo path, commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "commands.h"
#include "handset_shared.h"
#include "motion.h"

using namespace handset;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A unit vector turned from one preset's gravity towards another's (90 degrees apart).
Vec3 Between(uint32_t from, uint32_t to, double degrees, double g = 1.0) {
    // The two preset vectors are perpendicular unit vectors, so the cosine and sine shares always
    // give a vector of length g. At 0 degrees the result is the first preset and at 90 the second;
    // at 60 it is 0.5 of the first plus 0.866 of the second. Opposite presets would not work: the
    // mix would slide along one axis and not turn.
    Vec3 a = PresetGravity(from), b = PresetGravity(to);
    double r = degrees * kPi / 180;
    return {g * (a.x * std::cos(r) + b.x * std::sin(r)), g * (a.y * std::cos(r) + b.y * std::sin(r)),
            g * (a.z * std::cos(r) + b.z * std::sin(r))};
}

// The lengths are divided out, so vectors that are only roughly unit length, such as the demo's,
// still give a true angle. The result is in degrees, 0 to 180.
double AngleBetween(Vec3 a, Vec3 b) {
    double la = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    double lb = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
    double c = (a.x * b.x + a.y * b.y + a.z * b.z) / (la * lb);
    // Rounding can lift the cosine of two nearly parallel vectors just above 1, where acos returns
    // NaN. The demo test keeps its maximum with fmax, which ignores NaN, so without the clamp such
    // a step would vanish from the check unnoticed.
    return std::acos(std::fmin(1.0, std::fmax(-1.0, c))) * 180 / kPi;
}

}  // namespace

// The inner loop counts up from kNoOrientation through the codes, so it relies on that value
// sorting below them. It also covers a preset that follows itself.
TEST(DeriveOrientation, EachPresetIsTakenFromAnyPreviousCode) {
    for (uint32_t code = 0; code < static_cast<uint32_t>(kOrientationCount); ++code) {
        for (int previous = kNoOrientation; previous < kOrientationCount; ++previous) {
            EXPECT_EQ(DeriveOrientation(PresetGravity(code), previous), static_cast<int>(code))
                << OrientationName(code) << " after " << previous;
        }
    }
}

TEST(DeriveOrientation, ThresholdAndHysteresis) {
    struct Case {
        const char* what;
        Vec3 gravity;
        int previous;
        int expected;
    };
    // The nearest preset changes at 45 degrees, but a held code survives some way past that. At 50
    // degrees landscape already has the larger share (0.766 against 0.643), yet portrait stays
    // until the 60 degree row; with no previous code the same 50 degrees gives landscape. The rows
    // scaled to 0.3 g and 2.0 g point straight at landscape and are still ignored, so length is
    // judged before direction counts, while 1.2 g passes.
    const Case cases[] = {
        {"40 deg towards landscape keeps portrait", Between(kPortrait, kLandscape, 40), kPortrait, kPortrait},
        {"50 deg is past the boundary but inside the band", Between(kPortrait, kLandscape, 50), kPortrait, kPortrait},
        {"60 deg clears the band", Between(kPortrait, kLandscape, 60), kPortrait, kLandscape},
        {"the band holds coming back too", Between(kPortrait, kLandscape, 40), kLandscape, kLandscape},
        {"30 deg comes back to portrait", Between(kPortrait, kLandscape, 30), kLandscape, kPortrait},
        {"nothing to hold on to: the nearest wins", Between(kPortrait, kLandscape, 50), kNoOrientation, kLandscape},
        {"reading tilted on a desk stays face up", Between(kFaceUp, kPortrait, 50), kFaceUp, kFaceUp},
        {"raised upright becomes portrait", Between(kFaceUp, kPortrait, 70), kFaceUp, kPortrait},
        {"upside down via reverse landscape", Between(kReverseLandscape, kUpsideDown, 62), kReverseLandscape, kUpsideDown},
        {"free fall keeps the code", Between(kPortrait, kLandscape, 90, 0.3), kPortrait, kPortrait},
        {"shaking keeps the code", Between(kPortrait, kLandscape, 90, 2.0), kPortrait, kPortrait},
        {"a firm 1.2 g is believed", Between(kPortrait, kLandscape, 90, 1.2), kPortrait, kLandscape},
        {"a zero vector keeps the code", Vec3{0, 0, 0}, kFaceDown, kFaceDown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeriveOrientation(c.gravity, c.previous), c.expected) << c.what;
    }
}

// Turns the handset one degree at a time and feeds each result back as the previous code, as a
// running caller would. The table above only brackets the switches, after 50 and by 60 going out,
// below 40 and by 30 coming back, which would allow a band as narrow as 51 - 39 = 12 degrees; this
// test demands 15.
TEST(DeriveOrientation, SweepSwitchesLaterEachWay) {
    int code = kPortrait;
    int forward = -1, backward = -1;
    for (int deg = 0; deg <= 90 && forward < 0; ++deg) {
        code = DeriveOrientation(Between(kPortrait, kLandscape, deg), code);
        if (code == kLandscape) forward = deg;
    }
    // The way back starts from the code the first sweep ended on, so landscape is the code being
    // held here.
    for (int deg = 90; deg >= 0 && backward < 0; --deg) {
        code = DeriveOrientation(Between(kPortrait, kLandscape, deg), code);
        if (code == kPortrait) backward = deg;
    }
    // Both switches must have happened before their difference means anything. A return that never
    // came would leave backward at -1, and 60 - (-1) = 61 would pass the width check.
    ASSERT_GT(forward, 45);
    ASSERT_GE(backward, 0);
    EXPECT_LT(backward, 45);
    EXPECT_GE(forward - backward, 15) << "dead band too narrow to stop flicker";
}

TEST(ReadingFromGravity, TiltsAndAnglesFollowTheVector) {
    struct Case {
        Vec3 gravity;
        int16_t tx, ty, tz;
        int32_t ax, ay;
    };
    // Tilts are in thousandths of g, and each angle agrees with the arcsine of its component over
    // the vector's length, in whole degrees. For {0, 0.5, -0.866} that is 500 and -866 with an
    // angle of 30. In the last row 40 / 56.57 = 0.707 gives 45 degrees although the tilts are
    // pinned to the 16-bit limits.
    const Case cases[] = {
        {{0, 0, -1}, 0, 0, -1000, 0, 0},
        {{-1, 0, 0}, -1000, 0, 0, -90, 0},
        {{0, -1, 0}, 0, -1000, 0, 0, -90},
        {{0, 1, 0}, 0, 1000, 0, 0, 90},
        {{0, 0.5, -std::sqrt(0.75)}, 0, 500, -866, 0, 30},
        {{0.5, -0.5, -std::sqrt(0.5)}, 500, -500, -707, 30, -30},
        {{40, -40, 0}, 32767, -32768, 0, 45, -45},  // saturates, angles still from the direction
    };
    for (const Case& c : cases) {
        HandsetTiltRecord r = ReadingFromGravity(c.gravity);
        EXPECT_EQ(r.tiltX, c.tx);
        EXPECT_EQ(r.tiltY, c.ty);
        EXPECT_EQ(r.tiltZ, c.tz);
        EXPECT_EQ(r.angleX, c.ax);
        EXPECT_EQ(r.angleY, c.ay);
    }
}

// Plays one whole period at the tick rate, passing each code on as the next call's previous one,
// so the hysteresis acts as it would in a continuous run.
TEST(DemoPath, SmoothPlausibleAndVisitsEveryOrientationOnce) {
    constexpr double kTick = 0.05;  // the service's demo tick
    int code = DeriveOrientation(DemoGravityAt(0), kNoOrientation);
    std::vector<int> visited{code};
    Vec3 last = DemoGravityAt(0);
    double worstStep = 0;
    // Adding 0.05 repeatedly drifts by rounding, so the small slack keeps the tick that lands on
    // the period itself from being lost.
    for (double t = kTick; t <= DemoPeriod() + 1e-9; t += kTick) {
        Vec3 g = DemoGravityAt(t);
        double length = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
        ASSERT_NEAR(length, 1.0, 0.03) << "at " << t;
        worstStep = std::fmax(worstStep, AngleBetween(last, g));
        last = g;
        int next = DeriveOrientation(g, code);
        // Only changes are stored. A flicker between two codes would add extra entries, such as
        // portrait, landscape, portrait, and break the comparison with the route.
        if (next != code) visited.push_back(next);
        code = next;
    }
    // Six degrees in a 0.05 s tick is a turn of 120 degrees per second.
    EXPECT_LT(worstStep, 6.0) << "the handset jumps between ticks";
    const std::vector<int> route{kFaceUp,   kPortrait,   kLandscape, kFaceDown,
                                 kReverseLandscape, kUpsideDown, kFaceUp};
    EXPECT_EQ(visited, route) << "each orientation once per period, no flicker";
}

TEST(DemoPath, NavigationEventsCycleThroughWheelAndTouches) {
    bool cw = false, ccw = false;
    std::vector<uint64_t> areas;
    // One cycle is seven events. The area list at the end has four entries, so the other three
    // must be wheel turns, and both directions have to occur among them.
    for (int k = 1; k <= 7; ++k) {
        NavEvent e = DemoNavEvent(k);
        if (e.message == kMsgWheel) {
            // The direction sits in bits 8 to 11 and the step count in the low byte: 0x805 gives
            // direction 8 and 5 steps. A touch keeps its state in the low byte and its area in the
            // whole byte above.
            cw |= ((e.wParam >> 8) & 0xF) == kWheelClockwise;
            ccw |= ((e.wParam >> 8) & 0xF) == kWheelCounterClockwise;
            EXPECT_NE(e.wParam & 0xFF, 0u) << "a turn has steps";
        } else {
            ASSERT_EQ(e.message, kMsgTouch);
            EXPECT_EQ(e.wParam & 0xFF, kTouchPressed);
            areas.push_back((e.wParam >> 8) & 0xFF);
        }
        EXPECT_EQ(DemoNavEvent(k + 7).wParam, e.wParam) << "the cycle repeats";
    }
    EXPECT_TRUE(cw && ccw);
    // The order of the touches within the cycle is left open, so the areas are sorted first. The
    // expected list must therefore be in ascending numeric order: 0x11, 0x44, 0x52, 0x58.
    std::sort(areas.begin(), areas.end());
    EXPECT_EQ(areas, (std::vector<uint64_t>{kAreaCentre, kAreaWheel, kAreaLeft, kAreaRight}));
}

TEST(Numbers, DecimalAndHexWithinRange) {
    struct Case {
        const char* text;
        int64_t min, max;
        bool ok;
        int64_t value;
    };
    // A leading zero does not mean octal, so "010" is 10. The smallest 64-bit value has a
    // magnitude one above INT64_MAX, so a parser cannot read it as a positive number and then
    // negate it. The value column is not looked at in rows that must be refused.
    const Case cases[] = {
        {"0", -5, 5, true, 0},          {"-5", -5, 5, true, -5},
        {"0x10", 0, 100, true, 16},     {"-0X1f", -100, 0, true, -31},
        {"+7", 0, 10, true, 7},         {"6", -5, 5, false, 0},
        {"010", 0, 100, true, 10},      {"1x", 0, 100, false, 0},
        {"0x", 0, 100, false, 0},       {"", 0, 100, false, 0},
        {"- 1", -5, 5, false, 0},       {"99999999999999999999", 0, INT64_MAX, false, 0},
        {"-9223372036854775808", INT64_MIN, 0, true, INT64_MIN},
    };
    for (const Case& c : cases) {
        auto v = ParseSigned(c.text, c.min, c.max);
        // This has to stop the test on a mismatch, because reading an empty optional below would
        // be undefined.
        ASSERT_EQ(v.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*v, c.value) << c.text;
        }
    }
    struct BitsCase {
        const char* text;
        int bits;
        bool ok;
        uint64_t value;
    };
    // A pattern may be written signed or unsigned, so 32 bits take everything from -2147483648 to
    // 0xFFFFFFFF. Negative input becomes its two's complement in that width: -1 at 32 bits is
    // 0xFFFFFFFF with the upper half zero, not 64 ones.
    const BitsCase bits[] = {
        {"0xFFFFFFFF", 32, true, 0xFFFFFFFFu},  {"-1", 32, true, 0xFFFFFFFFu},
        {"0x100000000", 32, false, 0},         {"-2147483648", 32, true, 0x80000000u},
        {"-2147483649", 32, false, 0},         {"0xFFFFFFFFFFFFFFFF", 64, true, ~0ULL},
        {"-1", 64, true, ~0ULL},               {"0x12", 32, true, 0x12},
    };
    for (const BitsCase& c : bits) {
        auto v = ParseBits(c.text, c.bits);
        ASSERT_EQ(v.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*v, c.value) << c.text;
        }
    }
}

TEST(ParseCommand, GoodLines) {
    struct Case {
        const char* line;
        Verb verb;
        int64_t n0, n1, n2;
        uint64_t bits;
    };
    // Fields a verb does not use must stay zero, which is why each row lists all of them. Plain
    // numbers land in n, while raw values and packed navigation events land in bits. Without a
    // count a gesture has one step, so "gesture cw" packs to 0x801 and "gesture ccw 3" to 0x903.
    const Case cases[] = {
        {"tilt -5 0x10 32767", Verb::Tilt, -5, 16, 32767, 0},
        {"angle -90 0x7fffffff", Verb::Angle, -90, 0x7fffffff, 0, 0},
        {"gravity 0 -1000 0", Verb::Gravity, 0, -1000, 0, 0},
        {"pose face-down", Verb::Pose, kFaceDown, 0, 0, 0},
        {"orient rev-landscape", Verb::Orient, kReverseLandscape, 0, 0, 0},
        {"orient 0x3", Verb::Orient, kUpsideDown, 0, 0, 0},
        {"raw orient -1", Verb::RawOrient, 0, 0, 0, 0xFFFFFFFFu},
        {"gesture cw", Verb::Gesture, 0, 0, 0, 0x801},
        {"gesture ccw 3", Verb::Gesture, 0, 0, 0, 0x903},
        {"touch left", Verb::Touch, 0, 0, 0, 0x5201},
        {"touch right", Verb::Touch, 0, 0, 0, 0x5801},
        {"touch wheel", Verb::Touch, 0, 0, 0, 0x4401},
        {"touch centre", Verb::Touch, 0, 0, 0, 0x1101},
        {"raw gesture 0", Verb::RawGesture, 0, 0, 0, 0},
        {"raw touch 0xFFFFFFFFFFFFFFFF", Verb::RawTouch, 0, 0, 0, ~0ULL},
        {"  wait   0x10   # sixteen", Verb::Wait, 16, 0, 0, 0},
        {"event-lag 250", Verb::EventLag, 250, 0, 0, 0},
        {"quit", Verb::Quit, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Parsed p = ParseCommand(c.line);
        ASSERT_EQ(p.kind, Parsed::Ok) << c.line << ": " << p.error;
        EXPECT_EQ(p.command.verb, c.verb) << c.line;
        EXPECT_EQ(p.command.n[0], c.n0) << c.line;
        EXPECT_EQ(p.command.n[1], c.n1) << c.line;
        EXPECT_EQ(p.command.n[2], c.n2) << c.line;
        EXPECT_EQ(p.command.bits, c.bits) << c.line;
    }
}

TEST(ParseCommand, FaultsDemoAndSync) {
    struct Case {
        const char* line;
        Verb verb;
        int fault;
        int32_t result;
        uint32_t error;
    };
    // Only nav-open takes a result before its error; for the other faults a single number is the
    // error and the result stays 0. So "fault nav-open 0" sets the result and keeps the default
    // error, while "fault set-mode-4 87" sets the error. A clear without a name carries fault -1.
    const Case cases[] = {
        {"fault sensor-open", Verb::Fault, FaultSensorOpen, 0, kDefaultFaultError},
        {"fault sensor-open 0x57", Verb::Fault, FaultSensorOpen, 0, 0x57},
        {"fault nav-open 0", Verb::Fault, FaultNavOpen, 0, kDefaultFaultError},
        {"fault nav-open -1 5", Verb::Fault, FaultNavOpen, -1, 5},
        {"fault set-mode-4 87", Verb::Fault, FaultSetMode4, 0, 87},
        {"fault set-mode-5", Verb::Fault, FaultSetMode5, 0, kDefaultFaultError},
        {"fault close-mode-4 0x80004005", Verb::Fault, FaultCloseMode4, 0, 0x80004005u},
        {"fault close-mode-5", Verb::Fault, FaultCloseMode5, 0, kDefaultFaultError},
        {"fault clear", Verb::FaultClear, -1, 0, 0},
        {"fault clear nav-open", Verb::FaultClear, FaultNavOpen, 0, 0},
    };
    for (const Case& c : cases) {
        Parsed p = ParseCommand(c.line);
        ASSERT_EQ(p.kind, Parsed::Ok) << c.line << ": " << p.error;
        EXPECT_EQ(p.command.verb, c.verb) << c.line;
        EXPECT_EQ(p.command.fault, c.fault) << c.line;
        EXPECT_EQ(p.command.faultResult, c.result) << c.line;
        EXPECT_EQ(p.command.faultError, c.error) << c.line;
    }
    // Fault ids run from 0 without gaps, so a new fault needs a name that converts both ways.
    for (int id = 0; id < FaultCount; ++id) EXPECT_EQ(FaultFromName(FaultName(id)), id);
    Parsed on = ParseCommand("demo on"), off = ParseCommand("demo off");
    EXPECT_TRUE(on.kind == Parsed::Ok && on.command.verb == Verb::Demo && on.command.on);
    EXPECT_TRUE(off.kind == Parsed::Ok && off.command.verb == Verb::Demo && !off.command.on);
    Parsed sync = ParseCommand("sync step-7 # done");
    EXPECT_EQ(sync.kind, Parsed::Ok);
    EXPECT_EQ(sync.command.token, "step-7");
    for (const char* blank : {"", "   ", "# a comment", "\t# indented comment"}) {
        EXPECT_EQ(ParseCommand(blank).kind, Parsed::Blank) << "'" << blank << "'";
    }
}

TEST(ParseCommand, BadLinesSayWhatIsWrongAndNameTheLine) {
    struct Case {
        const char* line;
        const char* message;
    };
    // Each message is a fragment that must appear somewhere in the error, so wording around it may
    // change. The range rows sit just outside a limit: 256 steps where 255 is the most, and a lag
    // of 60001 where 60000 is.
    const Case cases[] = {
        {"tlit 1 2 3", "unknown command 'tlit 1 2 3'"},
        {"tilt 1 2", "usage: tilt X Y Z"},
        {"tilt 1 x 3", "'x' is not a number"},
        {"tilt 40000 0 0", "'40000' is not a number in -32768..32767"},
        {"angle 1", "usage: angle X Y"},
        {"orient 6", "'6' is not an orientation"},
        {"pose sideways", "'sideways' is not an orientation"},
        {"gesture up", "usage: gesture cw|ccw"},
        {"gesture cw 256", "'256' is not a number in 1..255"},
        {"touch middle", "usage: touch left|right|wheel|centre"},
        {"raw orient 0x100000000", "is not a 32-bit value"},
        {"raw tilt 1", "usage: raw orient"},
        {"fault jam", "unknown fault 'jam'"},
        {"fault nav-open", "usage: fault"},
        {"fault nav-open 1", "must not be 1"},
        {"fault sensor-open 1 2", "usage: fault"},
        {"demo maybe", "usage: demo on|off"},
        {"sync", "usage: sync TOKEN"},
        {"quit now", "usage: quit"},
        {"wait -1", "'-1' is not a number"},
        {"event-lag 60001", "'60001' is not a number in 0..60000"},
    };
    for (const Case& c : cases) {
        Parsed p = ParseCommand(c.line);
        ASSERT_EQ(p.kind, Parsed::Bad) << c.line;
        EXPECT_NE(p.error.find(c.message), std::string::npos) << c.line << " -> " << p.error;
        // The error must quote the complete input line, not just the word that was refused.
        EXPECT_NE(p.error.find(c.line), std::string::npos) << "names the line: " << p.error;
    }
}
