// Parser for the service's command lines; the messages it produces go to stderr verbatim.
#include "commands.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "handset_shared.h"
#include "motion.h"

namespace handset {
namespace {

// Indexed by FaultId.
const char* const kFaultNames[FaultCount] = {"sensor-open", "nav-open",     "set-mode-4",
                                             "set-mode-5",  "close-mode-4", "close-mode-5"};

// Sign and size are kept apart so that one parser serves both ParseSigned and ParseBits: together
// they span more than int64_t or uint64_t holds alone. Each caller applies its own range.
struct Magnitude {
    bool negative;
    uint64_t value;
};

// Takes an optional sign, an optional 0x and digits to the end of the text: "-0x10" gives {true,
// 16}. The base is 10 or 16 only, so "010" is ten, not octal eight.
std::optional<Magnitude> ParseMagnitude(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    // The index moves past the sign whichever it is; only '-' sets negative.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int base = 10;
    // At least one character must follow the prefix. A bare "0x" stays decimal, strtoull stops at
    // the x, and the end check below refuses it.
    if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Empty text, or a sign with nothing after it.
    if (i >= text.size()) return std::nullopt;
    const char* digits = text.c_str() + i;
    // strtoull would accept its own sign and whitespace here; only digits may follow.
    if (!std::isxdigit(static_cast<unsigned char>(*digits))) return std::nullopt;
    char* end = nullptr;
    // strtoull sets errno only when it fails, so an ERANGE left by an earlier call would otherwise
    // refuse a good number.
    errno = 0;
    // A hex letter in a decimal number gets past the isxdigit test, but the conversion stops at
    // it: for "12ab" end points at the a, short of the text's end, and the number is refused.
    unsigned long long value = std::strtoull(digits, &end, base);
    // Compared with the string's own end: a NUL inside it must not pass for the end.
    if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
    return Magnitude{negative, value};
}

bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

// Length of the UTF-8 sequence starting at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t Utf8Length(const std::string& s, size_t i) {
    // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and pass for
    // ASCII.
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    // The lead byte tells the length; 0x80..0xBF can only continue a sequence, so it gives 0 here.
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, which is why the check after the
    // loop tests just three and four bytes. The size test refuses a sequence cut off by the end of
    // the string before the loop reads past it.
    if (n == 0 || b > 0xF4 || b == 0xC0 || b == 0xC1 || i + n > s.size()) return 0;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for n of 2, 3 or 4. For E2 82 AC,
    // cp goes from 0x02 to 0x82 to 0x20AC.
    uint32_t cp = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (t & 0x3F);
    }
    // The code point has to be complete before this test: E0 80 80 decodes to 0 (overlong), F4 90
    // 80 80 to 0x110000 (past the last code point).
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Tab passes because it separates words. Bytes from 0x80 up are not judged here; Utf8Length does
// that.
bool IsControl(unsigned char b) { return (b < 0x20 && b != '\t') || b == 0x7F; }

std::string Escaped(unsigned char b) {
    if (b == 0) return "\\0";
    if (b == '\t') return "\\t";
    if (b == '\r') return "\\r";
    if (b == '\n') return "\\n";
    // Room for the backslash, the x, two digits and the NUL: 0x1B becomes \x1b.
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", b);
    return text;
}

// What a command's parser works on. line and words are references to ParseCommand's parameter and
// local, so a Context must not outlive that call. Parsers fill result and return a copy of it, or
// return through Fail or Usage.
struct Context {
    const std::string& line;
    const std::vector<std::string>& words;
    Parsed result;
    const char* usage;  // the command's, from its entry in kCommands

    // The message names the command once: the line as it came (escaped, cut when long), then
    // what is wrong with it.
    Parsed& Fail(const std::string& what) {
        // Only kind and error are set; command keeps whatever the parser had filled in by then, so
        // a reader of the result has to look at kind first.
        result.kind = Parsed::Bad;
        // Neither search can come back empty: ParseCommand runs a parser only when the line has at
        // least one word.
        size_t a = line.find_first_not_of(" \t");
        size_t b = line.find_last_not_of(" \t");
        result.error = QuoteText(line.substr(a, b - a + 1)) + ": " + what;
        return result;
    }
    // For a usage narrower than the whole entry's, as ParseTrace gives for "trace stop".
    Parsed& Usage(const char* usage) { return Fail(std::string("usage: ") + usage); }
    Parsed& Usage() { return Usage(usage); }
    // The count includes the command word itself, so "tilt X Y Z" has arity 4.
    bool Arity(size_t count) const { return words.size() == count; }

    // Reads words[index] without a bounds check, so callers test the word count first. On failure
    // *out is left alone and *why gets the message, such as "'70000' is not a number in
    // -32768..32767".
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

// Handles three shapes: clear with an optional name, nav-open with its RESULT, and the other
// faults, each of the last two with an optional ERR.
Parsed ParseFault(Context& c) {
    Command& cmd = c.result.command;
    const char* usage = c.usage;
    if (c.words.size() < 2) return c.Usage(usage);
    if (c.words[1] == "clear") {
        cmd.verb = Verb::FaultClear;
        if (c.words.size() > 3) return c.Usage(usage);
        // The lookup happens inside the condition, so with a name cmd.fault is set as a side
        // effect. Without one it keeps the value a new Command has.
        if (c.words.size() == 3 && (cmd.fault = FaultFromName(c.words[2])) < 0) {
            return c.Fail("unknown fault '" + c.words[2] + "'");
        }
        return c.result;
    }
    cmd.verb = Verb::Fault;
    cmd.fault = FaultFromName(c.words[1]);
    if (cmd.fault < 0) return c.Fail("unknown fault '" + c.words[1] + "'");
    // Index of the optional ERR word: 2 for most faults, 3 for nav-open, whose RESULT sits at 2.
    // The length checks below are written in terms of it.
    size_t next = 2;
    if (cmd.fault == FaultNavOpen) {
        if (c.words.size() < 3) return c.Usage(usage);
        auto r = ParseBits(c.words[2], 32);
        if (!r) return c.Fail("'" + c.words[2] + "' is not a 32-bit result");
        // Goes through uint32_t so that either spelling gives the same result: "-1" and
        // "0xFFFFFFFF" both end as -1. The comparison with 1 below therefore sees every spelling
        // of 1.
        cmd.faultResult = static_cast<int32_t>(static_cast<uint32_t>(*r));
        // 1 is success to the viewer; a "fault" returning it would test nothing.
        if (cmd.faultResult == 1) return c.Fail("nav-open RESULT must not be 1 (success)");
        next = 3;
    }
    // One word past next is allowed, no more: "fault sensor-open 5 6" has 4 words against a limit
    // of 3 and gets the usage.
    if (c.words.size() > next + 1) return c.Usage(usage);
    cmd.faultError = kDefaultFaultError;
    if (c.words.size() == next + 1) {
        auto e = ParseBits(c.words[next], 32);
        if (!e) return c.Fail("'" + c.words[next] + "' is not a 32-bit error code");
        cmd.faultError = static_cast<uint32_t>(*e);
    }
    return c.result;
}

// Values are checked for width only, 32 bits for orient and 64 for the other two, so codes that
// the plain orient, gesture and touch commands refuse can be sent. "raw orient -1" gives
// 0xFFFFFFFF.
Parsed ParseRaw(Context& c) {
    Command& cmd = c.result.command;
    const char* usage = c.usage;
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

std::optional<double> ParseReal(const std::string& text) {
    // strtod would skip leading blanks, and a quoted word can begin with one.
    if (text.empty() || IsBlank(text[0])) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // The whole word must be used up, and the finite test drops "inf", "nan" and values such as
    // 1e999 that overflow to infinity.
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Which sample of a line an error is about, when the line has several.
std::string Which(size_t index, size_t count) {
    // A line with one sample needs no prefix. index counts from 0: index 1 of 3 reads "sample 2 of
    // 3: ".
    if (count < 2) return "";
    return "sample " + std::to_string(index + 1) + " of " + std::to_string(count) + ": ";
}

// A live feed's samples: each one's time in the phone's own seconds and the vector in milli-g, as
// many digits as the feed has, so that a saved session played back gives the same readings. A
// feed sends what one answer of the phone held on one line: the service reads and answers it once.
// The line is checked whole here (times too, so far as the line alone tells) so that a bad sample
// in it applies none.
Parsed ParseSample(Context& c) {
    Command& cmd = c.result.command;
    const char* usage = c.usage;
    if (c.words.size() == 2 && c.words[1] == "end") {
        cmd.verb = Verb::SampleEnd;
        return c.result;
    }
    cmd.verb = Verb::Sample;
    // After the command word come groups of four. 9 words make two samples; 10 leave one value
    // over and get the usage.
    if (c.words.size() < 5 || (c.words.size() - 1) % 4 != 0) return c.Usage(usage);
    size_t count = (c.words.size() - 1) / 4;
    cmd.samples.resize(count * 4);
    for (size_t k = 0; k < count * 4; ++k) {
        const std::string& word = c.words[1 + k];
        // Slots run T X Y Z, T X Y Z, so k of 0, 4, 8 and so on are times and the rest are vector
        // components.
        bool time = k % 4 == 0;
        auto v = ParseReal(word);
        double limit = time ? 1e9 : 1e6;
        if (!v || *v < (time ? 0 : -limit) || *v > limit) {
            return c.Fail(Which(k / 4, count) + "'" + word + "' is not " +
                          (time ? "a time in seconds (0..1e9)" : "a value in milli-g (-1e6..1e6)"));
        }
        // Compares with the time four slots back, already stored by this loop. Equal times pass;
        // only a step back is refused. In the message k / 4, which counts from 0 for this sample,
        // is the previous one's number counted from 1: at k = 4, sample 2 is said to go back from
        // sample 1.
        if (time && k > 0 && *v < cmd.samples[k - 4]) {
            char text[128];
            std::snprintf(text, sizeof text, "time %.6f s goes back (sample %d was at %.6f s)", *v,
                          static_cast<int>(k / 4), cmd.samples[k - 4]);
            return c.Fail(Which(k / 4, count) + text);
        }
        cmd.samples[k] = *v;
    }
    // real gets the first sample only, however many the line has; samples holds them all.
    for (int i = 0; i < 4; ++i) cmd.real[i] = cmd.samples[i];
    return c.result;
}

Parsed ParseTrace(Context& c) {
    Command& cmd = c.result.command;
    const char* usage = c.usage;
    if (c.words.size() < 2) return c.Usage(usage);
    // Tested before the word is taken as a file, and quotes are already gone by now, so a
    // recording named stop has to be given with a path, such as ./stop.
    if (c.words[1] == "stop") {
        cmd.verb = Verb::TraceStop;
        if (!c.Arity(2)) return c.Usage("trace stop");
        return c.result;
    }
    cmd.verb = Verb::Trace;
    cmd.token = c.words[1];
    // A leading dash means FILE was left out and an option stands in its place.
    if (!cmd.token.empty() && cmd.token[0] == '-') return c.Usage(usage);
    std::string why;
    // Options start at word 2, after the command and the file.
    if (!ParseTraceOptions(c.words, 2, &cmd.trace, &why)) return c.Fail(why);
    return c.result;
}

// tilt X Y Z and gravity X Y Z: three int16 values.
Parsed ParseVector(Context& c) {
    Command& cmd = c.result.command;
    // Both words lead here from kCommands, so the verb is told from the word itself. The parsing
    // is otherwise the same.
    cmd.verb = c.words[0] == "tilt" ? Verb::Tilt : Verb::Gravity;
    if (!c.Arity(4)) return c.Usage();
    std::string why;
    for (int i = 0; i < 3; ++i) {
        if (!c.Signed(1 + i, INT16_MIN, INT16_MAX, &cmd.n[i], &why)) return c.Fail(why);
    }
    return c.result;
}

// Takes the full int32 range; degrees are not wrapped or limited to a circle here.
Parsed ParseAngle(Context& c) {
    Command& cmd = c.result.command;
    cmd.verb = Verb::Angle;
    if (!c.Arity(3)) return c.Usage();
    std::string why;
    for (int i = 0; i < 2; ++i) {
        if (!c.Signed(1 + i, INT32_MIN, INT32_MAX, &cmd.n[i], &why)) return c.Fail(why);
    }
    return c.result;
}

// pose NAME and orient N|NAME: an orientation code, by name (orient by number too).
Parsed ParseOrientation(Context& c) {
    Command& cmd = c.result.command;
    bool pose = c.words[0] == "pose";
    cmd.verb = pose ? Verb::Pose : Verb::Orient;
    if (!c.Arity(2)) return c.Usage();
    uint32_t code = 0;
    bool named = OrientationFromName(c.words[1], &code);
    // Only orient falls back to a number, decimal or hex: "orient 0x3" gives code 3, while "pose
    // 3" is refused.
    if (!named && !pose) {
        auto v = ParseSigned(c.words[1], 0, kOrientationCount - 1);
        // The comma puts both assignments under the if: named becomes true only when the number
        // was in range.
        if (v) code = static_cast<uint32_t>(*v), named = true;
    }
    if (!named) {
        return c.Fail("'" + c.words[1] +
                      "' is not an orientation (0-5, landscape, reverse-landscape, "
                      "portrait, upside-down, face-down, face-up)");
    }
    cmd.n[0] = code;
    return c.result;
}

Parsed ParseGesture(Context& c) {
    Command& cmd = c.result.command;
    cmd.verb = Verb::Gesture;
    // STEPS may be left out, which means one step.
    if (c.words.size() < 2 || c.words.size() > 3) return c.Usage();
    uint64_t direction = 0;
    if (c.words[1] == "cw") direction = kWheelClockwise;
    else if (c.words[1] == "ccw") direction = kWheelCounterClockwise;
    else return c.Usage();
    int64_t steps = 1;
    std::string why;
    if (c.words.size() == 3 && !c.Signed(2, 1, 255, &steps, &why)) return c.Fail(why);
    // Direction goes above the low byte, steps into it. The 1..255 limit keeps steps from spilling
    // into the direction: by the help's values, "gesture cw 3" packs to 0x803.
    cmd.bits = (direction << 8) | static_cast<uint64_t>(steps);
    return c.result;
}

Parsed ParseTouch(Context& c) {
    Command& cmd = c.result.command;
    cmd.verb = Verb::Touch;
    if (!c.Arity(2)) return c.Usage();
    // Both spellings of centre are taken, though the usage gives one.
    const std::string& where = c.words[1];
    uint64_t area = 0;
    if (where == "left") area = kAreaLeft;
    else if (where == "right") area = kAreaRight;
    else if (where == "wheel") area = kAreaWheel;
    else if (where == "centre" || where == "center") area = kAreaCentre;
    else return c.Usage();
    cmd.bits = (area << 8) | kTouchPressed;
    return c.result;
}

// A command of one number in [min, max] (wait, event-lag).
template <Verb V, int64_t Min, int64_t Max>
Parsed ParseCount(Context& c) {
    Command& cmd = c.result.command;
    // Verb and limits are template arguments, so each instance is a plain function that fits the
    // parse pointer in CommandEntry.
    cmd.verb = V;
    if (!c.Arity(2)) return c.Usage();
    std::string why;
    if (!c.Signed(1, Min, Max, &cmd.n[0], &why)) return c.Fail(why);
    return c.result;
}

Parsed ParseDemo(Context& c) {
    Command& cmd = c.result.command;
    cmd.verb = Verb::Demo;
    if (!c.Arity(2) || (c.words[1] != "on" && c.words[1] != "off")) return c.Usage();
    // CommandReader::IsStop reads this flag: demo on ends a trace, demo off does not.
    cmd.on = c.words[1] == "on";
    return c.result;
}

Parsed ParseSync(Context& c) {
    Command& cmd = c.result.command;
    cmd.verb = Verb::Sync;
    if (!c.Arity(2)) return c.Usage();
    // The token comes with its quotes removed: sync "a b" gives a b, and a pair of empty quotes is
    // accepted as an empty token.
    cmd.token = c.words[1];
    return c.result;
}

Parsed ParseShake(Context& c) {
    Command& cmd = c.result.command;
    cmd.verb = Verb::Shake;
    // Set before the optional word is read, so a bare "shake" keeps it.
    cmd.n[0] = kShakeDefaultMs;
    if (c.words.size() > 2) return c.Usage();
    std::string why;
    if (c.words.size() == 2 && !c.Signed(1, 1, 60000, &cmd.n[0], &why)) return c.Fail(why);
    return c.result;
}

Parsed ParseQuit(Context& c) {
    c.result.command.verb = Verb::Quit;
    // An extra word makes the line Bad, and IsStop ignores entries that are not Ok, so "quit now"
    // neither ends the service nor counts as a stop.
    if (!c.Arity(1)) return c.Usage();
    return c.result;
}

// A state the handset is in from the start: here it is applied as it comes, while a tool playing
// a scenario gives these lines to the service before the viewer is up (--start-state), so that
// the viewer sees no change of them.
Parsed ParseStart(Context& c) {
    // The raw line is compared, not words[0]: a quoted "start" is the same word after splitting,
    // but cutting five characters from the line would then split it in the wrong place.
    size_t at = c.line.find_first_not_of(" \t");
    if (c.words.size() < 2 || c.line.compare(at, 5, "start") != 0) return c.Usage();
    // The rest of the line is parsed as a command of its own, so it gets the same checks and the
    // same Command as without start. Each level removes at least five characters, so the recursion
    // ends.
    Parsed inner = ParseCommand(c.line.substr(at + 5));
    // The inner message is passed on as it is and quotes only the inner command: "start tilt 1"
    // reports "tilt 1: usage: tilt X Y Z".
    if (inner.kind == Parsed::Bad) return inner;
    // Judged by verb, not by word, because "raw" covers both: raw orient is a start state, raw
    // gesture and raw touch are not.
    if (!IsStartState(inner.command.verb)) return c.Usage();
    return inner;
}

// Every command: its first word, the usage an error gives, its parser, and what --help says of
// it (in this order; the description starts at column 25).
struct CommandEntry {
    const char* verb;
    const char* usage;
    // Called by ParseCommand with kind already Ok; a parser changes that only through Fail.
    Parsed (*parse)(Context&);
    const char* help;
};

// Both ParseCommand and GrammarHelp walk this table, so an entry added here is parsed and listed
// together. Whether its verb ends a trace or may follow start is decided apart, in
// CommandReader::IsStop and IsStartState.
const CommandEntry kCommands[] = {
    {"tilt", "tilt X Y Z", ParseVector,
     "  tilt X Y Z             raw TiltX/TiltY/TiltZ (int16); pauses the demo\n"},
    {"angle", "angle X Y", ParseAngle,
     "  angle X Y              raw AngleX/AngleY (int32, degrees); pauses the demo\n"},
    {"gravity", "gravity X Y Z (milli-g)", ParseVector,
     "  gravity X Y Z          pose the handset by its gravity vector in milli-g (1000 = 1 g);\n"
     "                         readings and orientation follow; pauses the demo\n"},
    {"pose", "pose NAME", ParseOrientation,
     "  pose NAME              one of the six orientation presets, readings and orientation together;\n"
     "                         pauses the demo\n"},
    {"orient", "orient N|NAME", ParseOrientation,
     "  orient N|NAME          write orientation code N (0-5) to EventChanged; pauses the demo\n"
     "                         names: landscape(0) reverse-landscape|rev-landscape(1) portrait(2)\n"
     "                                upside-down(3) face-down(4) face-up(5)\n"},
    {"gesture", "gesture cw|ccw [STEPS 1-255]", ParseGesture,
     "  gesture cw|ccw [STEPS] wheel turn 0x4C8, wParam 0x800|STEPS (cw) or 0x900|STEPS (ccw), STEPS 1-255\n"},
    {"touch", "touch left|right|wheel|centre", ParseTouch,
     "  touch left|right|wheel|centre\n"
     "                         touch 0x4D1, wParam AREA<<8 | 1 (AREA 0x52, 0x58, 0x44, 0x11)\n"},
    {"raw", "raw orient VALUE | raw gesture WPARAM | raw touch WPARAM", ParseRaw,
     "  raw orient VALUE       write any 32-bit VALUE to EventChanged; pauses the demo\n"
     "  raw gesture WPARAM     post 0x4C8 with any wParam\n"
     "  raw touch WPARAM       post 0x4D1 with any wParam\n"
     "                         (wheel turns need mode 4 set, touches mode 5, on the HTCNavOpen window)\n"},
    {"wait", "wait MS", ParseCount<Verb::Wait, 0, 24LL * 3600 * 1000>,
     "  wait MS                pause the command stream\n"},
    {"fault",
     "fault sensor-open|set-mode-4|set-mode-5|close-mode-4|close-mode-5 [ERR] | "
     "fault nav-open RESULT [ERR] | fault clear [NAME]",
     ParseFault,
     "  fault sensor-open [ERR]        HTCSensorOpen returns 0\n"
     "  fault nav-open RESULT [ERR]    HTCNavOpen returns RESULT (anything but 1)\n"
     "  fault set-mode-4 [ERR]         HTCNavSetMode(.., 4) returns 0; likewise set-mode-5\n"
     "  fault close-mode-4 [ERR]       HTCNavClose(4) returns 0; likewise close-mode-5\n"
     "  fault clear [NAME]             clear all faults, or one\n"
     "                         ERR (the last error set) defaults to 0x2000FA17\n"},
    {"demo", "demo on|off", ParseDemo,
     "  demo on|off            resume / pause the demo motion\n"},
    {"event-lag", "event-lag MS", ParseCount<Verb::EventLag, 0, 60000>,
     "  event-lag MS           from now on the service takes MS to notice each set of the service\n"
     "                         event (a slow handset; the libraries wait up to 1 s for it)\n"},
    {"sync", "sync TOKEN", ParseSync,
     "  sync TOKEN             print \"sync TOKEN\"\n"},
    {"trace",
     "trace FILE [--speed X] [--loop] [--from S] [--to S] [--fast-to S] [--units g|mg|m/s2] "
     "[--time-units s|ms] [--gravity] | trace stop",
     ParseTrace,
     "  trace FILE [OPTIONS]   play an accelerometer recording as the handset's motion (options as\n"
     "                         --speed ... --gravity above); pauses the demo\n"
     "  trace stop             stop playing; the handset holds the last sample\n"},
    {"shake", "shake [MS]", ParseShake,
     "  shake [MS]             shake the handset for MS (default 1000), then back to its pose\n"},
    {"sample", "sample T X Y Z [T X Y Z ...] (seconds, milli-g) | sample end", ParseSample,
     "  sample T X Y Z [T X Y Z ...]\n"
     "                         samples of a live feed, applied at once and in order: T seconds in\n"
     "                         the phone's time (never going back), X Y Z milli-g in the handset's\n"
     "                         direction; readings follow, the orientation through the recordings'\n"
     "                         tracker; one answer for the line, a bad sample in it applies none;\n"
     "                         pauses the demo, stops a trace\n"
     "  sample end             the feed has ended: the handset rests in its last sample\n"},
    {"start", "start tilt|angle|gravity|pose|orient|raw orient|demo|fault|event-lag ...", ParseStart,
     "  start STATE            STATE, one of the commands tilt ... event-lag above; a tool playing\n"
     "                         a scenario gives its start lines as --start-state, before the viewer\n"},
    {"quit", "quit", ParseQuit,
     "  quit                   end the service (so does the end of stdin)\n"},
};

// Printed exactly as laid out here, ahead of the commands. The limits and unit names for the trace
// options repeat what ParseTraceOptions enforces, so the two have to change together.
const char kOptionsHelp[] = R"(usage: gsensor-service [options]
  --ack              print "ready" once up, then "ok N" / "error N" after each command,
                     and "state demo=on|off trace=playing|none" then and at every change;
                     while a trace plays, "trace at=S total=S" once a second and at its end
  --demo             start with the demo motion running
  --script FILE      run FILE's commands first (each "ok FILE:N" with --ack), then stdin
  --no-stdin         do not read stdin; run until a quit command or until killed
  --fault NAME[=VALUE[,ERR]]   arm a fault at start-up (as "fault NAME VALUE ERR")
  --start-state LINE a state command (tilt, angle, gravity, pose, orient, raw orient, demo,
                     fault, event-lag) applied before "ready", in the order given: where the
                     handset is when a viewer first looks (a scenario's "start" lines)
  --trace FILE       play a recording from the start (as the trace command); with
    --speed X        play X times as fast (0.01 to 1000)
    --loop           start again at the end
    --from S, --to S play only seconds S.. of it / stop at S (from its first sample)
    --fast-to S      play the samples before second S at once (each in order, the
                     orientation in the recording's time), from S on at --speed
    --units g|mg|m/s2  unit of columns that do not name one (default m/s2)
    --time-units s|ms  unit of a time column that does not name one (default s)
    --gravity        the recording is the gravity vector (lying face up z = -1 g), as the
                     handset's readings are; without it z = +1 g face up, as phone apps record
  --trace-timing FILE  write each applied sample's line, due and applied time (us) to FILE
  --help             this text
)";

}  // namespace

// Quotes may open anywhere in a word and join with what touches them: a"b c"d is the one word ab
// cd. A # starts a comment only where a word would begin, so a#b is a word. There is no escape for
// a quote inside quotes. *error is written only on failure, so it must come in empty for the
// caller to tell.
std::vector<std::string> SplitWords(const std::string& line, std::string* error) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        if (i >= line.size() || line[i] == '#') break;  // the rest of the line is a comment
        std::string word;
        while (i < line.size() && !IsBlank(line[i])) {
            if (line[i] == '"') {
                // The search starts after the opening quote, and blanks and # up to the closing
                // one are taken literally.
                size_t close = line.find('"', i + 1);
                if (close == std::string::npos) {
                    *error = "a double quote is not closed";
                    return words;
                }
                word.append(line, i + 1, close - i - 1);
                i = close + 1;
            } else {
                word += line[i++];
            }
        }
        // Pushed even when empty: a pair of empty quotes counts as a word for the parsers' arity
        // checks.
        words.push_back(word);
    }
    return words;
}

// Matches exactly, case included; on false *unit is left as it was.
bool ParseAccelUnit(const std::string& text, AccelUnit* unit) {
    if (text == "g") *unit = AccelUnit::G;
    else if (text == "mg") *unit = AccelUnit::MilliG;
    else if (text == "m/s2" || text == "m/s^2") *unit = AccelUnit::MetrePerSecond2;
    else return false;
    return true;
}

// Reads options from words[first] on and writes each into *o as it goes, so after a false return
// *o may be partly changed. An option given twice keeps its last value.
bool ParseTraceOptions(const std::vector<std::string>& words, size_t first, TraceOptions* o,
                       std::string* error) {
    for (size_t i = first; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--loop") {
            o->loop = true;
            continue;
        }
        if (w == "--gravity") {
            o->gravity = true;
            continue;
        }
        // The name is checked before the value, so a mistyped last option is reported as unknown,
        // not as needing a value.
        if (w != "--speed" && w != "--from" && w != "--to" && w != "--fast-to" && w != "--units" &&
            w != "--time-units") {
            *error = "unknown trace option '" + w + "'";
            return false;
        }
        if (i + 1 >= words.size()) {
            *error = w + " needs a value";
            return false;
        }
        // Takes the next word whatever it looks like and steps over it: in "--from --loop" the
        // value is "--loop", refused as not a time.
        const std::string& v = words[++i];
        if (w == "--units") {
            if (!ParseAccelUnit(v, &o->units)) {
                *error = "unknown unit '" + v + "' (g, mg or m/s2)";
                return false;
            }
        } else if (w == "--time-units") {
            if (v == "s") o->timeUnit = TimeUnit::Seconds;
            else if (v == "ms") o->timeUnit = TimeUnit::Milliseconds;
            else {
                *error = "unknown time unit '" + v + "' (s or ms)";
                return false;
            }
        } else {
            auto x = ParseReal(v);
            // Speed is limited to 0.01..1000; the three times need only be 0 or more. An empty x
            // makes ok false before it is dereferenced.
            bool ok = x && (w == "--speed" ? *x >= 0.01 && *x <= 1000 : *x >= 0);
            if (!ok) {
                *error = w == "--speed" ? "--speed '" + v + "' is not a factor in 0.01..1000"
                                        : w + " '" + v + "' is not a time in seconds (0 or more)";
                return false;
            }
            (w == "--speed" ? o->speed : w == "--from" ? o->from : w == "--to" ? o->to : o->fastTo) = *x;
        }
    }
    // Checked after the loop because the options come in any order. The loop stores only times of
    // 0 or more, so a negative to is one the caller left there and skips the test. "--from 5 --to
    // 5" is refused: nothing lies between.
    if (o->to >= 0 && o->to <= o->from) {
        *error = "--to must come after --from";
        return false;
    }
    return true;
}

// Refuses control bytes and text that is not UTF-8. The column counts bytes from 1, so a two-byte
// character moves it by two.
bool CheckLineBytes(const std::string& line, std::string* error) {
    for (size_t i = 0; i < line.size();) {
        unsigned char b = static_cast<unsigned char>(line[i]);
        // Has to come before the UTF-8 test, which accepts control bytes as ordinary one-byte
        // characters.
        if (IsControl(b)) {
            *error = "control byte " + Escaped(b) + " at column " + std::to_string(i + 1);
            return false;
        }
        size_t n = Utf8Length(line, i);
        if (n == 0) {
            *error = "not UTF-8 text: byte " + Escaped(b) + " at column " + std::to_string(i + 1);
            return false;
        }
        i += n;
    }
    return true;
}

// Makes any bytes fit for a message, including lines CheckLineBytes has refused. An escaped byte
// counts as one character towards kQuotedChars, though it prints as up to four.
std::string QuoteText(const std::string& line) {
    std::string out;
    size_t chars = 0;
    size_t i = 0;
    for (; i < line.size() && chars < kQuotedChars; ++chars) {
        unsigned char b = static_cast<unsigned char>(line[i]);
        // Control bytes and bytes that are not UTF-8 both end up as 0 and are escaped one at a
        // time, so the text after them is read afresh.
        size_t n = IsControl(b) ? 0 : Utf8Length(line, i);
        if (n == 0) {
            out += Escaped(b);
            ++i;
        } else {
            out.append(line, i, n);
            i += n;
        }
    }
    if (i < line.size()) {
        // Nothing more is copied; the loop goes on counting so that the suffix gives the length of
        // the whole line, not of the part left out. A byte that is not UTF-8 still advances by
        // one, or the loop would not end.
        for (; i < line.size(); ++chars) {
            size_t n = Utf8Length(line, i);
            i += n ? n : 1;
        }
        out += "... (" + std::to_string(chars) + " characters)";
    }
    return out;
}

std::optional<int64_t> ParseSigned(const std::string& text, int64_t min, int64_t max) {
    auto m = ParseMagnitude(text);
    if (!m) return std::nullopt;
    if (m->negative) {
        // INT64_MIN has a magnitude one above INT64_MAX. It is allowed here and mapped by hand
        // below, because that magnitude does not fit an int64_t to be negated.
        if (m->value > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        int64_t v = m->value == static_cast<uint64_t>(INT64_MAX) + 1
                        ? INT64_MIN
                        : -static_cast<int64_t>(m->value);
        if (v < min || v > max) return std::nullopt;
        return v;
    }
    // Without this, a value from 2^63 up would turn negative in the cast and could land inside the
    // range.
    if (m->value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    int64_t v = static_cast<int64_t>(m->value);
    if (v < min || v > max) return std::nullopt;
    return v;
}

// Accepts what fits the width as unsigned or as two's complement: for 32 bits, -0x80000000 to
// 0xFFFFFFFF. bits must be at least 1, since the sign limit shifts by bits - 1.
std::optional<uint64_t> ParseBits(const std::string& text, int bits) {
    auto m = ParseMagnitude(text);
    if (!m) return std::nullopt;
    // Shifting a 64-bit value by 64 is undefined, so full width gets its mask directly.
    uint64_t mask = bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
    if (!m->negative) {
        if (m->value > mask) return std::nullopt;
        return m->value;
    }
    if (m->value > (1ULL << (bits - 1))) return std::nullopt;
    // Unsigned subtraction wraps, and the mask cuts the result to the width: "-1" in 32 bits gives
    // 0xFFFFFFFF.
    return (0 - m->value) & mask;
}

// Takes any int, the -1 of FaultFromName included. The returned text is static and needs no
// freeing.
const char* FaultName(int fault) {
    return fault >= 0 && fault < FaultCount ? kFaultNames[fault] : "unknown";
}

// Gives the FaultId for an exact name, or -1, which ParseFault tests as below zero.
int FaultFromName(const std::string& name) {
    for (int i = 0; i < FaultCount; ++i) {
        if (name == kFaultNames[i]) return i;
    }
    return -1;
}

// Both IsStartState and CommandReader::IsStop build on this, so a verb added here becomes a legal
// start state and also ends a trace.
bool IsPose(Verb verb) {
    switch (verb) {
        case Verb::Tilt:
        case Verb::Angle:
        case Verb::Gravity:
        case Verb::Pose:
        case Verb::Orient:
        case Verb::RawOrient:
            return true;
        default:
            return false;
    }
}

bool IsStartState(Verb verb) {
    return IsPose(verb) || verb == Verb::Demo || verb == Verb::Fault || verb == Verb::FaultClear ||
           verb == Verb::EventLag;
}

// Checks bytes, then splits words, then hands over to the parser whose verb equals the first word.
// Every refusal comes back as Bad with a message; nothing is printed or applied here.
Parsed ParseCommand(const std::string& line) {
    std::string why;
    Parsed refused;
    refused.kind = Parsed::Bad;
    if (!CheckLineBytes(line, &why)) {
        refused.error = why + " in '" + QuoteText(line) + "'";
        return refused;
    }
    std::vector<std::string> words = SplitWords(line, &why);
    // SplitWords reports an unclosed quote only through why, which is still empty here because
    // CheckLineBytes writes it only when it fails.
    if (!why.empty()) {
        refused.error = why + " in '" + QuoteText(line) + "'";
        return refused;
    }
    Context c{line, words, {}, ""};
    // A blank or comment-only line leaves before kind is set to Ok, so it keeps the kind a new
    // Parsed has; CommandReader skips Blank ones.
    if (words.empty()) return c.result;
    for (const CommandEntry& entry : kCommands) {
        if (words[0] != entry.verb) continue;
        // Set before the parser runs, as the parsers return result without touching kind when all
        // is well.
        c.result.kind = Parsed::Ok;
        c.usage = entry.usage;
        return entry.parse(c);
    }
    c.result.kind = Parsed::Bad;
    c.result.error = "unknown command '" + QuoteText(line) + "'";
    return c.result;
}

const char* GrammarHelp() {
    // Built once, on the first call, and kept for the life of the program, so the returned pointer
    // stays valid and callers must not free it.
    static const std::string text = [] {
        std::string t = kOptionsHelp;
        t += "\nCommands, one a line; blank lines and # comments are ignored. Numbers are decimal or "
             "0x-hex.\n";
        for (const CommandEntry& entry : kCommands) t += entry.help;
        return t;
    }();
    return text.c_str();
}

}  // namespace handset
