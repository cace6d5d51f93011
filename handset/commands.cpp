// Parser for the service's command lines; the messages it produces go to stderr verbatim.
#include "commands.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "handset_shared.h"
#include "motion.h"

namespace handset {
namespace {

// Indexed by FaultId.
const char* const kFaultNames[FaultCount] = {"sensor-open", "nav-open",     "set-mode-4",
                                             "set-mode-5",  "close-mode-4", "close-mode-5"};

struct Magnitude {
    bool negative;
    uint64_t value;
};

std::optional<Magnitude> ParseMagnitude(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int base = 10;
    if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size()) return std::nullopt;
    const char* digits = text.c_str() + i;
    // strtoull would accept its own sign and whitespace here; only digits may follow.
    if (!std::isxdigit(static_cast<unsigned char>(*digits))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(digits, &end, base);
    if (errno == ERANGE || *end != '\0') return std::nullopt;
    return Magnitude{negative, value};
}

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        if (w[0] == '#') break;  // the rest of the line is a comment
        words.push_back(w);
    }
    return words;
}

struct Context {
    const std::string& line;
    const std::vector<std::string>& words;
    Parsed result;

    Parsed& Fail(const std::string& what) {
        result.kind = Parsed::Bad;
        result.error = words[0] + ": " + what + " in '" + line + "'";
        return result;
    }
    Parsed& Usage(const char* usage) { return Fail(std::string("usage: ") + usage); }
    bool Arity(size_t count) const { return words.size() == count; }

    bool Signed(size_t index, int64_t min, int64_t max, int64_t* out, std::string* why) {
        auto v = ParseSigned(words[index], min, max);
        if (!v) {
            *why = "'" + words[index] + "' is not a number in " + std::to_string(min) + ".." +
                   std::to_string(max);
            return false;
        }
        *out = *v;
        return true;
    }
};

Parsed ParseFault(Context& c) {
    Command& cmd = c.result.command;
    const char* usage =
        "fault sensor-open|set-mode-4|set-mode-5|close-mode-4|close-mode-5 [ERR] | "
        "fault nav-open RESULT [ERR] | fault clear [NAME]";
    if (c.words.size() < 2) return c.Usage(usage);
    if (c.words[1] == "clear") {
        cmd.verb = Verb::FaultClear;
        if (c.words.size() > 3) return c.Usage(usage);
        if (c.words.size() == 3 && (cmd.fault = FaultFromName(c.words[2])) < 0) {
            return c.Fail("unknown fault '" + c.words[2] + "'");
        }
        return c.result;
    }
    cmd.verb = Verb::Fault;
    cmd.fault = FaultFromName(c.words[1]);
    if (cmd.fault < 0) return c.Fail("unknown fault '" + c.words[1] + "'");
    size_t next = 2;
    if (cmd.fault == FaultNavOpen) {
        if (c.words.size() < 3) return c.Usage(usage);
        auto r = ParseBits(c.words[2], 32);
        if (!r) return c.Fail("'" + c.words[2] + "' is not a 32-bit result");
        cmd.faultResult = static_cast<int32_t>(static_cast<uint32_t>(*r));
        // 1 is success to the viewer; a "fault" returning it would test nothing.
        if (cmd.faultResult == 1) return c.Fail("nav-open RESULT must not be 1 (success)");
        next = 3;
    }
    if (c.words.size() > next + 1) return c.Usage(usage);
    cmd.faultError = kDefaultFaultError;
    if (c.words.size() == next + 1) {
        auto e = ParseBits(c.words[next], 32);
        if (!e) return c.Fail("'" + c.words[next] + "' is not a 32-bit error code");
        cmd.faultError = static_cast<uint32_t>(*e);
    }
    return c.result;
}

Parsed ParseRaw(Context& c) {
    Command& cmd = c.result.command;
    const char* usage = "raw orient VALUE | raw gesture WPARAM | raw touch WPARAM";
    if (!c.Arity(3)) return c.Usage(usage);
    const std::string& what = c.words[1];
    int bits = 64;
    if (what == "orient") {
        cmd.verb = Verb::RawOrient;
        bits = 32;
    } else if (what == "gesture") {
        cmd.verb = Verb::RawGesture;
    } else if (what == "touch") {
        cmd.verb = Verb::RawTouch;
    } else {
        return c.Usage(usage);
    }
    auto v = ParseBits(c.words[2], bits);
    if (!v) return c.Fail("'" + c.words[2] + "' is not a " + std::to_string(bits) + "-bit value");
    cmd.bits = *v;
    return c.result;
}

}  // namespace

std::optional<int64_t> ParseSigned(const std::string& text, int64_t min, int64_t max) {
    auto m = ParseMagnitude(text);
    if (!m) return std::nullopt;
    if (m->negative) {
        if (m->value > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        int64_t v = m->value == static_cast<uint64_t>(INT64_MAX) + 1
                        ? INT64_MIN
                        : -static_cast<int64_t>(m->value);
        if (v < min || v > max) return std::nullopt;
        return v;
    }
    if (m->value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    int64_t v = static_cast<int64_t>(m->value);
    if (v < min || v > max) return std::nullopt;
    return v;
}

std::optional<uint64_t> ParseBits(const std::string& text, int bits) {
    auto m = ParseMagnitude(text);
    if (!m) return std::nullopt;
    uint64_t mask = bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
    if (!m->negative) {
        if (m->value > mask) return std::nullopt;
        return m->value;
    }
    if (m->value > (1ULL << (bits - 1))) return std::nullopt;
    return (0 - m->value) & mask;
}

const char* FaultName(int fault) {
    return fault >= 0 && fault < FaultCount ? kFaultNames[fault] : "unknown";
}

int FaultFromName(const std::string& name) {
    for (int i = 0; i < FaultCount; ++i) {
        if (name == kFaultNames[i]) return i;
    }
    return -1;
}

Parsed ParseCommand(const std::string& line) {
    std::vector<std::string> words = Split(line);
    Context c{line, words, {}};
    if (words.empty()) return c.result;
    c.result.kind = Parsed::Ok;
    Command& cmd = c.result.command;
    const std::string& verb = words[0];
    std::string why;

    if (verb == "tilt" || verb == "gravity") {
        cmd.verb = verb == "tilt" ? Verb::Tilt : Verb::Gravity;
        if (!c.Arity(4)) return c.Usage(verb == "tilt" ? "tilt X Y Z" : "gravity X Y Z (milli-g)");
        for (int i = 0; i < 3; ++i) {
            if (!c.Signed(1 + i, INT16_MIN, INT16_MAX, &cmd.n[i], &why)) return c.Fail(why);
        }
    } else if (verb == "angle") {
        cmd.verb = Verb::Angle;
        if (!c.Arity(3)) return c.Usage("angle X Y");
        for (int i = 0; i < 2; ++i) {
            if (!c.Signed(1 + i, INT32_MIN, INT32_MAX, &cmd.n[i], &why)) return c.Fail(why);
        }
    } else if (verb == "pose" || verb == "orient") {
        cmd.verb = verb == "pose" ? Verb::Pose : Verb::Orient;
        const char* usage = verb == "pose" ? "pose NAME" : "orient N|NAME";
        if (!c.Arity(2)) return c.Usage(usage);
        uint32_t code = 0;
        bool named = OrientationFromName(words[1], &code);
        if (!named && verb == "orient") {
            auto v = ParseSigned(words[1], 0, kOrientationCount - 1);
            if (v) code = static_cast<uint32_t>(*v), named = true;
        }
        if (!named) {
            return c.Fail("'" + words[1] +
                          "' is not an orientation (0-5, landscape, reverse-landscape, "
                          "portrait, upside-down, face-down, face-up)");
        }
        cmd.n[0] = code;
    } else if (verb == "gesture") {
        cmd.verb = Verb::Gesture;
        const char* usage = "gesture cw|ccw [STEPS 1-255]";
        if (words.size() < 2 || words.size() > 3) return c.Usage(usage);
        uint64_t direction = 0;
        if (words[1] == "cw") direction = kWheelClockwise;
        else if (words[1] == "ccw") direction = kWheelCounterClockwise;
        else return c.Usage(usage);
        int64_t steps = 1;
        if (words.size() == 3 && !c.Signed(2, 1, 255, &steps, &why)) return c.Fail(why);
        cmd.bits = (direction << 8) | static_cast<uint64_t>(steps);
    } else if (verb == "touch") {
        cmd.verb = Verb::Touch;
        const char* usage = "touch left|right|wheel|centre";
        if (!c.Arity(2)) return c.Usage(usage);
        uint64_t area = 0;
        if (words[1] == "left") area = kAreaLeft;
        else if (words[1] == "right") area = kAreaRight;
        else if (words[1] == "wheel") area = kAreaWheel;
        else if (words[1] == "centre" || words[1] == "center") area = kAreaCentre;
        else return c.Usage(usage);
        cmd.bits = (area << 8) | kTouchPressed;
    } else if (verb == "raw") {
        return ParseRaw(c);
    } else if (verb == "wait") {
        cmd.verb = Verb::Wait;
        if (!c.Arity(2)) return c.Usage("wait MS");
        if (!c.Signed(1, 0, 24LL * 3600 * 1000, &cmd.n[0], &why)) return c.Fail(why);
    } else if (verb == "fault") {
        return ParseFault(c);
    } else if (verb == "demo") {
        cmd.verb = Verb::Demo;
        if (!c.Arity(2) || (words[1] != "on" && words[1] != "off")) return c.Usage("demo on|off");
        cmd.on = words[1] == "on";
    } else if (verb == "event-lag") {
        cmd.verb = Verb::EventLag;
        if (!c.Arity(2)) return c.Usage("event-lag MS");
        if (!c.Signed(1, 0, 60000, &cmd.n[0], &why)) return c.Fail(why);
    } else if (verb == "sync") {
        cmd.verb = Verb::Sync;
        if (!c.Arity(2)) return c.Usage("sync TOKEN");
        cmd.token = words[1];
    } else if (verb == "quit") {
        cmd.verb = Verb::Quit;
        if (!c.Arity(1)) return c.Usage("quit");
    } else {
        c.result.kind = Parsed::Bad;
        c.result.error = "unknown command '" + line + "'";
    }
    return c.result;
}

const char* GrammarHelp() {
    return R"(usage: gsensor-service [options]
  --ack              print "ready" once up, then "ok N" / "error N" after each command
  --demo             start with the demo motion running
  --script FILE      run FILE's commands first (each "ok FILE:N" with --ack), then stdin
  --no-stdin         do not read stdin; run until a quit command or until killed
  --fault NAME[=VALUE[,ERR]]   arm a fault at start-up (as "fault NAME VALUE ERR")
  --help             this text

Commands, one a line; blank lines and # comments are ignored. Numbers are decimal or 0x-hex.
  tilt X Y Z             raw TiltX/TiltY/TiltZ (int16); pauses the demo
  angle X Y              raw AngleX/AngleY (int32, degrees); pauses the demo
  gravity X Y Z          pose the handset by its gravity vector in milli-g (1000 = 1 g);
                         readings and orientation follow; pauses the demo
  pose NAME              one of the six orientation presets, readings and orientation together;
                         pauses the demo
  orient N|NAME          write orientation code N (0-5) to EventChanged; pauses the demo
                         names: landscape(0) reverse-landscape|rev-landscape(1) portrait(2)
                                upside-down(3) face-down(4) face-up(5)
  raw orient VALUE       write any 32-bit VALUE to EventChanged; pauses the demo
  gesture cw|ccw [STEPS] wheel turn 0x4C8, wParam 0x800|STEPS (cw) or 0x900|STEPS (ccw), STEPS 1-255
  touch left|right|wheel|centre
                         touch 0x4D1, wParam AREA<<8 | 1 (AREA 0x52, 0x58, 0x44, 0x11)
  raw gesture WPARAM     post 0x4C8 with any wParam
  raw touch WPARAM       post 0x4D1 with any wParam
                         (wheel turns need mode 4 set, touches mode 5, on the HTCNavOpen window)
  wait MS                pause the command stream
  fault sensor-open [ERR]        HTCSensorOpen returns 0
  fault nav-open RESULT [ERR]    HTCNavOpen returns RESULT (anything but 1)
  fault set-mode-4 [ERR]         HTCNavSetMode(.., 4) returns 0; likewise set-mode-5
  fault close-mode-4 [ERR]       HTCNavClose(4) returns 0; likewise close-mode-5
  fault clear [NAME]             clear all faults, or one
                         ERR (the last error set) defaults to 0x2000FA17
  demo on|off            resume / pause the demo motion
  event-lag MS           from now on the service takes MS to notice each set of the service
                         event (a slow handset; the libraries wait up to 1 s for it)
  sync TOKEN             print "sync TOKEN"
  quit                   end the service (so does the end of stdin)
)";
}

}  // namespace handset
