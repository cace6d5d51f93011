// Reading accelerometer recordings: phyphox's CSV exports (comma, tab, semicolon), Sensor Logger's
// TotalAcceleration.csv, plain CSV with named columns, blank-separated logs with or without a
// header; the dialect found once, then one sample at a time.
#include "trace.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace handset {
namespace {

constexpr double kStandardGravity = 9.80665;  // m/s^2 per g
// Allocated on the first refill, not in the constructor, so a source that is opened but not read
// costs no buffer.
constexpr size_t kBufferBytes = 256 * 1024;

class BufferedLines : public LineSource {
public:
    bool Next(std::string* line) override {
        line->clear();
        fullLength_ = 0;
        unterminated_ = false;
        for (;;) {
            if (pos_ >= end_) {
                // Looked at once a buffer: a line of any length, or a hole in a file, is read
                // a buffer at a time and a stop heard between any two.
                if (Cancelled()) return false;
                if (ended_ || !Fill()) {
                    if (Cancelled()) return false;
                    ended_ = true;
                    if (fullLength_ == 0 && !sawAny_) return false;
                    sawAny_ = false;
                    unterminated_ = true;
                    Finish(line);
                    return true;
                }
            }
            const char* start = buffer_.data() + pos_;
            const char* nl = static_cast<const char*>(memchr(start, '\n', end_ - pos_));
            size_t n = nl ? static_cast<size_t>(nl - start) : end_ - pos_;
            size_t room = kMaxLineBytes > line->size() ? kMaxLineBytes - line->size() : 0;
            line->append(start, std::min(n, room));
            fullLength_ += n;
            sawAny_ = true;
            pos_ += n;
            if (nl) {
                ++pos_;
                sawAny_ = false;
                Finish(line);
                return true;
            }
            // Past the cap a line is refused whatever follows: the rest need not be read, and
            // may never come (a pipe whose writer sends no line feed, a file's hole).
            if (stopAtCap_ && fullLength_ > kMaxLineBytes) return true;
        }
    }
    size_t FullLength() const override { return fullLength_; }
    std::string Failure() const override { return failure_; }
    bool Unterminated() const override { return unterminated_; }

protected:
    // Refills buffer_ from the start; false at the end, on an error (then failure_) or once
    // cancelled.
    virtual bool Read(char* into, size_t room, size_t* got) = 0;
    // Dropping the buffered bytes matters as much as clearing ended_: otherwise Next would first
    // serve the rest of the old buffer after a rewind.
    void Reset() {
        pos_ = end_ = 0;
        ended_ = sawAny_ = unterminated_ = false;
        failure_.clear();
    }
    std::string failure_;

private:
    bool Fill() {
        if (buffer_.empty()) buffer_.resize(kBufferBytes);
        size_t got = 0;
        pos_ = end_ = 0;
        if (!Read(buffer_.data(), buffer_.size(), &got) || got == 0) return false;
        end_ = got;
        return true;
    }
    void Finish(std::string* line) {
        if (fullLength_ <= kMaxLineBytes && !line->empty() && line->back() == '\r') {
            line->pop_back();
            --fullLength_;
        }
    }
    std::vector<char> buffer_;
    size_t pos_ = 0, end_ = 0;
    size_t fullLength_ = 0;
    bool ended_ = false;
    bool sawAny_ = false;  // bytes of a line without its LF yet
    bool unterminated_ = false;
};

// A handle read as it is (stdin), or a file opened for overlapped reads (OpenFileLines): those
// wait for their bytes in steps of a few milliseconds, a stop looked at between any two, so that
// a pipe whose writer sends nothing, a FIFO included, never holds a reader that is to stop.
class HandleSource : public BufferedLines {
public:
    HandleSource(HANDLE h, bool own, bool overlapped)
        : handle_(h), own_(own), disk_(GetFileType(h) == FILE_TYPE_DISK) {
        if (overlapped) event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~HandleSource() override {
        if (own_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        if (event_) CloseHandle(event_);
    }
    bool Rewind() override {
        if (event_) {
            if (!disk_) return false;
            offset_ = 0;
        } else {
            LARGE_INTEGER zero{};
            if (!SetFilePointerEx(handle_, zero, nullptr, FILE_BEGIN)) return false;
        }
        Reset();
        return true;
    }
    bool Tail(size_t bytes, std::string* text) override {
        LARGE_INTEGER size;
        if (!event_ || !disk_ || !GetFileSizeEx(handle_, &size)) return false;
        uint64_t at = static_cast<uint64_t>(std::max<LONGLONG>(size.QuadPart - static_cast<LONGLONG>(bytes), 0));
        text->assign(static_cast<size_t>(size.QuadPart - static_cast<LONGLONG>(at)), '\0');
        size_t got = 0;
        // Where Next reads is its own offset: this read leaves it alone.
        bool ok = text->empty() || ReadAt(at, text->data(), text->size(), &got) == Outcome::Read;
        text->resize(ok ? got : 0);
        return ok;
    }

protected:
    bool Read(char* into, size_t room, size_t* got) override {
        if (!event_) {
            DWORD n = 0;
            if (!ReadFile(handle_, into, static_cast<DWORD>(room), &n, nullptr)) {
                Failed(GetLastError());
                return false;
            }
            *got = n;
            return true;
        }
        if (ReadAt(offset_, into, room, got) != Outcome::Read) return false;
        if (disk_) offset_ += *got;
        return true;
    }

private:
    static constexpr DWORD kWaitStepMs = 5;
    enum class Outcome { Read, End, Cancelled };

    void Failed(DWORD e) {
        // A pipe whose writer has gone is the end of input, not a failure.
        if (e != ERROR_BROKEN_PIPE && e != ERROR_HANDLE_EOF) failure_ = "read failed (error " + std::to_string(e) + ")";
    }
    // One overlapped read at offset (a pipe has none); a stop cancels it while it waits.
    Outcome ReadAt(uint64_t offset, char* into, size_t room, size_t* got) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(offset);
        ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
        ov.hEvent = event_;
        ResetEvent(event_);
        DWORD n = 0;
        if (!ReadFile(handle_, into, static_cast<DWORD>(room), nullptr, &ov)) {
            DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) {
                Failed(e);
                return Outcome::End;
            }
            while (WaitForSingleObject(event_, kWaitStepMs) == WAIT_TIMEOUT) {
                if (Cancelled()) {
                    CancelIoEx(handle_, &ov);
                    GetOverlappedResult(handle_, &ov, &n, TRUE);  // the read is over before its buffer goes
                    return Outcome::Cancelled;
                }
            }
        }
        if (!GetOverlappedResult(handle_, &ov, &n, TRUE)) {
            Failed(GetLastError());
            return Outcome::End;
        }
        *got = n;
        return n > 0 ? Outcome::Read : Outcome::End;
    }

    HANDLE handle_;
    bool own_;
    bool disk_;
    HANDLE event_ = nullptr;  // overlapped reads
    uint64_t offset_ = 0;     // where the next read of a file starts
};

class TextSource : public BufferedLines {
public:
    explicit TextSource(std::string text) : text_(std::move(text)) {}
    bool Rewind() override {
        at_ = 0;
        Reset();
        return true;
    }
    // Copies from the text itself and leaves at_ alone, so lines still to come are not affected.
    bool Tail(size_t bytes, std::string* text) override {
        *text = text_.substr(text_.size() - std::min(bytes, text_.size()));
        return true;
    }

protected:
    bool Read(char* into, size_t room, size_t* got) override {
        // Small pieces, so that lines across a refill are exercised too.
        size_t n = std::min({room, text_.size() - at_, static_cast<size_t>(7)});
        std::copy(text_.begin() + at_, text_.begin() + at_ + n, into);
        at_ += n;
        *got = n;
        return n > 0;
    }

private:
    std::string text_;
    size_t at_ = 0;
};


std::string Lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // the UTF-8 bytes of a unit such as m/s² would be where char is signed.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// Blanks are trimmed both outside and inside the quotes. The outer pair is dropped and doubled
// quotes are halved: "a ""b""" becomes a "b". Text without a quote at both ends is returned
// trimmed and otherwise as it is.
std::string Unquote(std::string s) {
    s = Trim(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < s.size(); ++i) {
            out += s[i];
            if (s[i] == '"' && s[i + 1] == '"') ++i;  // "" inside quotes is one quote
        }
        return Trim(out);
    }
    return s;
}

bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

bool PlainNumber(const std::string& text, double* value) {
    // A recording has no hex floats and no "infinity", which the parsers would read.
    for (char ch : text) {
        if (!std::isdigit(static_cast<unsigned char>(ch)) && !std::strchr("+-.eE", ch)) return false;
    }
    // from_chars, not strtod: a cue reads millions of numbers, and this runtime's strtod takes
    // half a microsecond for each. It takes no '+', which strtod does.
    const char* begin = text.data();
    const char* end = begin + text.size();
    // One sign: from_chars takes a '-' after the '+' taken off here.
    if (begin != end && *begin == '+' && ++begin != end && (*begin == '-' || *begin == '+')) return false;
    double v = 0;
    std::from_chars_result r = std::from_chars(begin, end, v);
    if (begin == end || r.ptr != end) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars gives no value for one too small for a double, which is as good as 0; one
        // too large is refused below, as strtod makes it infinite.
        v = std::strtod(std::string(begin, end).c_str(), nullptr);
    } else if (r.ec != std::errc()) {
        return false;
    }
    if (!std::isfinite(v)) return false;
    *value = v;
    return true;
}

// What a number's first characters may be: a sign, digits, a point, an exponent without all its
// digits yet, after an open quote. A line cut inside its last field leaves that.
bool StartOfNumber(const std::string& field) {
    size_t i = 0;
    auto digits = [&] {
        size_t from = i;
        while (i < field.size() && std::isdigit(static_cast<unsigned char>(field[i]))) ++i;
        return i > from;
    };
    while (i < field.size() && IsBlank(field[i])) ++i;
    if (i < field.size() && field[i] == '"') ++i;
    if (i < field.size() && (field[i] == '-' || field[i] == '+')) ++i;
    digits();
    if (i < field.size() && (field[i] == '.' || field[i] == ',')) {
        ++i;
        digits();
    }
    if (i < field.size() && (field[i] == 'e' || field[i] == 'E')) {
        ++i;
        if (i < field.size() && (field[i] == '-' || field[i] == '+')) ++i;
        digits();
    }
    return i == field.size() && field.find('"', 1) == std::string::npos;
}

// A column name split into what it is and the unit it names: "Acceleration x (m/s^2)" gives
// "acceleration x" and "m/s^2", "t_ms" gives "t" and "ms", "x" gives "x" and nothing.
struct ColumnName {
    std::string base, unit;
};

// Decides whether the last word of a name without brackets is a unit. Without this test
// "seconds_elapsed" would lose "elapsed" as its unit. Spellings such as "m/s/s" or "ms^-2" are
// missing here, so they count only in brackets.
bool IsUnitWord(const std::string& w) {
    static const char* const kWords[] = {"s", "sec", "ms", "us", "ns", "g", "mg", "m/s^2", "m/s2",
                                         "mps2", "ms2", "m/s\xc2\xb2"};
    for (const char* k : kWords) {
        if (w == k) return true;
    }
    return false;
}

ColumnName SplitName(const std::string& raw) {
    std::string name = Lower(Unquote(raw));
    ColumnName c;
    char close = name.empty() ? 0 : name.back();
    // The last opening bracket is matched to the closing one, so an earlier bracket stays part of
    // the name.
    size_t open = close == ')' ? name.rfind('(') : close == ']' ? name.rfind('[') : std::string::npos;
    if (open != std::string::npos) {
        // The length leaves out both brackets: in "x (g)" the size is 5 and open is 2, which gives
        // one character, "g".
        c.unit = Trim(name.substr(open + 1, name.size() - open - 2));
        name = Trim(name.substr(0, open));
    } else {
        size_t cut = name.find_last_of("_ ");
        // "acceleration_x_mg" is cut to "acceleration_x" and "mg"; the loop below then makes the
        // base "acceleration x".
        if (cut != std::string::npos && IsUnitWord(name.substr(cut + 1))) {
            c.unit = name.substr(cut + 1);
            name = Trim(name.substr(0, cut));
        }
    }
    // Done after the unit is split off, so one spelling with blanks serves the comparisons in
    // FindColumns and AxisOf.
    for (char& ch : name) {
        if (ch == '_' || ch == '-') ch = ' ';
    }
    c.base = name;
    // "m / s^2" and "m/s^2" become the same unit for the scale tables.
    c.unit.erase(std::remove(c.unit.begin(), c.unit.end(), ' '), c.unit.end());
    return c;
}

bool IsAccelerationWord(const std::string& w) {
    return w == "acceleration" || w == "accel" || w == "acc" || w == "a";
}

// x, y or z (0-2) for "x", "acceleration x", "acc x", "a x", "ax", "accx"; -1 otherwise.
int AxisOf(const std::string& base) {
    std::vector<std::string> words = SplitFields(base, ' ');
    if (words.empty()) return -1;
    std::string last = words.back();
    char axis = last.empty() ? 0 : last.back();
    if (axis < 'x' || axis > 'z') return -1;
    last.pop_back();
    // What stands before the axis letter must itself be an acceleration word: "ax" leaves "a" and
    // passes, "max" leaves "ma" and does not.
    if (!last.empty() && !IsAccelerationWord(last)) return -1;  // "ax", "accx"
    // Words before the last must pass as well, which keeps out "gyro x" and "linear acceleration
    // x"; readings without gravity would give no tilt.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (!IsAccelerationWord(words[i])) return -1;
    }
    return axis - 'x';
}

// Seconds per unit of a time column; 0 for a unit that is no time unit.
double TimeScale(const std::string& unit) {
    if (unit == "s" || unit == "sec") return 1;
    if (unit == "ms") return 1e-3;
    if (unit == "us" || unit == "\xc2\xb5s") return 1e-6;
    if (unit == "ns") return 1e-9;
    return 0;
}

// Milli-g per unit of an axis column; 0 for a unit that is no acceleration unit.
double AccelScale(const std::string& unit) {
    if (unit == "g") return 1000;
    if (unit == "mg") return 1;
    if (unit == "m/s^2" || unit == "m/s2" || unit == "mps2" || unit == "ms2" ||
        unit == "m/s\xc2\xb2" || unit == "ms^-2" || unit == "m/s/s") {
        // About 101.97 milli-g per m/s^2, so 9.80665 comes out as 1000.
        return 1000 / kStandardGravity;
    }
    return 0;
}

// The default branch takes an unset unit as m/s^2. UnitsNote makes the same assumption, and the
// two must change together, or the hint would speak of a unit that was not applied.
double AccelScale(AccelUnit unit) {
    switch (unit) {
        case AccelUnit::G: return 1000;
        case AccelUnit::MilliG: return 1;
        default: return 1000 / kStandardGravity;
    }
}

std::string Line(int64_t n) { return "line " + std::to_string(n) + ": "; }

std::string Quoted(const std::string& line) { return " in '" + QuoteText(line) + "'"; }

}  // namespace

std::unique_ptr<LineSource> OpenFileLines(const std::wstring& path, std::string* error) {
    // Overlapped: a read of a pipe or a FIFO, which may never end, waits in steps a stop can end.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        *error = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND
                     ? "no such file"
                     : e == ERROR_ACCESS_DENIED ? "cannot be read (access denied)"
                                                : "cannot be opened (error " + std::to_string(e) + ")";
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        *error = "is a folder, not a file";
        return nullptr;
    }
    return std::make_unique<HandleSource>(h, true, true);
}

std::unique_ptr<LineSource> HandleLines(HANDLE handle) {
    return std::make_unique<HandleSource>(handle, false, false);
}

std::unique_ptr<LineSource> TextLines(std::string text) {
    return std::make_unique<TextSource>(std::move(text));
}

// Presence decides, not the number of occurrences: a header with one semicolon and five commas is
// separated by semicolons. Characters inside quotes do not count.
Separation FindSeparation(const std::string& header) {
    size_t tabs = 0, semicolons = 0, commas = 0;
    bool quoted = false;
    for (char ch : header) {
        if (ch == '"') quoted = !quoted;
        if (quoted) continue;
        tabs += ch == '\t';
        semicolons += ch == ';';
        commas += ch == ',';
    }
    Separation s;
    s.separator = tabs ? '\t' : semicolons ? ';' : commas ? ',' : ' ';
    // A decimal comma does not shut out the point: ReadCell turns commas into points and leaves
    // points alone, so a tab-separated file may use either mark.
    s.decimal = s.separator == ',' ? '.' : ',';
    return s;
}

// For a blank separator, leading and trailing blanks give no fields and an empty line gives none
// at all. For the others, empty fields are kept: "1,,2" has three fields and an empty line has
// one, which is why ReadRow's count check works on column positions.
std::vector<std::string> SplitFields(const std::string& line, char separator) {
    std::vector<std::string> out;
    bool quoted = false;
    if (separator == ' ') {
        bool inField = false;
        for (char ch : line) {
            // Toggling at each quote also copes with a doubled quote, which flips the state twice
            // and leaves it unchanged.
            if (ch == '"') quoted = !quoted;
            if (IsBlank(ch) && !quoted) {
                inField = false;
                continue;
            }
            if (!inField) out.emplace_back();
            inField = true;
            out.back() += ch;
        }
        return out;
    }
    out.reserve(8);  // a cue splits millions of lines: one allocation each, not four
    size_t start = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char ch = line[i];
        if (ch == '"') quoted = !quoted;
        if (ch == separator && !quoted) {
            out.emplace_back(line, start, i - start);
            start = i + 1;
        }
    }
    // The last field has no separator after it; a line ending in one gives an empty last field.
    out.emplace_back(line, start, line.size() - start);
    return out;
}

// *value is written for Cell::Number and left alone otherwise; ReadRow relies on its zeros staying
// in place for empty cells.
Cell ReadCell(const std::string& field, char decimal, double* value) {
    std::string text = Unquote(field);
    if (text.empty()) return Cell::Empty;
    size_t sign = text[0] == '-' || text[0] == '+';
    // Takes "nan" in any case and with a sign, "-NaN" for example. The length is compared first,
    // so ordinary numbers are not copied and lowered.
    if (text.size() == sign + 3 && Lower(text.substr(sign)) == "nan") return Cell::Empty;
    // With a decimal comma, "1,234.5" becomes "1.234.5" and is refused as Bad: thousands marks are
    // not understood.
    if (decimal == ',') std::replace(text.begin(), text.end(), ',', '.');
    return PlainNumber(text, value) ? Cell::Number : Cell::Bad;
}

bool IsHeader(const std::vector<std::string>& fields, char decimal) {
    double v;
    for (const std::string& f : fields) {
        if (ReadCell(f, decimal, &v) != Cell::Number) return true;
    }
    return fields.empty();
}

// Goes through the names once, picking the best time column and the first column for each axis, in
// whatever order they stand. *out is written only on success.
bool FindColumns(const std::vector<std::string>& names, Columns* out, std::string* error) {
    Columns c;
    int timeRank = 0;  // seconds_elapsed beats time, which beats t and seconds
    bool phyphox = false, elapsed = false, timeCol = false;
    for (size_t i = 0; i < names.size(); ++i) {
        ColumnName n = SplitName(names[i]);
        // phyphox names its columns "Time (s)", "Acceleration x (m/s^2)" or "X (m/s^2)".
        if (n.base.find("acceleration") != std::string::npos ||
            (i == 0 && n.base == "time" && n.unit == "s")) {
            phyphox = true;
        }
        int rank = n.base == "seconds elapsed" ? 3 : n.base == "time" ? 2
                 : (n.base == "t" || n.base == "seconds") ? 1 : 0;
        elapsed = elapsed || rank == 3;
        timeCol = timeCol || rank == 2;
        // Strictly greater, so among names of equal rank the first column stays. With
        // "time,seconds_elapsed,z,y,x" column 0 is taken at rank 2, then replaced by column 1 at
        // rank 3.
        if (rank > timeRank) {
            timeRank = rank;
            c.time = static_cast<int>(i);
            c.timeBase = n.base;
            c.timeUnit = n.unit;
        }
        int axis = AxisOf(n.base);
        // A second column for the same axis is ignored.
        if (axis >= 0 && c.axis[axis] < 0) {
            c.axis[axis] = static_cast<int>(i);
            c.axisUnit[axis] = n.unit;
        }
    }
    if (c.time < 0) {
        *error = "no time column (one named t, time, seconds or seconds_elapsed)";
        return false;
    }
    std::string missing;
    for (int i = 0; i < 3; ++i) {
        if (c.axis[i] < 0) missing += std::string(missing.empty() ? "" : ", ") + char('x' + i);
    }
    if (!missing.empty()) {
        *error = "no " + missing + " column (named x, y, z, ax, acceleration x ...)";
        return false;
    }
    // Tested in this order because a file with both time columns may also have acceleration names.
    // The result is a label: which columns and scales are used does not depend on it.
    c.format = elapsed && timeCol ? "Sensor Logger" : phyphox ? "phyphox" : "CSV";
    *out = c;
    return true;
}

bool FindScales(const Columns& c, const std::vector<std::string>& names, const TraceOptions& options,
                Scales* out, std::string* error) {
    Scales s;
    // A unit in the column's name wins over the options; the option applies when neither the unit
    // nor a name such as "seconds" settles it.
    if (!c.timeUnit.empty()) {
        s.time = TimeScale(c.timeUnit);
        if (s.time == 0) {
            *error = "unknown time unit '" + c.timeUnit + "' in column '" + Unquote(names[c.time]) +
                     "' (s, ms, us or ns)";
            return false;
        }
    } else if (c.timeBase == "seconds" || c.timeBase == "seconds elapsed") {
        s.time = 1;
    } else {
        s.time = options.timeUnit == TimeUnit::Milliseconds ? 1e-3 : 1;
    }
    // Turns the force felt into the gravity vector: lying face up, a phone records z as +9.80665
    // m/s^2, and the scale of -101.97 makes that -1000 milli-g.
    double sign = options.gravity ? 1 : -1;
    for (int i = 0; i < 3; ++i) {
        s.axesNamed = s.axesNamed || !c.axisUnit[i].empty();
        // Settled axis by axis, so a named unit on one axis and the option's unit on another can
        // stand together.
        double scale = c.axisUnit[i].empty() ? AccelScale(options.units) : AccelScale(c.axisUnit[i]);
        if (scale == 0) {
            *error = "unknown unit '" + c.axisUnit[i] + "' in column '" + Unquote(names[c.axis[i]]) +
                     "' (g, mg or m/s^2)";
            return false;
        }
        s.axis[i] = sign * scale;
    }
    *out = s;
    return true;
}

// Tries the line as blank-separated numbers first, then as a header. *out is written at the very
// end, so a failure leaves the caller's dialect as it was.
bool FindDialect(const std::string& first, const TraceOptions& options, Dialect* out,
                 std::string* error) {
    Dialect d;
    // No header: numbers separated by blanks, t x y z, extra columns ignored.
    std::vector<std::string> words = SplitFields(first, ' ');
    // Tested with a decimal comma, which accepts points as well. "0,0.1,0.2,9.8" is one word and
    // no number here, so it goes on to the header branch and is refused there as a line of numbers
    // without a header.
    if (!IsHeader(words, ',')) {
        if (words.size() < 4) {
            *error = "no header, and not 't x y z' (four numbers a line)" + Quoted(first);
            return false;
        }
        // Blanks here include tabs, so a tab-separated log without a header is read this way too.
        d.separation = {' ', ','};
        d.header = false;
        d.columns.time = 0;
        d.columns.timeBase = "t";
        for (int i = 0; i < 3; ++i) d.columns.axis[i] = i + 1;
        d.columns.format = "t x y z";
        d.names = {"t", "x", "y", "z"};
    } else {
        d.separation = FindSeparation(first);
        d.names = SplitFields(first, d.separation.separator);
        if (!IsHeader(d.names, d.separation.decimal)) {
            *error = "no header: the first line holds only numbers (a file without a header has "
                     "'t x y z' separated by blanks)" + Quoted(first);
            return false;
        }
        if (!FindColumns(d.names, &d.columns, error)) {
            *error += Quoted(first);
            return false;
        }
    }
    if (!FindScales(d.columns, d.names, options, &d.scales, error)) return false;
    // One more than the highest index in use: with the time in column 0 and the axes in 1 to 3,
    // four fields are enough even if the header names six.
    d.needed = 1 + static_cast<size_t>(std::max({d.columns.time, d.columns.axis[0], d.columns.axis[1],
                                                 d.columns.axis[2]}));
    *out = d;
    return true;
}

Row ReadRow(const std::string& line, const Dialect& d) {
    Row r;
    std::vector<std::string> f = SplitFields(line, d.separation.separator);
    if (f.size() < d.needed) {
        r.kind = Row::Short;
        r.why = std::to_string(f.size()) + (f.size() == 1 ? " field" : " fields") + ", " +
                (d.header ? "the header has " + std::to_string(d.names.size()) : std::string("not t x y z")) +
                Quoted(line);
        return r;
    }
    const int index[4] = {d.columns.time, d.columns.axis[0], d.columns.axis[1], d.columns.axis[2]};
    double v[4] = {0, 0, 0, 0};
    bool empty[4];
    for (int i = 0; i < 4; ++i) {
        Cell cell = ReadCell(f[index[i]], d.separation.decimal, &v[i]);
        if (cell == Cell::Bad) {
            r.why = "'" + QuoteText(Unquote(f[index[i]])) + "' in column '" + Unquote(d.names[index[i]]) +
                    "' is not a number";
            r.cutField = static_cast<size_t>(index[i]) + 1 == f.size() && StartOfNumber(f[index[i]]);
            return r;
        }
        empty[i] = cell == Cell::Empty;
    }
    r.t = v[0] * d.scales.time;
    r.timeKnown = !empty[0];
    if (empty[0] || empty[1] || empty[2] || empty[3]) {
        r.kind = Row::NoValue;
        return r;
    }
    r.milliG = {v[1] * d.scales.axis[0], v[2] * d.scales.axis[1], v[3] * d.scales.axis[2]};
    double length = std::hypot(r.milliG.x, r.milliG.y, r.milliG.z);
    // Not a motion any phone records; scaled into 16-bit tilts and angles it would only wrap.
    if (!(length <= kMaxTraceMilliG)) {
        char text[64] = "";
        if (std::isfinite(length)) std::snprintf(text, sizeof text, " (%.6g g)", length / 1000);
        r.why = std::string("a sample past 1000 g") + text + Quoted(line);
        return r;
    }
    r.fileLength = std::hypot(v[1], v[2], v[3]);
    r.kind = Row::Sample;
    return r;
}

std::string UnitsNote(double median, AccelUnit assumed) {
    struct Unit {
        AccelUnit unit;
        double oneG;  // 1 g in this unit
        const char* name;
        const char* option;
        const char* shown;
    };
    static const Unit kUnits[] = {
        {AccelUnit::G, 1, "g", "g", "1"},
        {AccelUnit::MilliG, 1000, "mg", "mg", "1000"},
        {AccelUnit::MetrePerSecond2, kStandardGravity, "m/s^2", "m/s2", "9.8"},
    };
    // Matches the default in AccelScale.
    if (assumed == AccelUnit::Unset) assumed = AccelUnit::MetrePerSecond2;
    // A phone at rest or carried feels about 1 g; half to one and a half is still that.
    auto fits = [&](const Unit& u) { return median >= 0.5 * u.oneG && median <= 1.5 * u.oneG; };
    // The assumed unit is tried first. The ranges are 0.5 to 1.5 for g, 500 to 1500 for mg and
    // about 4.9 to 14.7 for m/s^2; they do not overlap, so at most one fits. A median of 1 with
    // m/s^2 assumed suggests g, and a median of 3 suggests nothing.
    for (const Unit& u : kUnits) {
        if (u.unit == assumed && fits(u)) return {};
    }
    for (const Unit& u : kUnits) {
        if (u.unit != assumed && fits(u)) {
            return std::string("the samples are about ") + u.shown + " long: if the file is in " + u.name +
                   ", give --units " + u.option;
        }
    }
    return {};
}

bool TraceReader::Open(std::unique_ptr<LineSource> source, const TraceOptions& options,
                       std::string* error) {
    source_ = std::move(source);
    source_->SetCancel(cancel_);
    source_->StopAtCap();
    options_ = options;
    ++passes_;
    line_ = 0;
    haveFirst_ = havePrevious_ = pending_ = false;
    carried_.clear();
    if (!ReadHeader(error)) return false;
    // Units the header names are not guessed at: no sample's length is kept for that.
    if (dialect_.scales.axesNamed) unitsChecked_ = true;
    TraceSample s;
    if (!Next(&s, error)) {
        if (error->empty()) *error = Line(line_ + 1) + "no samples after the header (an empty recording)";
        return false;
    }
    first_ = s;
    pending_ = true;
    if (passes_ == 1) MeasureLength();
    return true;
}

bool TraceReader::Rewind(std::string* error) {
    if (!source_->Rewind()) {
        *error = "cannot go back to the start of the file";
        return false;
    }
    // The header is read again: the file may have been replaced, and this checks it.
    return Open(std::move(source_), options_, error);
}

void TraceReader::SetCancel(StopCheck check) {
    cancel_ = std::move(check);
    if (source_) source_->SetCancel(cancel_);
}

std::string TraceReader::TooLong() const {
    return Line(line_) + "the line is too long (over " + std::to_string(kMaxLineBytes) + " bytes)";
}

bool TraceReader::ReadHeader(std::string* error) {
    std::string line;
    // Blank lines before the header are read with a stop looked at between each two, as later
    // ones are: a --loop reads them again each pass.
    while (!Cancelled() && source_->Next(&line)) {
        ++line_;
        if (source_->FullLength() > line.size()) {
            *error = TooLong();
            return false;
        }
        if (line_ == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);  // BOM
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        std::string why;
        if (!FindDialect(line, options_, &dialect_, &why)) {
            *error = Line(line_) + why;
            return false;
        }
        if (!dialect_.header) {
            carried_ = line;
            --line_;  // read again as the first sample
        }
        return true;
    }
    if (Cancelled()) return false;
    std::string failure = source_->Failure();
    *error = failure.empty() ? "the file is empty (no header, no samples)" : failure;
    return false;
}

// The last sample's time, from the lines of the file's last 64 KiB (the first of which may
// be cut): the length a player reports, read without reading the file through.
void TraceReader::MeasureLength() {
    std::string tail;
    if (!haveFirst_ || !source_->Tail(64 * 1024, &tail)) return;
    size_t end = tail.size();
    // Walks backwards from the end until a row gives a usable time. The empty piece after a final
    // LF and a cut last line come out as Short and are passed over. If nothing is found within
    // 1000 lines, length_ keeps its negative value.
    for (int lines = 0; end > 0 && lines < 1000; ++lines) {
        size_t start = tail.rfind('\n', end - 1);
        size_t from = start == std::string::npos ? 0 : start + 1;
        std::string line = tail.substr(from, end - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A full 64 KiB means the piece may start in the middle of a line, where "12.5" could be
        // read as "2.5".
        if (start == std::string::npos && tail.size() == 64 * 1024) break;  // a cut first line
        Row r = ReadRow(line, dialect_);
        // Rows without a value count if they have a time, as Next gives samples for them too.
        if ((r.kind == Row::Sample || r.kind == Row::NoValue) && r.timeKnown && r.t >= firstTime_) {
            length_ = r.t - firstTime_;
            return;
        }
        if (start == std::string::npos) break;
        end = start;
    }
}

// Runs once, on the first 100 samples or on fewer if the recording ends before that. It is skipped
// when the header names an axis unit, since nothing was assumed then.
void TraceReader::CheckUnits(bool atEnd) {
    if (unitsChecked_ || dialect_.scales.axesNamed || fileLengths_.empty()) return;
    constexpr size_t kSamples = 100;  // a second at a phone's usual rate
    if (fileLengths_.size() < kSamples && !atEnd) return;
    unitsChecked_ = true;
    std::vector<double> lengths;
    lengths.swap(fileLengths_);
    // Finds the median without a full sort; with an even count it is the upper of the middle two.
    // A few hard shakes do not move it as they would a mean.
    std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
    std::string note = UnitsNote(lengths[lengths.size() / 2], options_.units);
    if (!note.empty()) notes_.push_back(note);
}

std::vector<std::string> TraceReader::TakeNotes() {
    std::vector<std::string> out;
    // Swapping empties notes_, so a note is handed out once.
    out.swap(notes_);
    return out;
}

bool TraceReader::Next(TraceSample* sample, std::string* error) {
    error->clear();
    if (pending_) {
        pending_ = false;
        *sample = first_;
        return true;
    }
    std::string line;
    for (;;) {
        if (!carried_.empty()) {
            line.swap(carried_);
            carried_.clear();
        } else {
            if (Cancelled() || !source_->Next(&line)) break;
            if (source_->FullLength() > line.size()) {
                ++line_;
                *error = TooLong();
                return false;
            }
        }
        ++line_;
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        Row r = ReadRow(line, dialect_);
        if ((r.kind == Row::Short || r.cutField) && source_->Unterminated()) {
            // Cut while it was written, between two fields or inside the last one: what came
            // before it is the recording.
            std::string what = r.why.substr(0, r.why.find(" in '"));
            if (r.cutField) what = "its last field " + what.substr(0, what.find(" in column '")) + " unfinished";
            if (passes_ == 1) notes_.push_back(Line(line_) + "the last line is cut (" + what + ", no line end): left out");
            break;
        }
        if (r.kind == Row::Short || r.kind == Row::Bad) {
            *error = Line(line_) + r.why;
            return false;
        }
        if (r.kind == Row::NoValue) {
            if (passes_ == 1) ++held_;
            if (!r.timeKnown || !havePrevious_) continue;
            r.milliG = previous_;
        } else {
            previous_ = r.milliG;
            havePrevious_ = true;
            if (!unitsChecked_ && passes_ == 1) {
                fileLengths_.push_back(r.fileLength);
                CheckUnits(false);
            }
        }
        if (haveFirst_ && r.t < lastTime_) {
            char text[96];
            std::snprintf(text, sizeof text, "time goes backwards (%.6g s after %.6g s)",
                          r.t - firstTime_, lastTime_ - firstTime_);
            *error = Line(line_) + text;
            return false;
        }
        if (!haveFirst_) {
            haveFirst_ = true;
            firstTime_ = r.t;
        }
        lastTime_ = r.t;
        sample->t = r.t - firstTime_;
        sample->milliG = r.milliG;
        sample->line = line_;
        return true;
    }
    if (Cancelled()) return false;
    CheckUnits(true);
    std::string failure = source_->Failure();
    if (!failure.empty()) *error = Line(line_ + 1) + failure;
    return false;
}

}  // namespace handset
