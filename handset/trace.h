// Accelerometer recordings read as they play: the format found from the header line, each sample
// turned into the handset's frame and unit (milli-g, the gravity vector).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "motion.h"

namespace handset {

struct TraceSample {
    double t = 0;      // seconds from the recording's first sample
    Vec3 milliG;       // the handset's direction: lying face up (0, 0, -1000)
    int64_t line = 0;  // where it was in the file
};

// Reads lines of any length from a byte stream, a buffer at a time.
class LineSource {
public:
    virtual ~LineSource() = default;
    // false at the end; *line has no line break (a CR before the LF is dropped).
    virtual bool Next(std::string* line) = 0;
    virtual bool Rewind() = 0;
    // Bytes the last line had: more than Next gave when it was cut at 1 MiB.
    virtual size_t FullLength() const = 0;
    virtual std::string Failure() const { return {}; }  // a read error, if Next stopped on one
};

// A file, read through a 256 KiB buffer.
std::unique_ptr<LineSource> OpenFileLines(const std::wstring& path, std::string* error);
// A handle the caller keeps (standard input): bytes as they are, no text-mode end at Ctrl-Z.
std::unique_ptr<LineSource> HandleLines(HANDLE handle);
// Text already in memory (the tests' recordings).
std::unique_ptr<LineSource> TextLines(std::string text);

class TraceReader {
public:
    // Reads the header and the first sample; false with *error ("line N: ...") when the file
    // is no recording this reader knows, or has no sample.
    bool Open(std::unique_ptr<LineSource> source, const TraceOptions& options, std::string* error);
    // The next sample in file order (the first one included); false at the end, or with *error
    // set ("line N: ...") for a bad line or time that goes backwards.
    bool Next(TraceSample* sample, std::string* error);
    // Back to the first sample, for --loop.
    bool Rewind(std::string* error);
    // Next gives up (false, no error) between two lines once *flag is set: a player asked to
    // stop does not read on through blank lines first.
    void SetCancel(const std::atomic<bool>* flag) { cancel_ = flag; }
    // What the header was taken for: "phyphox", "Sensor Logger", "CSV", "t x y z".
    const std::string& Format() const { return format_; }

private:
    struct Column {
        int index = -1;
        double scale = 1;  // to seconds or to milli-g in the recording's direction
    };
    bool ReadHeader(std::string* error);
    bool ParseLine(const std::string& line, TraceSample* sample, std::string* error);
    std::vector<std::string> Fields(const std::string& line) const;
    bool Number(std::string field, double* value) const;

    std::unique_ptr<LineSource> source_;
    TraceOptions options_;
    std::string format_;
    char separator_ = ',';  // ' ' for whitespace
    bool decimalComma_ = false;
    Column time_, axis_[3];
    size_t needed_ = 0;  // fields a data line must have
    int64_t line_ = 0;
    int64_t headerLines_ = 0;
    bool haveFirst_ = false;
    double firstTime_ = 0, lastTime_ = 0;
    bool pending_ = false;  // the first sample, read by Open, not yet handed out
    TraceSample first_;
    std::vector<std::string> names_;
    const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace handset
