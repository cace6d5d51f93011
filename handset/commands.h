// The service's command language: one command a line, parsed into a Command the service applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace handset {

enum class Verb {
    Tilt,        // n[0..2] = TiltX, TiltY, TiltZ
    Angle,       // n[0] = AngleX, n[1] = AngleY
    Gravity,     // n[0..2] = milli-g
    Pose,        // n[0] = orientation code
    Orient,      // n[0] = orientation code
    RawOrient,   // bits = EventChanged value
    Gesture,     // bits = wParam
    Touch,       // bits = wParam
    RawGesture,  // bits = wParam
    RawTouch,    // bits = wParam
    Wait,        // n[0] = milliseconds
    Fault,       // fault, faultResult, faultError
    FaultClear,  // fault, or -1 for all
    Demo,        // on
    EventLag,    // n[0] = milliseconds
    Sync,        // token
    Trace,       // token = file, trace = its options
    TraceStop,
    Shake,       // n[0] = milliseconds
    Sample,      // samples = T X Y Z of each streamed sample, in order (real[0..3] the first's)
    SampleEnd,   // the stream has ended
    Quit,
};

enum class AccelUnit { Unset, G, MilliG, MetrePerSecond2 };
enum class TimeUnit { Unset, Seconds, Milliseconds };

// How a recording is played: times in seconds of the recording, from its first sample.
struct TraceOptions {
    double speed = 1.0;
    bool loop = false;
    double from = 0;
    double to = -1;  // negative: to the end
    double fastTo = 0;  // samples before it are played at once, then at speed (a cue)
    AccelUnit units = AccelUnit::Unset;  // where the file does not say; m/s^2 then
    TimeUnit timeUnit = TimeUnit::Unset;  // likewise for a time column; seconds then
    bool gravity = false;  // the recording is already the gravity vector, not the force felt
};

struct Command {
    Verb verb = Verb::Quit;
    int64_t n[3] = {0, 0, 0};
    uint64_t bits = 0;
    int fault = -1;
    int32_t faultResult = 0;
    uint32_t faultError = 0;
    bool on = false;
    double real[4] = {0, 0, 0, 0};
    std::vector<double> samples;  // Sample: four values a sample, seconds then milli-g
    std::string token;
    TraceOptions trace;
};

struct Parsed {
    enum Kind { Blank, Ok, Bad } kind = Blank;
    Command command;
    std::string error;  // for Bad: says what is wrong and quotes the line
};

Parsed ParseCommand(const std::string& line);

// The commands that inject a pose (readings, orientation or both): each takes the handset over
// from the demo, a recording or a live feed.
bool IsPose(Verb verb);
// The commands that set where the handset is (a pose, the demo, a fault, the event lag), which a
// scenario's start lines and --start-state take.
bool IsStartState(Verb verb);

// The words of a line: split at blanks, a double-quoted stretch kept whole (without its quotes),
// a word starting with an unquoted # ends the line. Sets *error for an unclosed quote.
std::vector<std::string> SplitWords(const std::string& line, std::string* error);

// Parses trace options from words[first..]; false with *error naming the bad word.
bool ParseTraceOptions(const std::vector<std::string>& words, size_t first, TraceOptions* options,
                       std::string* error);
bool ParseAccelUnit(const std::string& text, AccelUnit* unit);

// Lines come in as bytes. A control byte (below 0x20 but TAB, or DEL) or bytes that are not
// UTF-8 make the line unusable; *error says which and where.
bool CheckLineBytes(const std::string& line, std::string* error);
// The line as a message shows it: control bytes and bytes that are not UTF-8 escaped (\0, \x1a),
// cut after kQuotedChars characters with the line's length.
constexpr size_t kQuotedChars = 200;
std::string QuoteText(const std::string& line);

// Decimal or 0x-hex, optionally signed, within [min, max].
std::optional<int64_t> ParseSigned(const std::string& text, int64_t min, int64_t max);
// A value of the given width (32 or 64 bits): unsigned up to 2^bits - 1, or negative down to
// -2^(bits-1), returned as its two's-complement bit pattern.
std::optional<uint64_t> ParseBits(const std::string& text, int bits);

const char* FaultName(int fault);
int FaultFromName(const std::string& name);  // -1 if unknown

// The text --help prints.
const char* GrammarHelp();

}  // namespace handset
