// In-process tests of recordings: each format read from text the test writes, bad files named by
// line, reading as it goes, and the orientation a noisy recording gives.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "commands.h"
#include "motion.h"
#include "trace.h"
#include "trace_variants.h"

using namespace handset;

namespace {

constexpr double kPi = 3.14159265358979323846;
// Standard gravity in m/s^2, the divisor between the apps' unit and g. The cases write 9.80665 so
// that one axis comes out as a round 1000 milli-g.
constexpr double kG = 9.80665;

// What one whole recording gave. An empty error means the reading ended at the end of the text.
// Otherwise samples still holds those read before the error, which the bad-file cases count.
struct Read {
    std::string format;
    std::vector<TraceSample> samples;
    std::string error;
};

// Opens the text and drains it. If Open fails, the format and samples stay empty and only the
// error is set. Next returns false both at the end and on a bad row, so the loop cannot tell them
// apart: callers have to look at the error, which stays empty after a normal end.
Read ReadAll(const std::string& text, const TraceOptions& options = {}) {
    Read r;
    TraceReader reader;
    if (!reader.Open(TextLines(text), options, &r.error)) return r;
    r.format = reader.Format();
    TraceSample s;
    while (reader.Next(&s, &r.error)) r.samples.push_back(s);
    return r;
}

// Options for the cases that change only how numbers are read. TimeUnit::Unset leaves the time
// unit to the header or to the default of seconds, so a case that passes only an acceleration unit
// does not change its times.
TraceOptions Units(AccelUnit units, bool gravity = false, TimeUnit time = TimeUnit::Unset) {
    TraceOptions o;
    o.units = units;
    o.gravity = gravity;
    o.timeUnit = time;
    return o;
}

// A source that never ends: opening a recording must not read it to the end.
class EndlessLines : public LineSource {
public:
    bool Next(std::string* line) override {
        ++served;
        *line = served == 1 ? "t,x,y,z" : std::to_string(served * 0.01) + ",0,0,9.8";
        length = line->size();
        return true;
    }
    bool Rewind() override {
        served = 0;
        return true;
    }
    size_t FullLength() const override { return length; }
    int served = 0;
    size_t length = 0;
};

}  // namespace

// The apps write the force felt, which points against gravity, so without the gravity option an
// expected axis is -value / 9.80665 * 1000. In the semicolon case 4,903325 gives -500 and 8,4929
// gives -866.03. Only the case with gravity set keeps its signs: 0.3 g stays 300.
TEST(TraceFormats, EachIsFoundFromItsHeaderAndTurnedIntoMilliGOfGravity) {
    struct Case {
        const char* what;
        std::string text;
        TraceOptions options;
        const char* format;
        size_t count;
        double lastT;
        Vec3 last;  // milli-g, the handset's direction
    };
    // The last row of each text is the one checked, so it differs from the first in time and in
    // direction. With columns z,y,x the row ending in -9.80665 has it on x, hence +1000. Times are
    // differences from the first row: 1500 ms after 1000 ms is 0.5 s, and an epoch in nanoseconds
    // is passed over for seconds_elapsed.
    const Case cases[] = {
        {"phyphox, comma, quoted, an extra column",
         "\"Time (s)\",\"Acceleration x (m/s^2)\",\"Acceleration y (m/s^2)\",\"Acceleration z (m/s^2)\","
         "\"Absolute acceleration (m/s^2)\"\n"
         "0.000000000E0,1.0E-1,2.0E-1,9.80665E0,9.8\n"
         "1.000000000E-2,0,9.80665E0,0,9.8\n",
         {}, "phyphox", 2, 0.01, {0, -1000, 0}},
        {"phyphox, tab, X (m/s^2)",
         "\"Time (s)\"\t\"X (m/s^2)\"\t\"Y (m/s^2)\"\t\"Z (m/s^2)\"\n0\t0\t0\t9.80665\n0.5\t-9.80665\t0\t0\n",
         {}, "phyphox", 2, 0.5, {1000, 0, 0}},
        {"phyphox, semicolon with decimal commas",
         "\"Time (s)\";\"Acceleration x (m/s^2)\";\"Acceleration y (m/s^2)\";\"Acceleration z (m/s^2)\"\n"
         "0,000;0,000;0,000;9,807\n0,020;4,903325;0;8,4929\n",
         {}, "phyphox", 2, 0.02, {-500, 0, -866.03}},
        {"Sensor Logger: time in ns, seconds_elapsed, then z,y,x",
         "time,seconds_elapsed,z,y,x\n1698765432100000000,0.0,9.80665,0,0\n"
         "1698765432120000000,0.02,0,0,-9.80665\n",
         {}, "Sensor Logger", 2, 0.02, {1000, 0, 0}},
        {"plain CSV, units in the names, any order, other columns",
         "x_mg,seconds,note,z (mg),y [mg]\n0,0,start,1000,0\n250,0.25,hello,-500,1000\n",
         {}, "CSV", 2, 0.25, {-250, -1000, 500}},
        {"plain CSV, t in ms by name, g by name",
         "t_ms,x_g,y_g,z_g\n1000,0,0,1\n1500,0.5,0,0\n", {}, "CSV", 2, 0.5, {-500, 0, 0}},
        {"plain CSV without units: --units g, --time-units ms",
         "time,x,y,z\r\n0,0,0,1\r\n20,0.5,0,0\r\n", Units(AccelUnit::G, false, TimeUnit::Milliseconds),
         "CSV", 2, 0.02, {-500, 0, 0}},
        {"plain CSV without units: m/s^2 by default, a BOM, blank lines",
         "\xEF\xBB\xBFt,x,y,z\n\n0,0,0,9.80665\n\n1,0,0,-9.80665\n", {}, "CSV", 2, 1.0, {0, 0, 1000}},
        {"no header, t x y z from any origin, already gravity in g",
         "1000.50 0.1 0.2 -0.97\n1000.75\t0.3  -0.2 -0.9   42\n", Units(AccelUnit::G, true), "t x y z",
         2, 0.25, {300, -200, -900}},
        {"no header, mg", "5 0 0 1000\n6 0 0 -1000\n", Units(AccelUnit::MilliG), "t x y z", 2, 1.0,
         {0, 0, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Read r = ReadAll(c.text, c.options);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.format, c.format);
        // Has to be an ASSERT: the next checks index the first and last samples, which do not
        // exist if nothing was read. A failed ASSERT leaves the whole test, so the cases after it
        // do not run.
        ASSERT_EQ(r.samples.size(), c.count);
        EXPECT_DOUBLE_EQ(r.samples[0].t, 0) << "times count from the first sample";
        EXPECT_NEAR(r.samples.back().t, c.lastT, 1e-9);
        EXPECT_NEAR(r.samples.back().milliG.x, c.last.x, 0.05);
        EXPECT_NEAR(r.samples.back().milliG.y, c.last.y, 0.05);
        EXPECT_NEAR(r.samples.back().milliG.z, c.last.z, 0.05);
    }
}

// The variants write one and the same motion in different dialects, so one table of expected
// samples serves them all. kMotion is in m/s^2 of force felt, hence the minus sign and the
// division by kG. The tolerance of 1e-6 milli-g is far tighter than in the table above because
// nothing here was rounded by hand.
TEST(TraceFormats, EveryVariantReadsAsTheSameSamples) {
    using namespace trace_variants;
    for (const Variant& v : Variants()) {
        SCOPED_TRACE(v.what);
        Read r = ReadAll(v.text);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.format, v.format);
        ASSERT_EQ(r.samples.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const Motion& m = kMotion[i];
            EXPECT_NEAR(r.samples[i].t, m.t, 1e-9);
            EXPECT_NEAR(r.samples[i].milliG.x, -m.x / kG * 1000, 1e-6);
            EXPECT_NEAR(r.samples[i].milliG.y, -m.y / kG * 1000, 1e-6);
            EXPECT_NEAR(r.samples[i].milliG.z, -m.z / kG * 1000, 1e-6);
            EXPECT_EQ(r.samples[i].line, static_cast<int64_t>(i) + (v.format == std::string("t x y z") ? 1 : 2));
        }
    }
}

// The dialect's questions, one table each.
TEST(TraceDialect, SeparatorAndDecimalMark) {
    struct Case {
        const char* header;
        char separator, decimal;
    };
    // A comma between fields leaves only the point as decimal mark. With a tab, semicolon or blank
    // between fields the mark is ',', which means that a comma is accepted as well as a point, not
    // instead of it: ReadCell takes "1.5" under either mark. In the last case the semicolon is
    // inside quotes, so the comma outside them decides.
    const Case cases[] = {
        {"t,x,y,z", ',', '.'},
        {"\"Time (s)\",\"Acceleration x (m/s^2)\"", ',', '.'},
        {"\"Time (s)\"\t\"X (m/s^2)\"\t\"Y (m/s^2)\"", '\t', ','},
        {"\"Time (s)\";\"X (m/s^2)\"", ';', ','},
        {"time;x,y", ';', ','},  // a semicolon beats a comma
        {"t x y z", ' ', ','},
        {"\"a,b\" c", ' ', ','},  // a comma inside quotes separates nothing
        {"\"t;1\",x", ',', '.'},
    };
    for (const Case& c : cases) {
        Separation s = FindSeparation(c.header);
        EXPECT_EQ(s.separator, c.separator) << c.header;
        EXPECT_EQ(s.decimal, c.decimal) << c.header;
    }
}

TEST(TraceDialect, FieldsAndCells) {
    struct Split {
        const char* line;
        char separator;
        std::vector<std::string> fields;
    };
    // Commas and tabs each end a field, so two in a row leave an empty one between them, which
    // later counts as a missing value. Blanks work differently: a run of spaces and tabs is one
    // separator, and those at the ends of the line make no field. Quotes stay on the field here
    // and are taken off when the cell is read.
    const Split splits[] = {
        {"0,1,,2", ',', {"0", "1", "", "2"}},
        {"\"a,b\",c", ',', {"\"a,b\"", "c"}},
        {"  0  1\t2 ", ' ', {"0", "1", "2"}},
        {"\"Time (s)\" \"X (g)\"", ' ', {"\"Time (s)\"", "\"X (g)\""}},
        {"0,5\t\t1", '\t', {"0,5", "", "1"}},
        {"", ',', {""}},
    };
    for (const Split& c : splits) EXPECT_EQ(SplitFields(c.line, c.separator), c.fields) << c.line;
    struct Read {
        const char* field;
        char decimal;
        Cell cell;
        double value;
    };
    // Empty and NaN mean the same, a sensor with no value, and such a row holds the sample before.
    // Bad stops the reading. Forms that C's number parsing would take, such as "inf" and "0x10",
    // are Bad here, and so is a point and a comma in one number: "1.234,5" is not read as 1234.5.
    const Read cells[] = {
        {"1.5", '.', Cell::Number, 1.5},   {"-1,5", ',', Cell::Number, -1.5},  {"1.5", ',', Cell::Number, 1.5},
        {"1,5", '.', Cell::Bad, 0},        {" \"2.5\" ", '.', Cell::Number, 2.5}, {"1e3", '.', Cell::Number, 1000},
        {"", '.', Cell::Empty, 0},         {"  ", '.', Cell::Empty, 0},        {"\"\"", '.', Cell::Empty, 0},
        {"NaN", '.', Cell::Empty, 0},      {"-nan", ',', Cell::Empty, 0},      {"abc", '.', Cell::Bad, 0},
        {"inf", '.', Cell::Bad, 0},        {"0x10", '.', Cell::Bad, 0},        {"1.234,5", ',', Cell::Bad, 0},
        // One sign only; a value too small for a double is as good as 0, one too large is none.
        {"+5", '.', Cell::Number, 5},      {"+-5", '.', Cell::Bad, 0},         {"++5", '.', Cell::Bad, 0},
        {"-+5", '.', Cell::Bad, 0},        {"--5", '.', Cell::Bad, 0},         {"3E-555", '.', Cell::Number, 0},
        {"-3e-555", ',', Cell::Number, 0}, {"3E555", '.', Cell::Bad, 0},       {"+1E-400", '.', Cell::Number, 0},
    };
    for (const Read& c : cells) {
        double v = 0;
        EXPECT_EQ(ReadCell(c.field, c.decimal, &v), c.cell) << c.field;
        // The value is compared only for a number. What the output holds after Empty or Bad is not
        // part of what this test pins down.
        if (c.cell == Cell::Number) EXPECT_DOUBLE_EQ(v, c.value) << c.field;
    }
}

TEST(TraceDialect, HeaderOrNot) {
    struct Case {
        const char* first;
        bool header;
        const char* error;  // nullptr: found
    };
    // A file without a header is accepted only when blanks separate at least four numbers. "0,5 0
    // 0 1" passes because its separator is the blank, so the comma is a decimal mark, while
    // "0,0,0,1" is refused as a table that lost its header. In an error row the header value is
    // not compared.
    const Case cases[] = {
        {"t,x,y,z", true, nullptr},
        {"t x y z", true, nullptr},
        {"0 0 0 1", false, nullptr},
        {"0,5 0 0 1", false, nullptr},  // a decimal comma between blanks
        {"1000.75\t0.3  -0.2 -0.9   42", false, nullptr},
        {"0,0,0,1", false, "no header: the first line holds only numbers"},
        {"0;0;0;1", false, "no header: the first line holds only numbers"},
        {"0 0 1", false, "no header, and not 't x y z' (four numbers a line) in '0 0 1'"},
        {"0,,0,1", true, "no time column"},  // a blank cell is no number: taken for a header
    };
    for (const Case& c : cases) {
        Dialect d;
        std::string error;
        bool found = FindDialect(c.first, {}, &d, &error);
        EXPECT_EQ(found, c.error == nullptr) << c.first << ": " << error;
        if (c.error) {
            // Searched for anywhere in the message, since the message may go on to quote the line
            // or list the names it would have taken.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            EXPECT_EQ(d.header, c.header) << c.first;
            // Time and the three axes take the first four fields in each accepted case, so a row
            // needs four. The fifth number on the headerless line does not raise this: extra
            // fields are allowed but not required.
            EXPECT_EQ(d.needed, 4u) << c.first;
        }
    }
}

TEST(TraceDialect, Columns) {
    struct Case {
        std::vector<std::string> names;
        int time, x, y, z;
        const char* format;
        const char* units;  // "time|x|y|z" as the names give them, or the error
    };
    // Names are matched without regard to order, and units in them are split off: "y [mg]" is axis
    // y in mg. seconds_elapsed wins over time, and of "accel_x" and "x" the earlier column is
    // taken. "max" ends in x but is no x column, and linear acceleration is refused because
    // gravity has been removed from it.
    const Case cases[] = {
        {{"t", "x", "y", "z"}, 0, 1, 2, 3, "CSV", "|||"},
        {{"\"Time (s)\"", "\"Acceleration x (m/s^2)\"", "\"Acceleration y (m/s^2)\"", "\"Acceleration z (m/s^2)\""},
         0, 1, 2, 3, "phyphox", "s|m/s^2|m/s^2|m/s^2"},
        {{"\"Time (s)\"", "\"X (m/s^2)\"", "\"Y (m/s^2)\"", "\"Z (m/s^2)\""}, 0, 1, 2, 3, "phyphox", "s|m/s^2|m/s^2|m/s^2"},
        {{"time", "seconds_elapsed", "z", "y", "x"}, 1, 4, 3, 2, "Sensor Logger", "|||"},
        {{"time", "ax", "ay", "az"}, 0, 1, 2, 3, "CSV", "|||"},
        {{"x_mg", "seconds", "note", "z (mg)", "y [mg]"}, 1, 0, 4, 3, "CSV", "|mg|mg|mg"},
        {{"t_ms", "accel_x", "acc y", "accz", "x"}, 0, 1, 2, 3, "CSV", "ms|||"},
        {{"a", "x", "y", "z"}, -1, 0, 0, 0, nullptr, "no time column (one named t, time, seconds or seconds_elapsed)"},
        {{"t", "x", "y", "pressure"}, -1, 0, 0, 0, nullptr, "no z column"},
        {{"t", "max", "y", "linear acceleration z"}, -1, 0, 0, 0, nullptr, "no x, z column"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names[0] + "," + c.names[1]);
        Columns found;
        std::string error;
        bool ok = FindColumns(c.names, &found, &error);
        ASSERT_EQ(ok, c.format != nullptr) << error;
        if (!ok) {
            // For a failing case the units text holds the start of the expected error, and the
            // column indexes are not compared. Position 0 requires the message to begin with it.
            EXPECT_EQ(error.find(c.units), 0u) << error;
            continue;
        }
        EXPECT_EQ(found.time, c.time);
        EXPECT_EQ(found.axis[0], c.x);
        EXPECT_EQ(found.axis[1], c.y);
        EXPECT_EQ(found.axis[2], c.z);
        EXPECT_EQ(found.format, c.format);
        // The four unit texts are joined so that one comparison covers them. An empty part means
        // the name gave no unit: t,x,y,z gives "|||", and a column called seconds leaves its part
        // empty too, although its scale is settled by its name.
        EXPECT_EQ(found.timeUnit + "|" + found.axisUnit[0] + "|" + found.axisUnit[1] + "|" + found.axisUnit[2],
                  c.units);
    }
}

TEST(TraceDialect, Units) {
    // Milli-g per m/s^2, about 101.97. The expected axis scales are negative because they also
    // turn the force felt into gravity, and the gravity option is what leaves the sign positive.
    const double ms2 = 1000 / kG;
    struct Case {
        std::vector<std::string> names;
        TraceOptions options;
        double time, axis;  // seconds and milli-g per unit
        bool named;
        const char* error;
    };
    // A unit in a column name beats the option. With t_ms and x_g, asking for mg and seconds still
    // gives 1e-3 s and -1000 milli-g per unit, and a column called seconds stays at 1 although
    // milliseconds were asked for. The options count only where the names are silent.
    const Case cases[] = {
        {{"t", "x", "y", "z"}, {}, 1, -ms2, false, nullptr},
        {{"t", "x", "y", "z"}, Units(AccelUnit::G, false, TimeUnit::Milliseconds), 1e-3, -1000, false, nullptr},
        {{"t", "x", "y", "z"}, Units(AccelUnit::MilliG, true), 1, 1, false, nullptr},
        {{"t_ms", "x_g", "y_g", "z_g"}, Units(AccelUnit::MilliG, false, TimeUnit::Seconds), 1e-3, -1000, true, nullptr},
        {{"time (us)", "x (m/s^2)", "y (m/s2)", "z (m/s\xc2\xb2)"}, {}, 1e-6, -ms2, true, nullptr},
        {{"time (ns)", "x [mg]", "y [mg]", "z [mg]"}, {}, 1e-9, -1, true, nullptr},
        {{"seconds", "x", "y", "z"}, Units(AccelUnit::Unset, false, TimeUnit::Milliseconds), 1, -ms2, false, nullptr},
        {{"t", "x (ft/s^2)", "y", "z"}, {}, 0, 0, false, "unknown unit 'ft/s^2' in column 'x (ft/s^2)' (g, mg or m/s^2)"},
        {{"time (h)", "x", "y", "z"}, {}, 0, 0, false, "unknown time unit 'h' in column 'time (h)' (s, ms, us or ns)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names[0] + "," + c.names[1]);
        Columns columns;
        std::string error;
        // Finding the columns succeeds even for the unit cases that fail: an unknown unit is cut
        // out of the name there and refused only when the scales are worked out. That is why this
        // one is an ASSERT for all rows.
        ASSERT_TRUE(FindColumns(c.names, &columns, &error)) << error;
        Scales scales;
        bool ok = FindScales(columns, c.names, c.options, &scales, &error);
        ASSERT_EQ(ok, c.error == nullptr) << error;
        if (!ok) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        EXPECT_DOUBLE_EQ(scales.time, c.time);
        for (double a : scales.axis) EXPECT_DOUBLE_EQ(a, c.axis);
        EXPECT_EQ(scales.axesNamed, c.named);
    }
}

TEST(TraceDialect, AWordWhenTheSamplesAreNotAboutOneG) {
    struct Case {
        double median;  // in the file's units
        AccelUnit assumed;
        const char* note;
    };
    // Unset is judged as m/s^2. A note appears only when the median is far from 1 g in the assumed
    // unit but near 1 g in another: 998 as m/s^2 would be about 102 g, yet it is close to 1000 mg.
    // The message gives the round length of the suggested unit, not the median itself.
    const Case cases[] = {
        {9.81, AccelUnit::Unset, ""},
        {1.0, AccelUnit::Unset, "the samples are about 1 long: if the file is in g, give --units g"},
        {998, AccelUnit::Unset, "the samples are about 1000 long: if the file is in mg, give --units mg"},
        {9.7, AccelUnit::G, "the samples are about 9.8 long: if the file is in m/s^2, give --units m/s2"},
        {1.02, AccelUnit::G, ""},
        {1003, AccelUnit::MilliG, ""},
        {0.98, AccelUnit::MilliG, "the samples are about 1 long: if the file is in g, give --units g"},
        {30, AccelUnit::Unset, ""},  // in no unit near 1 g: nothing to suggest
        {0.02, AccelUnit::Unset, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(UnitsNote(c.median, c.assumed), c.note) << c.median;
}

TEST(TraceDialect, RowsReadByTheDialect) {
    struct Case {
        const char* first;  // the line the dialect comes from
        const char* line;
        Row::Kind kind;
        double t, z;  // for a sample
        const char* why;
    };
    // The rows go through the default units, so 9.80665 becomes -1000 and 1e4 m/s^2 becomes
    // 1019.72 g, past the limit of 1000 g. A blank or NaN cell is NoValue, not an error. The
    // headerless row has a fifth number, which is passed over, while three numbers are too few.
    const Case cases[] = {
        {"t,x,y,z", "0.5,0,0,9.80665", Row::Sample, 0.5, -1000, ""},
        {"t,x,y,z", "0.5,,0,1", Row::NoValue, 0.5, 0, ""},
        {"t,x,y,z", "NaN,0,0,1", Row::NoValue, 0, 0, ""},
        {"t,x,y,z", "0.5,0,0", Row::Short, 0, 0, "3 fields, the header has 4 in '0.5,0,0'"},
        {"t,x,y,z", "0.5,a,0,1", Row::Bad, 0, 0, "'a' in column 'x' is not a number"},
        {"t,x,y,z", "0.5,0,0,1e4", Row::Bad, 0, 0, "a sample past 1000 g (1019.72 g) in '0.5,0,0,1e4'"},
        {"\"Time (s)\";\"X (m/s^2)\";\"Y (m/s^2)\";\"Z (m/s^2)\"", "0,5;0;0;9,80665", Row::Sample, 0.5, -1000, ""},
        {"0 0 0 1", "0.5 0 0 9.80665 7", Row::Sample, 0.5, -1000, ""},
        {"0 0 0 1", "0.5 0 0", Row::Short, 0, 0, "3 fields, not t x y z in '0.5 0 0'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Dialect d;
        std::string error;
        ASSERT_TRUE(FindDialect(c.first, {}, &d, &error)) << error;
        Row r = ReadRow(c.line, d);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.why, c.why);
        if (c.kind == Row::Sample) {
            EXPECT_DOUBLE_EQ(r.t, c.t);
            EXPECT_NEAR(r.milliG.z, c.z, 1e-9);
            // The length stays in the file's own units, before scaling. The check that suggests
            // another unit needs it so, and each Sample case therefore holds a vector 9.80665
            // long.
            EXPECT_NEAR(r.fileLength, 9.80665, 1e-12);
        }
        // The expected time doubles as the flag: 0 stands for a row whose time is itself missing.
        // A new NoValue case with a real time must therefore use a time other than 0.
        if (c.kind == Row::NoValue) EXPECT_EQ(r.timeKnown, c.t != 0);
    }
}

TEST(TraceFormats, SamplesOfTheWrongLengthAreSaidOnce) {
    // Writes 1.5 s of a handset at rest, 100 samples a second, in a unit where 1 g is oneG long.
    // The small y of 0.01 * oneG makes the length about 1.00005 g, so the check works from the
    // length of the vector and not from one axis.
    auto resting = [](double oneG, const char* header) {
        std::string text = std::string(header) + "\n";
        for (int i = 0; i < 150; ++i) text += std::to_string(i * 0.01) + ",0," + std::to_string(0.01 * oneG) + "," + std::to_string(oneG) + "\n";
        return text;
    };
    struct Case {
        const char* what;
        std::string text;
        TraceOptions options;
        const char* note;
    };
    const Case cases[] = {
        {"in m/s^2", resting(kG, "t,x,y,z"), {}, ""},
        {"in g, read as m/s^2", resting(1, "t,x,y,z"), {}, "the samples are about 1 long: if the file is in g, give --units g"},
        {"in mg, read as m/s^2", resting(1000, "t,x,y,z"), {}, "the samples are about 1000 long: if the file is in mg, give --units mg"},
        {"in g, given", resting(1, "t,x,y,z"), Units(AccelUnit::G), ""},
        {"in m/s^2, given as g", resting(kG, "t,x,y,z"), Units(AccelUnit::G),
         "the samples are about 9.8 long: if the file is in m/s^2, give --units m/s2"},
        {"in g by its names, --units does not apply", resting(1, "t,x_g,y_g,z_g"), {}, ""},
        {"three samples in g", "t,x,y,z\n0,0,0,1\n0.1,0,0,1\n0.2,0,1,0\n", {}, "the samples are about 1 long: if the file is in g, give --units g"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceReader reader;
        std::string error;
        ASSERT_TRUE(reader.Open(TextLines(c.text), c.options, &error)) << error;
        std::vector<std::string> notes;
        TraceSample s;
        // The second pass plays the recording again after a rewind, as a loop would. Notes from
        // both passes go into one list, so a note repeated in pass two makes the final comparison
        // fail.
        for (int pass = 0; pass < 2; ++pass) {
            while (reader.Next(&s, &error)) {
                std::vector<std::string> more = reader.TakeNotes();
                notes.insert(notes.end(), more.begin(), more.end());
                if (!more.empty()) EXPECT_LE(s.line, 102) << "said once the first second is in";
            }
            // Taken once more after the loop for a note that is said only when the end is reached,
            // as a recording shorter than one second may need.
            std::vector<std::string> more = reader.TakeNotes();
            notes.insert(notes.end(), more.begin(), more.end());
            ASSERT_TRUE(reader.Rewind(&error)) << error;
        }
        EXPECT_EQ(notes, *c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{}) << "once";
    }
}

TEST(TraceFormats, TheLengthIsReadFromTheFilesEnd) {
    // Each row is about 31 bytes, so the text is some 310 KB, more than the part read from a
    // file's end. The last time is 9999 * 0.01 = 99.99 s.
    std::string big = "t,x,y,z\n";
    for (int i = 0; i < 10000; ++i) big += std::to_string(i * 0.01) + ",0.0312,-0.0127,9.8066\n";
    struct Case {
        const char* what;
        std::string text;
        double length;
    };
    // The length is the last known time minus the first: 7.5 - 5 = 2.5. A cut last line does not
    // count, so "3,0," leaves the length at 2. A whole row that has a time but no values does
    // count, since it will play as a held sample at 4 s.
    const Case cases[] = {
        {"a few lines", "t,x,y,z\n5,0,0,1\n6,0,0,1\n7.5,0,0,1\n", 2.5},
        {"one sample", "t,x,y,z\n5,0,0,1\n", 0},
        {"a cut last line, blank lines after the last sample", "t,x,y,z\n0,0,0,1\n2,0,0,1\n\n\n3,0,", 2},
        {"the last row without a value", "t,x,y,z\n0,0,0,1\n2,0,0,1\n4,,,\n", 4},
        {"bigger than what is read of its end", big, 99.99},
        {"no header, CRLF", "10 0 0 1\r\n12.5 0 0 1\r\n", 2.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceReader reader;
        std::string error;
        ASSERT_TRUE(reader.Open(TextLines(c.text), {}, &error)) << error;
        EXPECT_NEAR(reader.Length(), c.length, 1e-9);
    }
    TraceReader endless;
    std::string error;
    ASSERT_TRUE(endless.Open(std::make_unique<EndlessLines>(), {}, &error));
    // A negative length means that it is not known, which callers have to tell apart from the 0 of
    // a single sample. Open must also come back from a source without an end.
    EXPECT_LT(endless.Length(), 0) << "no end to read";
}

TEST(TraceFormats, LyingFaceUpReadsAsTheHandsetDoes) {
    // The apps' face up is z = +1 g (the force felt); the handset's is TiltZ -1000.
    Read r = ReadAll("t,x,y,z\n0,0,0,9.80665\n");
    ASSERT_EQ(r.samples.size(), 1u);
    // The reader gives milli-g and the motion functions take g, hence the division by 1000.
    // Leaving it out would give a reading a thousand times too large.
    HandsetTiltRecord rec = ReadingFromGravity({r.samples[0].milliG.x / 1000, r.samples[0].milliG.y / 1000,
                                                r.samples[0].milliG.z / 1000});
    EXPECT_EQ(rec.tiltZ, -1000);
    // The second argument is the orientation held before. With none held, the result rests on this
    // one vector.
    EXPECT_EQ(DeriveOrientation({0, 0, r.samples[0].milliG.z / 1000}, kNoOrientation), kFaceUp);
    Read g = ReadAll("t,x,y,z\n0,0,0,-1\n", Units(AccelUnit::G, true));
    ASSERT_EQ(g.samples.size(), 1u);
    EXPECT_DOUBLE_EQ(g.samples[0].milliG.z, -1000) << "--gravity keeps the direction";
}

TEST(TraceFormats, BadFilesAreNamedByLine) {
    struct Case {
        const char* what;
        std::string text;
        const char* error;
        size_t goodSamples;  // read before the error
    };
    // The samples before the bad row are still delivered, and the count checks that. Times in
    // messages are from the first sample: 1, 2, 1.5 becomes 0, 1, 0.5, hence "0.5 s after 1 s".
    // For the limit, 600 and 800 alone would be exactly 1000 g, and the 10 on z lifts the length
    // to 1000.05. A bad cell counts before a blank one in the same row.
    const Case cases[] = {
        {"empty", "", "the file is empty", 0},
        {"only blank lines", "\n\n  \n", "the file is empty", 0},
        {"a header and no samples", "t,x,y,z\n\n", "line 3: no samples after the header (an empty recording)", 0},
        {"no time column", "a,x,y,z\n0,0,0,1\n", "line 1: no time column", 0},
        {"no axis column", "t,x,y,pressure\n0,0,0,1\n", "line 1: no z column", 0},
        {"linear acceleration is not gravity", "\"Time (s)\",\"Linear Acceleration x (m/s^2)\",\"Linear Acceleration y (m/s^2)\",\"Linear Acceleration z (m/s^2)\"\n0,0,0,0\n",
         "line 1: no x, y, z column", 0},
        {"unknown unit", "t,x (ft/s^2),y,z\n0,0,0,1\n", "line 1: unknown unit 'ft/s^2' in column 'x (ft/s^2)'", 0},
        {"unknown time unit", "time (h),x,y,z\n0,0,0,1\n", "line 1: unknown time unit 'h'", 0},
        {"numbers with commas and no header", "0,0,0,1\n", "line 1: no header", 0},
        {"too few numbers without a header", "0 0 1\n", "line 1: no header, and not 't x y z'", 0},
        {"not a number at line 4", "t,x,y,z\n0,0,0,1\n0.1,0,0,1\n0.2,abc,0,1\n", "line 4: 'abc' in column 'x' is not a number", 2},
        {"a missing field", "t,x,y,z\n0,0,0,1\n0.1,0,0\n", "line 3: 3 fields, the header has 4", 1},
        {"a header of blanks without a time column", "a b c d\n0 0 0 1\n",
         "line 1: no time column (one named t, time, seconds or seconds_elapsed) in 'a b c d'", 0},
        {"not a number beside a blank cell", "t,x,y,z\n0,0,0,1\n0.1,,0,one\n", "line 3: 'one' in column 'z' is not a number", 1},
        {"a short line that is not the last", "t,x,y,z\n0,0,0,1\n0.1,0,0\n0.2,0,0,1", "line 3: 3 fields, the header has 4", 1},
        {"past 1000 g once scaled", "t,x,y,z\n0,0,0,1\n0.1,-1e307,0,0\n", "line 3: a sample past 1000 g in '0.1,-1e307,0,0'", 1},
        {"past 1000 g, squares that overflow", "t,x,y,z\n0,-1e160,0,0\n", "line 2: a sample past 1000 g (1.01972e+159 g) in", 0},
        {"just past 1000 g", "t,x_g,y_g,z_g\n0,0,0,1\n0.1,600,800,10\n", "line 3: a sample past 1000 g (1000.05 g)", 1},
        {"time going backwards, no header", "1 0 0 1\n2 0 0 1\n1.5 0 0 1\n", "line 3: time goes backwards (0.5 s after 1 s)", 2},
        {"a bad first sample", "t,x,y,z\nzero,0,0,1\n", "line 2: 'zero' in column 't' is not a number", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Read r = ReadAll(c.text);
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        EXPECT_EQ(r.samples.size(), c.goodSamples);
    }
    // Equal times are fine (two sensors' rows on one clock tick).
    Read same = ReadAll("t,x,y,z\n0,0,0,1\n0,0,0,1\n0.5,0,0,1\n");
    EXPECT_EQ(same.error, "");
    EXPECT_EQ(same.samples.size(), 3u);
}

TEST(TraceFormats, HugeVectorsKeepTheirAngles) {
    // Squared, 1e160 is past what a double holds: a length by sqrt(x*x + ...) is infinite and
    // every angle 0.
    HandsetTiltRecord r = ReadingFromGravity({-1e160, 0, 1e159});
    EXPECT_EQ(r.tiltX, -32768);
    EXPECT_EQ(r.angleX, -84);
    EXPECT_EQ(r.angleY, 0);
}

TEST(TraceFormats, RowsWithoutAValueHoldTheSampleBeforeAndACutLastLineIsLeftOut) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<double> times;  // of the samples read
        std::vector<double> z;      // their z, in milli-g of gravity
        int64_t held;
        const char* note;  // "" for none
    };
    // A row with one missing cell repeats the whole sample before, not just that cell:
    // "0.2,0,NaN,3" gives z = -1, not -3. Rows left out for want of a time or of an earlier sample
    // count as held too. Time 0 is the first full sample, so a first one at 0.1 s reads as 0. In
    // the phyphox case the named m/s^2 overrides the mg option.
    const Case cases[] = {
        {"blank cells and NaN hold the sample before, at their own time",
         "t,x,y,z\n0,0,0,1\n0.1,,0,2\n0.2,0,NaN,3\n0.3,0,0,4\n0.4,\"nan\",0,5\n",
         {0, 0.1, 0.2, 0.3, 0.4}, {-1, -1, -1, -4, -4}, 3, ""},
        {"a row without its time is left out", "t,x,y,z\n0,0,0,1\n,0,0,2\n0.2,0,0,3\n", {0, 0.2}, {-1, -3}, 1, ""},
        {"rows before the first full one hold nothing", "t,x,y,z\n0,,0,1\n0.1,0,0,2\n", {0}, {-2}, 1, ""},
        {"phyphox tab export with an empty cell", "\"Time (s)\"\t\"X (m/s^2)\"\t\"Y (m/s^2)\"\t\"Z (m/s^2)\"\n"
         "0,0\t0\t0\t9,80665\n0,5\t\t\t\n", {0, 0.5}, {-1000, -1000}, 1, ""},
        {"a cut last line is left out and said", "t,x,y,z\n0,0,0,1\n0.1,0,0,2\n0.2,0,", {0, 0.1}, {-1, -2}, 0,
         "line 4: the last line is cut (3 fields, the header has 4, no line end): left out"},
        {"a last line without its line end but whole is a sample", "t,x,y,z\n0,0,0,1\n0.1,0,0,2", {0, 0.1}, {-1, -2}, 0, ""},
        {"a last line cut after an exponent's E", "t,x,y,z\n0,0,0,1\n0.1,0,0,2\n0.2,0,0,2.5E", {0, 0.1}, {-1, -2}, 0,
         "line 4: the last line is cut (its last field '2.5E' unfinished, no line end): left out"},
        {"a last line cut after an exponent's sign", "t,x,y,z\n0,0,0,1\n0.1,0,0,2\n0.2,0,0,2.5e-", {0, 0.1}, {-1, -2}, 0,
         "line 4: the last line is cut (its last field '2.5e-' unfinished, no line end): left out"},
        {"a last line cut inside a quoted value",
         "t,x,y,z\n\"0\",\"0\",\"0\",\"1\"\n\"0.1\",\"0\",\"0\",\"2\"\n\"0.2\",\"0\",\"0\",\"2.", {0, 0.1}, {-1, -2}, 0,
         "line 4: the last line is cut (its last field '\"2.' unfinished, no line end): left out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceReader reader;
        std::string error;
        ASSERT_TRUE(reader.Open(TextLines(c.text), Units(AccelUnit::MilliG), &error)) << error;
        std::vector<double> times, z;
        TraceSample s;
        while (reader.Next(&s, &error)) {
            times.push_back(s.t);
            z.push_back(s.milliG.z);
        }
        EXPECT_EQ(error, "");
        ASSERT_EQ(times.size(), c.times.size());
        for (size_t i = 0; i < times.size(); ++i) {
            EXPECT_NEAR(times[i], c.times[i], 1e-9);
            EXPECT_DOUBLE_EQ(z[i], c.z[i]);
        }
        EXPECT_EQ(reader.HeldRows(), c.held);
        // Taking the notes empties them, so this first take has to be compared before the second
        // pass, whose own take must then find nothing.
        std::vector<std::string> notes = reader.TakeNotes();
        EXPECT_EQ(notes, *c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{});
        // Said once: a --loop's next pass neither counts nor says it again.
        ASSERT_TRUE(reader.Rewind(&error)) << error;
        // Only the side effects matter here: the pass runs to the end so that its held rows and
        // its cut line are met again.
        while (reader.Next(&s, &error)) {
        }
        EXPECT_EQ(reader.HeldRows(), c.held);
        EXPECT_TRUE(reader.TakeNotes().empty());
    }
}

TEST(TraceFormats, OpeningReadsOnlyTheHeaderAndFirstSampleAndRewindStartsAgain) {
    auto endless = std::make_unique<EndlessLines>();
    // The reader takes ownership of the source, so a plain pointer is kept to look at its counter.
    // It is valid only as long as the reader keeps that source.
    EndlessLines* source = endless.get();
    TraceReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(std::move(endless), {}, &error)) << error;
    // Two lines are the header and the first sample. The first sample is needed at once because
    // later times are counted from it.
    EXPECT_EQ(source->served, 2) << "a recording is read as it plays, not loaded whole";
    TraceSample s;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(reader.Next(&s, &error));
    EXPECT_EQ(s.line, 6);
    ASSERT_TRUE(reader.Rewind(&error)) << error;
    ASSERT_TRUE(reader.Next(&s, &error));
    EXPECT_EQ(s.line, 2) << "after a rewind the first sample comes again";
    EXPECT_DOUBLE_EQ(s.t, 0);
}

TEST(TraceFormats, LinesLongerThanTheBufferAndCutAtOneMebibyte) {
    // The blanks sit inside the last cell, before its digit, so the line is long but its value is
    // a plain 1 once the blanks are trimmed. It is well under the cap of 1048576 bytes, while the
    // line of 3 << 20 digits below is three times over it.
    std::string pad(300000, ' ');
    Read r = ReadAll("t,x,y,z\n0,0,0," + pad + "1\n");
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.samples.size(), 1u);
    Read huge = ReadAll("t,x,y,z\n0,0,0,1\n" + std::string(3 << 20, '7') + "\n");
    // Refused at the cap, the rest unread: it may never end.
    EXPECT_EQ(huge.error, "line 3: the line is too long (over 1048576 bytes)");
}

// A last line that is no number where it ends is no cut: it is refused by its line, as any
// other. Every other field of a cut line is whole.
TEST(TraceFormats, OnlyTheLastFieldOfTheLastLineMayBeCut) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A field is taken as cut only if it could be the start of a number, is the last field, and
    // has no line end after it. Each case breaks one of these: 'zero' and '+-5' cannot begin a
    // number, the second text has its line feed, and '1E' in the third is not the last field.
    const Case cases[] = {
        {"t,x,y,z\n0,0,0,1\n0.1,0,0,zero", "line 3: 'zero' in column 'z' is not a number"},
        {"t,x,y,z\n0,0,0,1\n0.1,0,0,2.5E\n", "line 3: '2.5E' in column 'z' is not a number"},
        {"t,x,y,z\n0,0,0,1\n0.1,0,1E,2", "line 3: '1E' in column 'y' is not a number"},
        {"t,x,y,z\n0,0,0,1\n0.1,0,0,+-5", "line 3: '+-5' in column 'z' is not a number"},
    };
    for (const Case& c : cases) {
        Read r = ReadAll(c.text, Units(AccelUnit::MilliG));
        EXPECT_EQ(r.samples.size(), 1u) << c.text;
        EXPECT_EQ(r.error, c.error) << c.text;
    }
}

// Units the header names need no check of the samples' lengths: none are kept for it, however
// long the recording (a pipe has no end). Without a unit, a second's worth at most.
TEST(TraceFormats, SampleLengthsKeptForTheUnitsCheckAreBounded) {
    for (const char* header : {"\"Time (s)\",\"Acceleration x (m/s^2)\",\"Acceleration y (m/s^2)\","
                               "\"Acceleration z (m/s^2)\"",
                               "t,x,y,z"}) {
        SCOPED_TRACE(header);
        std::string text = std::string(header) + "\n";
        // 5000 rows at 100 a second are 50 s, so a reader that kept all lengths would reach 5000,
        // against the bound of 100 that one second allows.
        for (int i = 0; i < 5000; ++i) text += std::to_string(i * 0.01) + ",0,0,9.8\n";
        TraceReader reader;
        std::string error;
        ASSERT_TRUE(reader.Open(TextLines(text), {}, &error)) << error;
        TraceSample s;
        size_t most = 0, count = 0;
        while (reader.Next(&s, &error)) {
            // Asked after each row, because the lengths may be dropped once the check is done and
            // a look at the end would miss the peak.
            most = std::max(most, reader.KeptLengths());
            ++count;
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(count, 5000u);
        EXPECT_LE(most, 100u);
    }
}

namespace {

// Blank lines without end after a first pass of one sample: a --loop's next pass, reading them
// before its header. It sets the cancel itself at its thousandth blank line, and gives up at a
// million.
class BlankAfterRewind : public LineSource {
public:
    // The flag is the caller's and is not owned here. It has to outlive this source, which the
    // reader keeps.
    explicit BlankAfterRewind(std::atomic<bool>* cancel) : cancel_(cancel) {}
    bool Next(std::string* line) override {
        ++served;
        // The first pass is a header, one sample and then the end, so that opening and playing
        // succeed. Only a rewind switches to the blank lines and starts the count again.
        if (!rewound) {
            if (served > 2) return false;
            *line = served == 1 ? "t,x,y,z" : "0,0,0,9.8";
            return true;
        }
        if (served == 1000) *cancel_ = true;
        line->clear();
        // The limit lets a reader that takes no notice of the cancel fail the test's count instead
        // of hanging it.
        return served < 1000000;
    }
    bool Rewind() override {
        rewound = true;
        served = 0;
        return true;
    }
    size_t FullLength() const override { return 0; }
    int served = 0;
    bool rewound = false;

private:
    std::atomic<bool>* cancel_;
};

// A named pipe the test writes into and keeps open, read as the service reads a recording.
struct Pipe {
    // The process id and a running number make the name new for each pipe, so two test runs at
    // once or two pipes in one run do not meet. A failed create is stored as null, so that the
    // rest of the struct has only one value to test for.
    Pipe() {
        static int count = 0;
        name = L"\\\\.\\pipe\\vantrelix-trace-model-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(++count);
        write = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536,
                                 0, nullptr);
        if (write == INVALID_HANDLE_VALUE) write = nullptr;
    }
    ~Pipe() { CloseWrite(); }
    // The reader's end, connected.
    std::unique_ptr<LineSource> Open(std::string* error) {
        // The reader's end is opened first, on the same thread. ConnectNamedPipe then reports
        // ERROR_PIPE_CONNECTED, which here means success. The other way round it would wait for a
        // client that this thread has not yet opened.
        std::unique_ptr<LineSource> lines = OpenFileLines(name, error);
        if (lines && !ConnectNamedPipe(write, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            *error = "not connected";
            return nullptr;
        }
        return lines;
    }
    // The write blocks while the pipe's buffer is full and the reader takes nothing. The result is
    // not looked at, because a write broken off by the reader closing its end is an expected way
    // for it to finish.
    void Write(const std::string& bytes) {
        DWORD n = 0;
        WriteFile(write, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    }
    // Closing the write end is what the reader sees as the end of the data. The handle is set to
    // null so that the destructor can call this again after a test has closed it early.
    void CloseWrite() {
        if (write) CloseHandle(write);
        write = nullptr;
    }
    std::wstring name;
    HANDLE write = nullptr;
};

}  // namespace

TEST(TraceStop, BlankLinesBeforeTheHeaderAreReadNoFurtherThanTheStop) {
    std::atomic<bool> cancel{false};
    auto owned = std::make_unique<BlankAfterRewind>(&cancel);
    BlankAfterRewind* source = owned.get();
    TraceReader reader;
    reader.SetCancel(&cancel);
    std::string error;
    ASSERT_TRUE(reader.Open(std::move(owned), {}, &error)) << error;
    TraceSample s;
    // Plays the first pass to its end, which is one sample. The source is still in its ordinary
    // state here, and the blank lines begin with the rewind.
    while (reader.Next(&s, &error)) {
    }
    EXPECT_FALSE(reader.Rewind(&error));
    EXPECT_EQ(source->served, 1000) << "read on past the stop";
    EXPECT_EQ(error, "") << "a stop is no error";
    EXPECT_TRUE(reader.Cancelled());
}

// On a pipe whose writer has sent part of a line and then nothing, a stop ends the read: it does
// not wait for bytes that may never come. The test's own deadline closes the pipe, which would
// end the read too: the read must have ended before that.
TEST(TraceStop, AStopEndsAReadWaitingOnAPipeForTheRestOfALine) {
    // The first text stops inside the header, so the wait is in Open, which then returns false.
    // The second stops inside the second sample, so Open and one Next succeed and the wait is in
    // the Next after them.
    for (const char* partial : {"t,x,y", "t,x,y,z\n0,0,0,9.8\n0.01,0,"}) {
        SCOPED_TRACE(partial);
        Pipe pipe;
        std::string error;
        std::unique_ptr<LineSource> lines = pipe.Open(&error);
        ASSERT_TRUE(lines) << error;
        pipe.Write(partial);
        std::atomic<bool> cancel{false};
        std::atomic<bool> closedByDeadline{false};
        // The 200 ms give the reader time to reach its wait before the flag is set. After that the
        // flag has a second use: the thread keeps the pipe open until the test clears it, or for
        // 20 s, so that within the deadline only the stop can end the read.
        std::thread stopper([&] {
            Sleep(200);
            cancel = true;
            for (int i = 0; i < 200 && cancel; ++i) Sleep(100);  // 20 s at the most
            closedByDeadline = true;
            pipe.CloseWrite();
        });
        TraceReader reader;
        reader.SetCancel(&cancel);
        bool opened = reader.Open(std::move(lines), {}, &error);
        TraceSample s;
        if (opened) {
            ASSERT_TRUE(reader.Next(&s, &error)) << "the first sample is whole";
            EXPECT_FALSE(reader.Next(&s, &error));
        }
        // Both values are read before the flag is cleared. Clearing it ends the stopper's loop,
        // which then sets closedByDeadline in any case, so a later look would report lateness that
        // did not happen.
        bool late = closedByDeadline;
        bool cancelled = reader.Cancelled();
        cancel = false;  // lets the stopper go
        stopper.join();
        EXPECT_FALSE(late) << "the read waited for the pipe's end, not the stop";
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(error, "");
    }
}

// A line longer than the cap is refused there, never read to its end, which may never come: on
// a pipe whose writer sent 1.5 MiB without a line feed and then nothing more, the error comes
// while the pipe is still open (the test's deadline closes it, which would end the read too); a
// file whose last line is a hole of 8 GiB is refused by its line in the same words.
TEST(TraceStop, ALineIsReadNoFurtherThanTheCap) {
    {
        Pipe pipe;
        std::string error;
        std::unique_ptr<LineSource> lines = pipe.Open(&error);
        ASSERT_TRUE(lines) << error;
        std::atomic<bool> done{false}, closedByDeadline{false};
        std::thread writer([&] {
            // 3 << 19 is 1572864 bytes, half as much again as the cap. The pipe's buffer is far
            // smaller, so this write can still be waiting when the reader has refused the line.
            pipe.Write("t,x,y,z\n0,0,0,9.8\n" + std::string(3 << 19, '7'));
            for (int i = 0; i < 200 && !done; ++i) Sleep(100);  // 20 s at the most
            closedByDeadline = !done;
            pipe.CloseWrite();
        });
        TraceReader reader;
        bool opened = reader.Open(std::move(lines), {}, &error);
        TraceSample s;
        // Results are kept in plain bools and checked after the join. An ASSERT that failed here
        // would leave the test with the thread still running, and destroying a joinable
        // std::thread ends the process.
        bool first = opened && reader.Next(&s, &error);
        bool second = first && reader.Next(&s, &error);
        // Read before done is set, while the pipe is still in the state the reader found it in.
        bool late = closedByDeadline;
        done = true;
        // The writer may still be in its write, of bytes no one reads: the pipe breaks it.
        reader = TraceReader();
        writer.join();
        EXPECT_TRUE(first) << error;
        EXPECT_FALSE(second);
        EXPECT_FALSE(late) << "the line was read to the pipe's end, past the cap";
        EXPECT_EQ(error, "line 3: the line is too long (over 1048576 bytes)");
    }
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring path = std::wstring(dir) + L"trace-hole.csv";
    // Opened with no sharing, so this handle has to be closed before the file can be opened for
    // reading below. CREATE_ALWAYS replaces what an earlier run may have left under the same name.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string head = "t,x,y,z\n0,0,0,9.8\n";
    DWORD n = 0;
    WriteFile(h, head.data(), static_cast<DWORD>(head.size()), &n, nullptr);
    LARGE_INTEGER end;
    // The LL matters: 8 << 30 would overflow an int. Moving the end of the file there leaves 8 GiB
    // after the first two lines without a line feed written in them, so the third line has no end
    // within reach.
    end.QuadPart = 8LL << 30;  // sparse: no disk taken
    ASSERT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h));
    CloseHandle(h);
    std::string error;
    std::unique_ptr<LineSource> lines = OpenFileLines(path, &error);
    ASSERT_TRUE(lines) << error;
    TraceReader reader;
    ASSERT_TRUE(reader.Open(std::move(lines), {}, &error)) << error;
    TraceSample s;
    ASSERT_TRUE(reader.Next(&s, &error));
    EXPECT_FALSE(reader.Next(&s, &error));
    EXPECT_EQ(error, "line 3: the line is too long (over 1048576 bytes)");
    DeleteFileW(path.c_str());
}

TEST(TraceOptionsParse, GoodAndBad) {
    TraceOptions o;
    std::string error;
    // The 2 passed on with these words is the index of the first option, after the verb and the
    // file. --loop and --gravity take no value, so the word after each of them is read as the next
    // option.
    std::vector<std::string> words{"trace", "f.csv", "--speed", "2.5", "--loop", "--from", "1",
                                   "--to", "3.5", "--units", "mg", "--gravity", "--time-units", "ms"};
    ASSERT_TRUE(ParseTraceOptions(words, 2, &o, &error)) << error;
    EXPECT_DOUBLE_EQ(o.speed, 2.5);
    EXPECT_TRUE(o.loop);
    EXPECT_DOUBLE_EQ(o.from, 1);
    EXPECT_DOUBLE_EQ(o.to, 3.5);
    EXPECT_EQ(o.units, AccelUnit::MilliG);
    EXPECT_TRUE(o.gravity);
    EXPECT_EQ(o.timeUnit, TimeUnit::Milliseconds);
    struct Case {
        std::vector<std::string> words;
        const char* error;
    };
    // The bad values are a speed that would not advance, a word, a negative start, an option at
    // the end with its value missing, an unknown unit, an end before the start, and an unknown
    // option. The start and end can only be compared once both have been read.
    const Case bad[] = {
        {{"--speed", "0"}, "--speed '0' is not a factor"},
        {{"--speed", "fast"}, "--speed 'fast' is not a factor"},
        {{"--from", "-1"}, "--from '-1' is not a time"},
        {{"--to"}, "--to needs a value"},
        {{"--units", "ft"}, "unknown unit 'ft'"},
        {{"--from", "2", "--to", "1"}, "--to must come after --from"},
        {{"--fast"}, "unknown trace option '--fast'"},
    };
    for (const Case& c : bad) {
        std::vector<std::string> w{"trace", "f.csv"};
        w.insert(w.end(), c.words.begin(), c.words.end());
        TraceOptions x;
        EXPECT_FALSE(ParseTraceOptions(w, 2, &x, &error)) << c.error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // Inside quotes, blanks and # belong to the path and a backslash is an ordinary character. The
    // # after the options begins a comment. An opening quote without its end is refused, as the
    // next lines check.
    Parsed p = ParseCommand("trace \"Z:\\my recordings\\walk #2.csv\" --speed 2 # comment");
    ASSERT_EQ(p.kind, Parsed::Ok) << p.error;
    EXPECT_EQ(p.command.verb, Verb::Trace);
    EXPECT_EQ(p.command.token, "Z:\\my recordings\\walk #2.csv");
    EXPECT_DOUBLE_EQ(p.command.trace.speed, 2);
    EXPECT_EQ(ParseCommand("trace stop").command.verb, Verb::TraceStop);
    EXPECT_EQ(ParseCommand("trace \"Z:\\no end").kind, Parsed::Bad);
    EXPECT_EQ(ParseCommand("trace").kind, Parsed::Bad);
    Parsed shake = ParseCommand("shake");
    ASSERT_EQ(shake.kind, Parsed::Ok);
    // Without a number the shake gets the default length, and with one it gets that number. Zero
    // is refused and not taken as a request for the default.
    EXPECT_EQ(shake.command.n[0], kShakeDefaultMs);
    EXPECT_EQ(ParseCommand("shake 250").command.n[0], 250);
    EXPECT_EQ(ParseCommand("shake 0").kind, Parsed::Bad);
}

namespace {

// Gravity in g, turned from one preset's towards another's (90 degrees apart) by degrees.
Vec3 Toward(uint32_t from, uint32_t to, double degrees) {
    // a * cos r + b * sin r keeps a length of 1 g only because the two presets are at right
    // angles: 30 degrees gives 0.866 of the first and 0.5 of the second. Between opposite poses it
    // would pass through zero length at 45 degrees, so such a turn has to go by way of a third
    // pose.
    Vec3 a = PresetGravity(from), b = PresetGravity(to);
    double r = degrees * kPi / 180;
    return {a.x * std::cos(r) + b.x * std::sin(r), a.y * std::cos(r) + b.y * std::sin(r),
            a.z * std::cos(r) + b.z * std::sin(r)};
}

// A recording as a phone app writes it (force felt, m/s^2, 100 Hz).
struct Recorder {
    std::string text = "t,x,y,z\n";
    double t = 0;
    // Turns gravity in g into what an app records, negated and in m/s^2, which the reader then
    // undoes. The time is printed with two decimals, so the small errors of adding 0.01 again and
    // again do not reach the text.
    void Add(Vec3 gravity) {
        char line[96];
        std::snprintf(line, sizeof line, "%.2f,%.4f,%.4f,%.4f\n", t, -gravity.x * kG, -gravity.y * kG,
                      -gravity.z * kG);
        text += line;
        t += 0.01;
    }
};

// The orientation codes a recording gives, through the reader and the tracker as the service
// uses them; and, to show what plain hysteresis would do, through DeriveOrientation alone.
struct Codes {
    std::vector<int> changes;  // the codes taken, in order, starting with the first
    std::vector<double> times;
    int rawChanges = 0;
};

Codes Play(const std::string& text) {
    TraceReader reader;
    std::string error;
    Codes c;
    EXPECT_TRUE(reader.Open(TextLines(text), {}, &error)) << error;
    // The tracker and the raw code both start face up, so they are compared from the same state.
    OrientationTracker tracker(kFaceUp);
    int raw = kFaceUp;
    TraceSample s;
    while (reader.Next(&s, &error)) {
        Vec3 g{s.milliG.x / 1000, s.milliG.y / 1000, s.milliG.z / 1000};
        int code = tracker.Update(g, s.t);
        // Only a code that differs from the last one is stored, so a steady recording gives one
        // entry however long it is. The empty check comes first because back() on an empty list is
        // undefined.
        if (c.changes.empty() || code != c.changes.back()) {
            c.changes.push_back(code);
            c.times.push_back(s.t);
        }
        // The raw code is fed back as the orientation held before, which is what gives it
        // hysteresis but no smoothing over time. The change has to be counted before raw is
        // overwritten.
        int next = DeriveOrientation(g, raw);
        c.rawChanges += next != raw;
        raw = next;
    }
    EXPECT_EQ(error, "");
    return c;
}

}  // namespace

TEST(TraceOrientation, TenMinutesInACupHolderGiveOneOrientation) {
    // Leaning back in the holder, 30 degrees off upright: portrait. The road shakes it (white
    // vibration, the engine's hum, sway in bends, a pothole now and then).
    std::mt19937 rng(7);
    std::normal_distribution<double> vibration(0, 0.22);
    std::uniform_real_distribution<double> chance(0, 1);
    Recorder rec;
    // 30 degrees from portrait towards face up is about 0.87 g along portrait and 0.5 g along face
    // up, so portrait is the nearer pose by a fair margin before the noise is added.
    Vec3 rest = Toward(kPortrait, kFaceUp, 30);
    double bumpLeft = 0;
    for (int i = 0; i < 10 * 60 * 100; ++i) {
        double t = i * 0.01;
        double sway = 0.15 * std::sin(2 * kPi * t / 8.0);
        double hum = 0.08 * std::sin(2 * kPi * 31 * t);
        // A chance of 0.002 at 100 samples a second is a pothole about once in 5 s, each lasting
        // about 0.06 s, or some six samples. No new one is drawn while a bump lasts.
        if (bumpLeft <= 0 && chance(rng) < 0.002) bumpLeft = 0.06;
        double bump = bumpLeft > 0 ? 1.2 : 0;
        bumpLeft -= 0.01;
        // The values in braces are worked out from left to right, so the three draws of noise go
        // to x, y and z in a fixed order, and with the fixed seed a run can be repeated. The bump
        // adds -1.2 g on y and 0.6 g on z, more than gravity itself.
        rec.Add({rest.x + sway + vibration(rng), rest.y + hum + vibration(rng) - bump,
                 rest.z + vibration(rng) + 0.5 * bump});
    }
    Codes c = Play(rec.text);
    // The handset lay face up before the recording; it takes portrait at once and keeps it.
    EXPECT_EQ(c.changes, (std::vector<int>{kFaceUp, kPortrait})) << "one orientation, no flicker";
    ASSERT_EQ(c.times.size(), 2u);
    EXPECT_LT(c.times[1], 1.0);
    // Guards the test itself: if the noise were too weak to make the plain hysteresis change its
    // code, a steady result from the tracker would prove little.
    EXPECT_GT(c.rawChanges, 10) << "the road is rough enough to beat hysteresis alone";
}

TEST(TraceOrientation, SixPosesTurnedByHandAreNamedInOrder) {
    // A hand turns the phone through its six poses, resting 2 s in each, with tremor; the turn
    // from landscape to reverse landscape goes over the top (through upside down).
    std::mt19937 rng(11);
    std::normal_distribution<double> tremor(0, 0.05);
    Recorder rec;
    auto rest = [&](uint32_t code) {
        for (int i = 0; i < 200; ++i) {
            Vec3 g = PresetGravity(code);
            rec.Add({g.x + tremor(rng), g.y + tremor(rng), g.z + tremor(rng)});
        }
    };
    auto turn = [&](uint32_t from, uint32_t to, double seconds) {
        int n = static_cast<int>(seconds * 100);
        // Runs from 1 to n - 1, so the two end poses are left to the rests before and after: a
        // turn of 0.8 s has n = 80 and writes 79 samples.
        for (int i = 1; i < n; ++i) {
            double p = static_cast<double>(i) / n;
            // p * p * (3 - 2 * p) starts and stops gently, as a hand does. A quarter of the way
            // through the time it has turned only 14 of the 90 degrees, and at half time 45.
            Vec3 g = Toward(from, to, 90 * p * p * (3 - 2 * p));
            rec.Add({g.x + tremor(rng), g.y + tremor(rng), g.z + tremor(rng)});
        }
    };
    rest(kFaceUp);
    turn(kFaceUp, kPortrait, 0.8);
    rest(kPortrait);
    turn(kPortrait, kLandscape, 0.6);
    rest(kLandscape);
    turn(kLandscape, kUpsideDown, 0.5);  // passing through upside down...
    turn(kUpsideDown, kReverseLandscape, 0.5);  // ...without resting there
    rest(kReverseLandscape);
    turn(kReverseLandscape, kFaceDown, 0.7);
    rest(kFaceDown);
    turn(kFaceDown, kUpsideDown, 0.9);
    rest(kUpsideDown);
    Codes c = Play(rec.text);
    std::vector<int> resting{kFaceUp, kPortrait, kLandscape, kReverseLandscape, kFaceDown, kUpsideDown};
    // Each resting pose in order; between two of them at most one pose passed through.
    std::vector<int> seen = c.changes;
    // k is the number of resting poses found so far, and also the index of the next one awaited.
    // If upside down is seen between landscape and reverse landscape, k is 3 and the code is
    // allowed because the next one seen is the awaited reverse landscape. Two strays in a row
    // fail.
    size_t k = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (k < resting.size() && seen[i] == resting[k]) {
            ++k;
            continue;
        }
        // The first code has to be the first resting pose: nothing can be passed through before
        // it.
        ASSERT_GT(k, 0u);
        EXPECT_TRUE(i + 1 < seen.size() && k < resting.size() && seen[i + 1] == resting[k])
            << "code " << seen[i] << " at " << c.times[i] << " s is neither a resting pose nor one passed once";
    }
    EXPECT_EQ(k, resting.size()) << "every resting pose, in order";
    // Only one extra code is allowed in the whole recording, for the one turn that goes through a
    // pose without resting there.
    EXPECT_LE(seen.size(), resting.size() + 1);
}

TEST(TraceOrientation, BumpsAndShakesDoNotMoveTheSmoothedPose) {
    OrientationTracker tracker(kPortrait);
    double t = 0;
    // One second at rest settles the smoothing before the shake. t runs on into the next loop, so
    // the tracker sees steps of 0.01 s without a gap or a jump back.
    for (int i = 0; i < 100; ++i, t += 0.01) tracker.Update(PresetGravity(kPortrait), t);
    std::vector<int> codes;
    for (int i = 0; i < 200; ++i, t += 0.01) {
        // The first argument is the time since the shake began, not the tracker's clock, and the
        // second is its length. The 200 steps cover the whole 2 s shake.
        Vec3 off = ShakeOffset(i * 0.01, 2.0);
        Vec3 g = PresetGravity(kPortrait);
        int code = tracker.Update({g.x + off.x, g.y + off.y, g.z + off.z}, t);
        if (codes.empty() || codes.back() != code) codes.push_back(code);
    }
    EXPECT_EQ(codes, std::vector<int>{kPortrait}) << "the shake turned nothing";
    double peak = 0;
    for (int i = 0; i < 100; ++i) {
        Vec3 off = ShakeOffset(i * 0.01, 1.0);
        peak = std::fmax(peak, std::sqrt(off.x * off.x + off.y * off.y + off.z * off.z));
    }
    // Without this the check above could pass with a shake too weak to matter: the strongest
    // offset has to be over 2 g, twice gravity.
    EXPECT_GT(peak, 2.0) << "a shake is strong";
    // At the very moment the length is reached the offset is already zero, so a pose is left as it
    // was.
    Vec3 after = ShakeOffset(1.0, 1.0);
    EXPECT_EQ(after.x, 0.0) << "and over when it is over";
}

TEST(TraceOrientation, AShakeReadsStrongToAPollOfTenTimesASecondWhateverItsPhase) {
    // The viewer reads the handset every 100 ms (or a little later, when its timer is late);
    // a one-second shake must show a strong TiltX however its start falls between two reads.
    for (int periodMs : {100, 105, 110, 120}) {
        // Each whole millisecond of the period is tried as the moment of the first read. At 120 ms
        // and a start of 119 ms only eight reads fall inside the second, and one of them must
        // still see more than 2 g on x.
        for (int firstMs = 0; firstMs < periodMs; ++firstMs) {
            double strongest = 0;
            for (double s = firstMs / 1000.0; s < 1.0; s += periodMs / 1000.0)
                strongest = std::fmax(strongest, std::fabs(ShakeOffset(s, 1.0).x));
            ASSERT_GT(strongest, 2.0) << "read every " << periodMs << " ms from " << firstMs << " ms";
        }
    }
}

TEST(LineBytes, ControlBytesAndBadUtf8AreNamedAndShownEscaped) {
    struct Case {
        std::string line;
        const char* error;  // nullptr: fine
        const char* quoted;
    };
    // The length of 15 is needed because the text holds a zero byte, at which a plain C string
    // would end. Columns count from 1. A tab and well-formed UTF-8 pass, while an overlong form
    // (c0 af), a sequence cut short (e2 82) and a surrogate (ed a0 80) are refused byte by byte.
    const Case cases[] = {
        {"tilt 1 2 3", nullptr, "tilt 1 2 3"},
        {"sync caf\xc3\xa9\ttab", nullptr, "sync caf\xc3\xa9\ttab"},
        {std::string("tilt 1\0junk 2 3", 15), "control byte \\0 at column 7", "tilt 1\\0junk 2 3"},
        {"\x1a", "control byte \\x1a at column 1", "\\x1a"},
        {"a\x7f", "control byte \\x7f at column 2", "a\\x7f"},
        {"sync \f", "control byte \\x0c at column 6", "sync \\x0c"},
        {"mid\rline", "control byte \\r at column 4", "mid\\rline"},
        {"tilt \xff 2 3", "not UTF-8 text: byte \\xff at column 6", "tilt \\xff 2 3"},
        {"over \xc0\xaf", "not UTF-8 text: byte \\xc0", "over \\xc0\\xaf"},
        {"cut \xe2\x82", "not UTF-8 text: byte \\xe2", "cut \\xe2\\x82"},
        {"surrogate \xed\xa0\x80", "not UTF-8 text", "surrogate \\xed\\xa0\\x80"},
    };
    for (const Case& c : cases) {
        std::string error;
        bool ok = CheckLineBytes(c.line, &error);
        EXPECT_EQ(ok, c.error == nullptr) << c.quoted;
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        EXPECT_EQ(QuoteText(c.line), c.quoted);
        Parsed p = ParseCommand(c.line);
        // Only the refused lines are checked further. The others have no forbidden bytes, but
        // whether each is a proper command is not this test's question.
        if (c.error) {
            EXPECT_EQ(p.kind, Parsed::Bad) << c.quoted;
            EXPECT_NE(p.error.find(std::string("in '") + c.quoted + "'"), std::string::npos) << p.error;
        }
    }
    // The line is 5 + 199995 + 2 = 200002 bytes, but the last two make one character, so the
    // message says 200001. The first 200 characters are shown, which are "tilt " and 195 of the x.
    std::string longLine = "tilt " + std::string(199995, 'x') + "\xc3\xa9";
    std::string q = QuoteText(longLine);
    EXPECT_EQ(q, "tilt " + std::string(195, 'x') + "... (200001 characters)");
    Parsed p = ParseCommand(longLine);
    ASSERT_EQ(p.kind, Parsed::Bad);
    EXPECT_LT(p.error.size(), 320u) << "a long bad line is cut in its message";
}

TEST(ParseCommand, AnErrorNamesItsCommandOnce) {
    for (const char* line : {"gesture sideways", "tilt 1 2", "fault jam", "trace --speed 2", "shake soon",
                             "pose sideways", "raw tilt 1"}) {
        Parsed p = ParseCommand(line);
        ASSERT_EQ(p.kind, Parsed::Bad) << line;
        std::string verb = std::string(line).substr(0, std::string(line).find(' '));
        // The parser's message must not begin with the verb and a colon, since the quoted line
        // already names the command.
        EXPECT_NE(p.error.compare(0, verb.size() + 1, verb + ":"), 0) << p.error;
        size_t first = p.error.find(line);
        ASSERT_NE(first, std::string::npos) << p.error;
        // The second search starts one past the first find, so it meets the line again only if the
        // message really holds it twice.
        EXPECT_EQ(p.error.find(line, first + 1), std::string::npos) << "the line twice: " << p.error;
    }
}
