// Reading accelerometer recordings: phyphox's CSV exports, Sensor Logger's TotalAcceleration.csv,
// plain CSV with named columns and header-less "t x y z" logs, one sample at a time.
#include "trace.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace handset {
namespace {

constexpr double kStandardGravity = 9.80665;  // m/s^2 per g
constexpr size_t kBufferBytes = 256 * 1024;

class BufferedLines : public LineSource {
public:
    bool Next(std::string* line) override {
        line->clear();
        fullLength_ = 0;
        for (;;) {
            if (pos_ >= end_) {
                if (ended_ || !Fill()) {
                    ended_ = true;
                    if (fullLength_ == 0 && !sawAny_) return false;
                    sawAny_ = false;
                    Finish(line);
                    return true;
                }
            }
            const char* start = buffer_.data() + pos_;
            const char* nl = static_cast<const char*>(memchr(start, '\n', end_ - pos_));
            size_t n = nl ? static_cast<size_t>(nl - start) : end_ - pos_;
            size_t room = kMaxLine > line->size() ? kMaxLine - line->size() : 0;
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
        }
    }
    size_t FullLength() const override { return fullLength_; }
    std::string Failure() const override { return failure_; }

protected:
    // Refills buffer_ from the start; false at the end or on an error (then failure_).
    virtual bool Read(char* into, size_t room, size_t* got) = 0;
    void Reset() {
        pos_ = end_ = 0;
        ended_ = sawAny_ = false;
        failure_.clear();
    }
    std::string failure_;

private:
    static constexpr size_t kMaxLine = 1 << 20;
    bool Fill() {
        if (buffer_.empty()) buffer_.resize(kBufferBytes);
        size_t got = 0;
        pos_ = end_ = 0;
        if (!Read(buffer_.data(), buffer_.size(), &got) || got == 0) return false;
        end_ = got;
        return true;
    }
    void Finish(std::string* line) {
        if (fullLength_ <= kMaxLine && !line->empty() && line->back() == '\r') {
            line->pop_back();
            --fullLength_;
        }
    }
    std::vector<char> buffer_;
    size_t pos_ = 0, end_ = 0;
    size_t fullLength_ = 0;
    bool ended_ = false;
    bool sawAny_ = false;  // bytes of a line without its LF yet
};

class HandleSource : public BufferedLines {
public:
    HandleSource(HANDLE h, bool own) : handle_(h), own_(own) {}
    ~HandleSource() override {
        if (own_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    bool Rewind() override {
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(handle_, zero, nullptr, FILE_BEGIN)) return false;
        Reset();
        return true;
    }

protected:
    bool Read(char* into, size_t room, size_t* got) override {
        DWORD n = 0;
        if (!ReadFile(handle_, into, static_cast<DWORD>(room), &n, nullptr)) {
            DWORD e = GetLastError();
            // A pipe whose writer has gone is the end of input, not a failure.
            if (e != ERROR_BROKEN_PIPE && e != ERROR_HANDLE_EOF) {
                failure_ = "read failed (error " + std::to_string(e) + ")";
            }
            return false;
        }
        *got = n;
        return true;
    }

private:
    HANDLE handle_;
    bool own_;
};

class TextSource : public BufferedLines {
public:
    explicit TextSource(std::string text) : text_(std::move(text)) {}
    bool Rewind() override {
        at_ = 0;
        Reset();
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
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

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

std::vector<std::string> SplitBlanks(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::vector<std::string> SplitCsv(const std::string& line, char separator) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (char ch : line) {
        if (ch == '"') quoted = !quoted;
        if (ch == separator && !quoted) {
            out.emplace_back();
        } else {
            out.back() += ch;
        }
    }
    return out;
}

bool PlainNumber(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    // strtod also reads hex floats and "infinity"; a recording has neither.
    for (char ch : text) {
        if (!std::isdigit(static_cast<unsigned char>(ch)) && !std::strchr("+-.eE", ch)) return false;
    }
    *value = v;
    return true;
}

// A column name split into what it is and the unit it names: "Acceleration x (m/s^2)" gives
// "acceleration x" and "m/s^2", "t_ms" gives "t" and "ms", "x" gives "x" and nothing.
struct ColumnName {
    std::string base, unit;
};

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
    size_t open = close == ')' ? name.rfind('(') : close == ']' ? name.rfind('[') : std::string::npos;
    if (open != std::string::npos) {
        c.unit = Trim(name.substr(open + 1, name.size() - open - 2));
        name = Trim(name.substr(0, open));
    } else {
        size_t cut = name.find_last_of("_ ");
        if (cut != std::string::npos && IsUnitWord(name.substr(cut + 1))) {
            c.unit = name.substr(cut + 1);
            name = Trim(name.substr(0, cut));
        }
    }
    for (char& ch : name) {
        if (ch == '_' || ch == '-') ch = ' ';
    }
    c.base = name;
    c.unit.erase(std::remove(c.unit.begin(), c.unit.end(), ' '), c.unit.end());
    return c;
}

// x, y or z (0-2) for "x", "acceleration x", "acc x", "a x"; -1 otherwise.
int AxisOf(const std::string& base) {
    std::vector<std::string> words = SplitBlanks(base);
    if (words.empty() || words.back().size() != 1) return -1;
    char axis = words.back()[0];
    if (axis < 'x' || axis > 'z') return -1;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string& w = words[i];
        if (w != "acceleration" && w != "accel" && w != "acc" && w != "a") return -1;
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
        return 1000 / kStandardGravity;
    }
    return 0;
}

double AccelScale(AccelUnit unit) {
    switch (unit) {
        case AccelUnit::G: return 1000;
        case AccelUnit::MilliG: return 1;
        default: return 1000 / kStandardGravity;
    }
}

std::string Line(int64_t n) { return "line " + std::to_string(n) + ": "; }

}  // namespace

std::unique_ptr<LineSource> OpenFileLines(const std::wstring& path, std::string* error) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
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
    return std::make_unique<HandleSource>(h, true);
}

std::unique_ptr<LineSource> HandleLines(HANDLE handle) {
    return std::make_unique<HandleSource>(handle, false);
}

std::unique_ptr<LineSource> TextLines(std::string text) {
    return std::make_unique<TextSource>(std::move(text));
}

bool TraceReader::Open(std::unique_ptr<LineSource> source, const TraceOptions& options,
                       std::string* error) {
    source_ = std::move(source);
    options_ = options;
    if (!ReadHeader(error)) return false;
    TraceSample s;
    if (!Next(&s, error)) {
        if (error->empty()) *error = Line(line_ + 1) + "no samples after the header (an empty recording)";
        return false;
    }
    first_ = s;
    pending_ = true;
    return true;
}

bool TraceReader::Rewind(std::string* error) {
    if (!source_->Rewind()) {
        *error = "cannot go back to the start of the file";
        return false;
    }
    line_ = 0;
    haveFirst_ = false;
    pending_ = false;
    // The header is read again: the file may have been replaced, and this checks it.
    return Open(std::move(source_), options_, error);
}

std::vector<std::string> TraceReader::Fields(const std::string& line) const {
    return separator_ == ' ' ? SplitBlanks(line) : SplitCsv(line, separator_);
}

bool TraceReader::Number(std::string field, double* value) const {
    field = Unquote(field);
    if (decimalComma_) std::replace(field.begin(), field.end(), ',', '.');
    return PlainNumber(field, value);
}

bool TraceReader::ReadHeader(std::string* error) {
    time_ = {};
    for (Column& a : axis_) a = {};
    names_.clear();
    decimalComma_ = false;
    std::string line;
    bool found = false;
    while (source_->Next(&line)) {
        ++line_;
        if (source_->FullLength() > line.size()) {
            *error = Line(line_) + "the line is too long (" + std::to_string(source_->FullLength()) +
                     " bytes)";
            return false;
        }
        if (line_ == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);  // BOM
        if (!Trim(line).empty()) {
            found = true;
            break;
        }
    }
    if (!found) {
        std::string failure = source_->Failure();
        *error = failure.empty() ? "the file is empty (no header, no samples)" : failure;
        return false;
    }
    headerLines_ = line_;

    // No header: whitespace-separated numbers, t x y z.
    std::vector<std::string> words = SplitBlanks(line);
    bool numbers = !words.empty();
    double v;
    for (const std::string& w : words) numbers = numbers && PlainNumber(w, &v);
    if (numbers) {
        if (words.size() < 4) {
            *error = Line(line_) + "no header, and not 't x y z' (four numbers a line) in '" +
                     QuoteText(line) + "'";
            return false;
        }
        format_ = "t x y z";
        separator_ = ' ';
        time_.index = 0;
        time_.scale = options_.timeUnit == TimeUnit::Milliseconds ? 1e-3 : 1;
        double sign = options_.gravity ? 1 : -1;
        for (int i = 0; i < 3; ++i) axis_[i] = {i + 1, sign * AccelScale(options_.units)};
        needed_ = 4;
        headerLines_ = line_ - 1;  // this line is the first sample
        TraceSample s;
        std::string why;
        if (!ParseLine(line, &s, &why)) {
            *error = Line(line_) + why;
            return false;
        }
        first_ = s;
        pending_ = true;
        return true;
    }

    // A header: the separator is the one it uses (outside quotes).
    size_t tabs = 0, semicolons = 0, commas = 0;
    bool quoted = false;
    for (char ch : line) {
        if (ch == '"') quoted = !quoted;
        if (quoted) continue;
        tabs += ch == '\t';
        semicolons += ch == ';';
        commas += ch == ',';
    }
    separator_ = tabs ? '\t' : semicolons ? ';' : ',';
    decimalComma_ = separator_ == ';';  // phyphox's semicolon export writes 0,123
    names_ = SplitCsv(line, separator_);
    bool allNumbers = true;
    for (const std::string& n : names_) allNumbers = allNumbers && Number(n, &v);
    if (allNumbers) {
        *error = Line(line_) + "no header: the first line holds only numbers (a file without a "
                               "header has 't x y z' separated by blanks) in '" + QuoteText(line) + "'";
        return false;
    }

    int timeRank = 0;  // seconds_elapsed beats time, which beats t and seconds
    ColumnName timeName;
    ColumnName axisName[3];
    bool phyphox = false, elapsed = false, timeCol = false;
    for (size_t i = 0; i < names_.size(); ++i) {
        ColumnName c = SplitName(names_[i]);
        // phyphox names its columns "Time (s)", "Acceleration x (m/s^2)" or "X (m/s^2)".
        if (c.base.find("acceleration") != std::string::npos || (i == 0 && c.base == "time" && c.unit == "s")) {
            phyphox = true;
        }
        int rank = c.base == "seconds elapsed" ? 3 : c.base == "time" ? 2
                 : (c.base == "t" || c.base == "seconds") ? 1 : 0;
        elapsed = elapsed || rank == 3;
        timeCol = timeCol || rank == 2;
        if (rank > timeRank) {
            timeRank = rank;
            time_.index = static_cast<int>(i);
            timeName = c;
        }
        int axis = AxisOf(c.base);
        if (axis >= 0 && axis_[axis].index < 0) {
            axis_[axis].index = static_cast<int>(i);
            axisName[axis] = c;
        }
    }
    std::string quotedHeader = " in '" + QuoteText(line) + "'";
    if (time_.index < 0) {
        *error = Line(line_) + "no time column (one named t, time, seconds or seconds_elapsed)" +
                 quotedHeader;
        return false;
    }
    std::string missing;
    for (int i = 0; i < 3; ++i) {
        if (axis_[i].index < 0) missing += std::string(missing.empty() ? "" : ", ") + char('x' + i);
    }
    if (!missing.empty()) {
        *error = Line(line_) + "no " + missing + " column (named x, y, z or acceleration x ...)" +
                 quotedHeader;
        return false;
    }
    if (!timeName.unit.empty()) {
        time_.scale = TimeScale(timeName.unit);
        if (time_.scale == 0) {
            *error = Line(line_) + "unknown time unit '" + timeName.unit + "' in column '" +
                     Unquote(names_[time_.index]) + "' (s, ms, us or ns)";
            return false;
        }
    } else if (timeName.base == "seconds" || timeName.base == "seconds elapsed") {
        time_.scale = 1;
    } else {
        time_.scale = options_.timeUnit == TimeUnit::Milliseconds ? 1e-3 : 1;
    }
    // These apps record the force the phone feels, the opposite of the gravity vector.
    double sign = options_.gravity ? 1 : -1;
    for (int i = 0; i < 3; ++i) {
        double scale = axisName[i].unit.empty() ? AccelScale(options_.units) : AccelScale(axisName[i].unit);
        if (scale == 0) {
            *error = Line(line_) + "unknown unit '" + axisName[i].unit + "' in column '" +
                     Unquote(names_[axis_[i].index]) + "' (g, mg or m/s^2)";
            return false;
        }
        axis_[i].scale = sign * scale;
    }
    needed_ = 1 + static_cast<size_t>(std::max({time_.index, axis_[0].index, axis_[1].index,
                                                axis_[2].index}));
    format_ = elapsed && timeCol ? "Sensor Logger" : phyphox ? "phyphox" : "CSV";
    return true;
}

bool TraceReader::ParseLine(const std::string& line, TraceSample* s, std::string* error) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < needed_) {
        *error = std::to_string(f.size()) + (f.size() == 1 ? " field" : " fields") + ", " +
                 (separator_ == ' ' ? std::string("not t x y z") :
                  "the header has " + std::to_string(names_.size())) +
                 " in '" + QuoteText(line) + "'";
        return false;
    }
    const Column* columns[4] = {&time_, &axis_[0], &axis_[1], &axis_[2]};
    double values[4];
    for (int i = 0; i < 4; ++i) {
        if (!Number(f[columns[i]->index], &values[i])) {
            std::string column = separator_ == ' ' ? std::string(1, "txyz"[i])
                                                   : Unquote(names_[columns[i]->index]);
            *error = "'" + QuoteText(Unquote(f[columns[i]->index])) + "' in column '" + column +
                     "' is not a number";
            return false;
        }
    }
    double t = values[0] * time_.scale;
    if (haveFirst_ && t < lastTime_) {
        char text[96];
        std::snprintf(text, sizeof text, "time goes backwards (%.6g s after %.6g s)",
                      t - firstTime_, lastTime_ - firstTime_);
        *error = text;
        return false;
    }
    if (!haveFirst_) {
        haveFirst_ = true;
        firstTime_ = t;
    }
    lastTime_ = t;
    s->t = t - firstTime_;
    s->milliG = {values[1] * axis_[0].scale, values[2] * axis_[1].scale, values[3] * axis_[2].scale};
    s->line = line_;
    return true;
}

bool TraceReader::Next(TraceSample* sample, std::string* error) {
    error->clear();
    if (pending_) {
        pending_ = false;
        *sample = first_;
        return true;
    }
    std::string line;
    while (!(cancel_ && *cancel_) && source_->Next(&line)) {
        ++line_;
        if (source_->FullLength() > line.size()) {
            *error = Line(line_) + "the line is too long (" + std::to_string(source_->FullLength()) +
                     " bytes)";
            return false;
        }
        if (Trim(line).empty()) continue;
        std::string why;
        if (!ParseLine(line, sample, &why)) {
            *error = Line(line_) + why;
            return false;
        }
        return true;
    }
    std::string failure = source_->Failure();
    if (!failure.empty()) *error = Line(line_ + 1) + failure;
    return false;
}

}  // namespace handset
