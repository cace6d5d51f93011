// The service's command language: one command a line, parsed into a Command the service applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
    Quit,
};

struct Command {
    Verb verb = Verb::Quit;
    int64_t n[3] = {0, 0, 0};
    uint64_t bits = 0;
    int fault = -1;
    int32_t faultResult = 0;
    uint32_t faultError = 0;
    bool on = false;
    std::string token;
};

struct Parsed {
    enum Kind { Blank, Ok, Bad } kind = Blank;
    Command command;
    std::string error;  // for Bad: says what is wrong and quotes the line
};

Parsed ParseCommand(const std::string& line);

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
