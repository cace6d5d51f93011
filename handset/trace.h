// Accelerometer recordings read as they play: the dialect found once from the first line (the
// separator and decimal mark, the header, the columns, the units), then every line read by it,
// each sample turned into the handset's frame and unit (milli-g, the gravity vector).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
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

// Whether a reader is to stop now, looked at between lines, once a buffer and every few
// milliseconds of a wait for bytes.
using StopCheck = std::function<bool()>;
inline StopCheck StopWhen(const std::atomic<bool>* flag) {
    return flag ? StopCheck([flag] { return flag->load(); }) : StopCheck();
}

// Lines are kept up to this many bytes; past it a line is too long.
constexpr size_t kMaxLineBytes = 1 << 20;

// Reads lines of any length from a byte stream, a buffer at a time.
class LineSource {
public:
    virtual ~LineSource() = default;
    // false at the end, or once a cancel is set; *line has no line break (a CR before the LF is
    // dropped).
    virtual bool Next(std::string* line) = 0;
    virtual bool Rewind() = 0;
    // Bytes the last line had: more than Next gave when it was cut at kMaxLineBytes. With
    // StopAtCap the rest of such a line is not read (its length is then only known to be over
    // the cap); otherwise it is read through to its line feed, and not kept.
    virtual size_t FullLength() const = 0;
    void StopAtCap() { stopAtCap_ = true; }
    bool StopsAtCap() const { return stopAtCap_; }
    // Once *flag is set Next gives up, wherever it is: within a line however long, or waiting
    // on a pipe for bytes that do not come. A stop is heard within milliseconds on any input.
    void SetCancel(StopCheck check) { cancel_ = std::move(check); }
    bool Cancelled() const { return cancel_ && cancel_(); }
    virtual std::string Failure() const { return {}; }  // a read error, if Next stopped on one
    // The last line Next gave ended with the input, not with a line feed: a recording cut while
    // it was written.
    virtual bool Unterminated() const { return false; }
    // Up to bytes of the input's end, leaving where Next reads alone; false when the input has
    // no end to look at (a pipe, a console).
    virtual bool Tail(size_t /*bytes*/, std::string* /*text*/) { return false; }

protected:
    StopCheck cancel_;
    bool stopAtCap_ = false;
};

// A file, read through a 256 KiB buffer.
std::unique_ptr<LineSource> OpenFileLines(const std::wstring& path, std::string* error);
// A handle the caller keeps (standard input): bytes as they are, no text-mode end at Ctrl-Z.
std::unique_ptr<LineSource> HandleLines(HANDLE handle);
// Text already in memory (the tests' recordings).
std::unique_ptr<LineSource> TextLines(std::string text);

// --- The dialect: one question each, answered from the first line that is not blank.

// How a line is cut into fields and how its numbers are written.
struct Separation {
    char separator = ',';  // ',', '\t', ';', or ' ' for runs of blanks
    char decimal = '.';    // ',' wherever the separator leaves the comma free
};
// The separator a header uses outside quotes: a tab, else a semicolon, else a comma, else
// blanks. phyphox writes its tab and semicolon exports with decimal commas.
Separation FindSeparation(const std::string& header);
// The fields of a line; quotes are kept (a quoted separator is no separator), runs of blanks
// are one separator for ' '.
std::vector<std::string> SplitFields(const std::string& line, char separator);

// What a field holds: a number, nothing (a blank cell, NaN: a sensor that had no value then),
// or something that is no number.
enum class Cell { Number, Empty, Bad };
Cell ReadCell(const std::string& field, char decimal, double* value);

// A header is a line with a field that is not a number (a blank cell is no number either).
bool IsHeader(const std::vector<std::string>& fields, char decimal);

// Which fields hold the time and the x, y, z axes, from the header's names, and the units the
// names give ("Time (s)", "x_mg", "z [m/s^2]"; "" where a name gives none).
struct Columns {
    int time = -1;
    int axis[3] = {-1, -1, -1};
    std::string timeBase;  // the time column's name without its unit: "t", "seconds elapsed"
    std::string timeUnit, axisUnit[3];
    std::string format;  // "phyphox", "Sensor Logger", "CSV"
};
bool FindColumns(const std::vector<std::string>& names, Columns* columns, std::string* error);

// Seconds per unit of the time column and milli-g per unit of each axis, in the handset's
// direction (phone apps record the force felt, the opposite of gravity, unless --gravity).
struct Scales {
    double time = 1;
    double axis[3] = {1, 1, 1};
    bool axesNamed = false;  // the header gives an axis unit, so --units does not apply
};
bool FindScales(const Columns& columns, const std::vector<std::string>& names,
                const TraceOptions& options, Scales* scales, std::string* error);

// Everything the line reader needs.
struct Dialect {
    Separation separation;
    bool header = true;  // false: the first line is already a sample, t x y z
    Columns columns;
    Scales scales;
    std::vector<std::string> names;  // the header's fields (t, x, y, z without one), for messages
    size_t needed = 0;               // fields a data line must have
};
// From the first line that is not blank (its BOM gone); *error says what is wrong and quotes it.
bool FindDialect(const std::string& first, const TraceOptions& options, Dialect* dialect,
                 std::string* error);

// One data line read by the dialect, in seconds and milli-g (the recording's own clock).
struct Row {
    enum Kind {
        Sample,
        NoValue,  // a blank or NaN cell; timeKnown says whether t is there
        Short,    // fewer fields than the header
        Bad,      // a field that is no number, or a sample past 1000 g
    } kind = Bad;
    double t = 0;
    bool timeKnown = false;
    Vec3 milliG;
    double fileLength = 0;  // the sample's length in the file's own units
    std::string why;        // for Short and Bad
    // Bad only for the line's last field, which reads as the start of a number (an open quote,
    // an exponent without its digits): the line may have been cut there.
    bool cutField = false;
};
constexpr double kMaxTraceMilliG = 1000 * 1000.0;  // 1000 g: beyond it a sample is no motion
Row ReadRow(const std::string& line, const Dialect& dialect);

// A word once the first samples are in, when their median length is 1 g in a unit other than
// the one assumed (no unit in the names): "" when it fits or fits no unit.
std::string UnitsNote(double medianFileLength, AccelUnit assumed);

// --- The reader: the line reader above applied to a source, one sample at a time.

class TraceReader {
public:
    // Reads the header and the first sample; false with *error ("line N: ...") when the file
    // is no recording this reader knows, or has no sample.
    bool Open(std::unique_ptr<LineSource> source, const TraceOptions& options, std::string* error);
    // The next sample in file order (the first one included); false at the end, or with *error
    // set ("line N: ...") for a bad line or time that goes backwards. A row without a value
    // gives the sample before it again, at its own time.
    bool Next(TraceSample* sample, std::string* error);
    // Back to the first sample, for --loop.
    bool Rewind(std::string* error);
    // Open, Rewind and Next give up (false, no error) once *flag is set, within a line or
    // between two: a player asked to stop does not read on through a long line, blank lines
    // or a wait on a pipe first.
    void SetCancel(StopCheck check);
    void SetCancel(const std::atomic<bool>* flag) { SetCancel(StopWhen(flag)); }
    bool Cancelled() const { return cancel_ && cancel_(); }
    // What the header was taken for: "phyphox", "Sensor Logger", "CSV", "t x y z".
    const std::string& Format() const { return dialect_.columns.format; }
    // Seconds from the first sample to the last, read from the file's end when it was opened;
    // negative when that could not be read (a pipe).
    double Length() const { return length_; }
    // Rows without a value in the first pass through the file.
    int64_t HeldRows() const { return held_; }
    // Sample lengths kept for the check of the units (at most its first second's).
    size_t KeptLengths() const { return fileLengths_.size(); }
    // What is to be said once, as it comes (a cut last line dropped, units that look wrong).
    std::vector<std::string> TakeNotes();

private:
    bool ReadHeader(std::string* error);
    std::string TooLong() const;  // the message for line_
    void MeasureLength();
    void CheckUnits(bool atEnd);

    std::unique_ptr<LineSource> source_;
    TraceOptions options_;
    Dialect dialect_;
    int64_t line_ = 0;
    std::string carried_;  // a first line without a header: the first sample, read again
    bool haveFirst_ = false;
    double firstTime_ = 0, lastTime_ = 0;
    bool havePrevious_ = false;
    Vec3 previous_;  // the sample a row without a value holds
    bool pending_ = false;  // the first sample, read by Open, not yet handed out
    TraceSample first_;
    int passes_ = 0;  // Opens so far: only the first pass counts, measures and says
    int64_t held_ = 0;
    double length_ = -1;
    bool unitsChecked_ = false;
    std::vector<double> fileLengths_;
    std::vector<std::string> notes_;
    StopCheck cancel_;
};

}  // namespace handset
