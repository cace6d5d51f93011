// One small recording written in every shape recordings come in, for the reader's tests and the
// service's: each variant must read, and play, as the same samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace trace_variants {

constexpr double kMetresPerG = 9.80665;

// The recording: m/s^2, the force felt, as phone apps write it.
struct Motion {
    // Seconds from the start of the recording; the writers below that need another unit or origin
    // convert it themselves.
    double t;
    double x, y, z;
};
// The steps are uneven, 0.5 s then 0.75 s, and the axes differ within a sample, so a swapped
// column or an assumed fixed rate would show.
inline const Motion kMotion[] = {{0, 0, 0, 9.80665}, {0.5, 0, 4.903325, 8.49285}, {1.25, 1.2, 9.1, 3.3}};

// Ten significant digits keep every value of kMotion exact in text, and %g drops trailing zeros:
// 0.5 gives "0.5", or "0,5" with a decimal comma.
inline std::string Number(double v, char decimal = '.') {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    std::string s = text;
    if (decimal == ',') std::replace(s.begin(), s.end(), '.', ',');
    return s;
}

// Each sample's fields in order, joined by separator; the header first.
inline std::string Write(const std::string& header, const std::string& separator, const std::string& end,
                         const std::function<std::vector<std::string>(const Motion&)>& fields) {
    // Without a header not even its line end is written, so the text starts at the first sample
    // rather than with a blank line.
    std::string text = header.empty() ? "" : header + end;
    for (const Motion& m : kMotion) {
        std::vector<std::string> f = fields(m);
        // The separator goes between fields only; a trailing one would read as an extra empty
        // column.
        for (size_t i = 0; i < f.size(); ++i) text += (i ? separator : "") + f[i];
        text += end;
    }
    return text;
}

struct Variant {
    const char* what;
    std::string text;
    // Follows the header rather than the separator: the three phyphox variants share one value.
    const char* format;
};

// Each entry pairs a header with a lambda that turns a Motion into fields in that header's column
// order; change one and the other must follow.
inline std::vector<Variant> Variants() {
    auto plain = [](char decimal) {
        // Captures decimal by copy, since the returned lambda outlives the call to plain.
        return [decimal](const Motion& m) {
            return std::vector<std::string>{Number(m.t, decimal), Number(m.x, decimal), Number(m.y, decimal),
                                            Number(m.z, decimal)};
        };
    };
    auto quoted = [](const Motion& m) {
        return std::vector<std::string>{"\"" + Number(m.t) + "\"", "\"" + Number(m.x) + "\"",
                                        "\"" + Number(m.y) + "\"", "\"" + Number(m.z) + "\""};
    };
    // Milliseconds and g: the second sample becomes 500, 0, 0.5, 0.8660296839. The division is
    // rounded to ten digits, so compare with a tolerance.
    auto inG = [](const Motion& m) {
        return std::vector<std::string>{Number(m.t * 1000), Number(m.x / kMetresPerG), Number(m.y / kMetresPerG), Number(m.z / kMetresPerG)};
    };
    // Times run 1000, 1000.5, 1001.25, which match the other variants only relative to the first;
    // the fifth column is no part of the sample.
    auto fromOrigin = [](const Motion& m) {
        return std::vector<std::string>{Number(1000 + m.t), Number(m.x), Number(m.y), Number(m.z), "42"};
    };
    auto sensorLogger = [](const Motion& m) {
        // Added as integers because Number's ten digits would round away the differences between
        // samples.
        return std::vector<std::string>{std::to_string(1698765432100000000LL + std::llround(m.t * 1e9)),
                                        Number(m.t), Number(m.z), Number(m.y), Number(m.x)};
    };
    const std::string phyphox = "\"Time (s)\",\"Acceleration x (m/s^2)\",\"Acceleration y (m/s^2)\",\"Acceleration z (m/s^2)\"";
    // Takes text by value, leaving phyphox intact for the other entries. Replacing every comma is
    // right only while no column name contains one.
    auto with = [](std::string text, char from, char to) {
        std::replace(text.begin(), text.end(), from, to);
        return text;
    };
    return {
        {"comma", Write("t,x,y,z", ",", "\n", plain('.')), "CSV"},
        {"phyphox, comma", Write(phyphox, ",", "\n", plain('.')), "phyphox"},
        {"phyphox, tab, decimal commas", Write(with(phyphox, ',', '\t'), "\t", "\n", plain(',')), "phyphox"},
        {"phyphox, semicolon, decimal commas", Write(with(phyphox, ',', ';'), ";", "\n", plain(',')), "phyphox"},
        {"a header of blanks", Write("time ax ay az", " ", "\n", plain('.')), "CSV"},
        {"no header, seconds from any origin, more columns", Write("", "  ", "\n", fromOrigin), "t x y z"},
        {"a BOM", "\xEF\xBB\xBF" + Write("t,x,y,z", ",", "\n", plain('.')), "CSV"},
        {"CRLF", Write("t,x,y,z", ",", "\r\n", plain('.')), "CSV"},
        {"quoted", Write("\"t\",\"x\",\"y\",\"z\"", ",", "\n", quoted), "CSV"},
        {"units in the names", Write("t_ms,x_g,y (g),z [g]", ",", "\n", inG), "CSV"},
        {"Sensor Logger", Write("time,seconds_elapsed,z,y,x", ",", "\n", sensorLogger), "Sensor Logger"},
        {"a cut last line", Write("t,x,y,z", ",", "\n", plain('.')) + "1.5,0.1,", "CSV"},
    };
}

}  // namespace trace_variants
