// The benchmark driver: runs the simulated handset's service, the real viewer and the bare
// baseline, measures event-to-screen latency, the poll, idle cost, start-up and memory of both
// in the same run, and prints the figures with their ratios as a Markdown table.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "handset_client.h"
#include "narrow.h"

using handset::Narrow;

namespace {

// ---------------------------------------------------------------------------------------------
// Time.

LARGE_INTEGER g_frequency;

int64_t Now()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double Ms(int64_t ticks)
{
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(g_frequency.QuadPart);
}

void Note(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
}

// ---------------------------------------------------------------------------------------------
// Seeing text change on screen. Wine 8 raises no EVENT_OBJECT_NAMECHANGE for SetWindowTextW, so
// a WinEvent hook never hears of a new text. GetWindowTextW of another process's window reads
// the text the wine server keeps for it, without a message to the program: a loop of reads sees
// a new text within one read (about 20 µs here) and costs the program under test nothing but
// a slightly busier server, the same for the viewer and the baseline.

std::wstring Text(HWND control)
{
    wchar_t text[64];
    int length = GetWindowTextW(control, text, 64);
    return std::wstring(text, length > 0 ? static_cast<size_t>(length) : 0);
}

// Reads control until it shows text. *at is when the read that first saw it began: the text was
// set after the read before it, which ended then. With pauseMs 0 the reads follow each other at
// once; otherwise they are that far apart.
bool WaitText(HWND control, const std::wstring& text, DWORD ms, DWORD pauseMs, int64_t* at)
{
    int64_t deadline = Now() + static_cast<int64_t>(ms) * g_frequency.QuadPart / 1000;
    for (;;) {
        int64_t before = Now();
        if (Text(control) == text) {
            *at = before;
            return true;
        }
        if (before > deadline)
            return false;
        if (pauseMs > 0)
            Sleep(pauseMs);
    }
}

// ---------------------------------------------------------------------------------------------
// The programs.

// A fresh folder holding copies of files from the bin folder, as a user's install would.
std::wstring Stage(const std::wstring& name, const std::vector<std::wstring>& files)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring dir = std::wstring(temp) + L"vantrelix-bench-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    dir += L"\\" + name;
    CreateDirectoryW(dir.c_str(), nullptr);
    for (const std::wstring& file : files) {
        std::wstring from = HandsetBinDir() + L"\\" + file;
        std::wstring to = dir + L"\\" + file;
        if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) {
            Note("cannot stage %s", Narrow(from).c_str());
            return L"";
        }
    }
    return dir;
}

std::string ReadSmallFile(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "";
    char buffer[4096];
    DWORD got = 0;
    std::string text;
    if (ReadFile(file, buffer, sizeof(buffer), &got, nullptr))
        text.assign(buffer, got);
    CloseHandle(file);
    return text;
}

// The Linux process of a running wine program: its command line starts with the program's
// Windows path. Only one copy of each staged program runs at a time.
int FindUnixPid(const std::wstring& path)
{
    std::string wanted = Narrow(path);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L"Z:\\proc\\*", &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    int pid = 0;
    do {
        if (found.cFileName[0] < L'0' || found.cFileName[0] > L'9')
            continue;
        std::string commandLine = ReadSmallFile(std::wstring(L"Z:\\proc\\") + found.cFileName + L"\\cmdline");
        if (_stricmp(commandLine.c_str(), wanted.c_str()) == 0) {
            pid = _wtoi(found.cFileName);
            break;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return pid;
}

struct FindDialog {
    DWORD pid;
    const wchar_t* className;
    HWND found;
};

BOOL CALLBACK FindProcessWindow(HWND hwnd, LPARAM param)
{
    FindDialog* search = reinterpret_cast<FindDialog*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid != search->pid)
        return TRUE;
    wchar_t name[64];
    if (GetClassNameW(hwnd, name, 64) == 0 || lstrcmpW(name, search->className) != 0)
        return TRUE;
    if (lstrcmpW(search->className, L"#32770") == 0 && GetDlgItem(hwnd, 1000) == nullptr)
        return TRUE;
    search->found = hwnd;
    return FALSE;
}

HWND ProcessWindow(DWORD pid, const wchar_t* className, DWORD ms, DWORD pauseMs)
{
    DWORD start = GetTickCount();
    for (;;) {
        FindDialog search{ pid, className, nullptr };
        EnumWindows(FindProcessWindow, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr || GetTickCount() - start >= ms)
            return search.found;
        Sleep(pauseMs);
    }
}

struct Program {
    const char* label;
    std::wstring dir;
    std::wstring exe;
    std::wstring args;
    // Where the bench posts wheel and touch messages: the window the program hands the
    // navigation library. The viewer's is its sensor worker's hidden window.
    const wchar_t* eventClass;

    PROCESS_INFORMATION pi{};
    HWND dialog = nullptr;
    HWND target = nullptr;
    int unixPid = 0;

    // Starts the program and waits for the live reading in its first row; *startupMs is the
    // time from the call to start it to that text on screen.
    bool Start(const std::wstring& liveText, double* startupMs)
    {
        std::wstring path = dir + L"\\" + exe;
        std::wstring commandLine = L"\"" + path + L"\"" + args;
        STARTUPINFOW si;
        ZeroMemory(&si, sizeof(si));
        si.cb = sizeof(si);
        int64_t begin = Now();
        if (!CreateProcessW(path.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                            dir.c_str(), &si, &pi)) {
            Note("%s: cannot start %s (error %lu)", label, Narrow(path).c_str(), GetLastError());
            return false;
        }
        // Looked for every millisecond: a start-up makes many server calls of its own, which a
        // tighter loop would slow down.
        dialog = ProcessWindow(pi.dwProcessId, L"#32770", 20000, 1);
        int64_t at = 0;
        if (dialog == nullptr || !WaitText(GetDlgItem(dialog, 1000), liveText, 20000, 1, &at)) {
            Note("%s: no live reading within 20 s (first row shows '%s')", label,
                 dialog != nullptr ? Narrow(Text(GetDlgItem(dialog, 1000))).c_str() : "no dialog");
            return false;
        }
        if (startupMs != nullptr)
            *startupMs = Ms(at - begin);
        target = lstrcmpW(eventClass, L"#32770") == 0 ? dialog : ProcessWindow(pi.dwProcessId, eventClass, 5000, 1);
        if (target == nullptr) {
            Note("%s: its event window was not found", label);
            return false;
        }
        return true;
    }

    HWND Row(int id) const { return GetDlgItem(dialog, id); }

    bool Close()
    {
        if (pi.hProcess == nullptr)
            return true;
        PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
        bool ended = WaitForSingleObject(pi.hProcess, 15000) == WAIT_OBJECT_0;
        if (!ended) {
            Note("%s: did not end within 15 s; killed", label);
            TerminateProcess(pi.hProcess, 99);
            WaitForSingleObject(pi.hProcess, 5000);
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        pi = PROCESS_INFORMATION{};
        unixPid = 0;
        dialog = target = nullptr;
        return ended;
    }

    // CPU time of the process so far, in nanoseconds. Wine 8's GetProcessTimes of another
    // process reports the caller's own times, and its GetThreadTimes counts in 10 ms clock
    // ticks, too coarse for a program that runs a few milliseconds a second. The Linux
    // scheduler's own account of the wine process behind it (its threads' schedstat, through
    // wine's Z: drive) is exact to the nanosecond.
    int64_t CpuTime()
    {
        if (unixPid == 0)
            unixPid = FindUnixPid(dir + L"\\" + exe);
        if (unixPid == 0)
            return -1;
        std::wstring tasks = L"Z:\\proc\\" + std::to_wstring(unixPid) + L"\\task\\";
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((tasks + L"*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return -1;
        int64_t total = 0;
        do {
            if (found.cFileName[0] < L'0' || found.cFileName[0] > L'9')
                continue;
            std::string stat = ReadSmallFile(tasks + found.cFileName + L"\\schedstat");
            total += _strtoi64(stat.c_str(), nullptr, 10);
        } while (FindNextFileW(search, &found));
        FindClose(search);
        return total;
    }

    double PeakWorkingSetMiB() const
    {
        PROCESS_MEMORY_COUNTERS counters;
        ZeroMemory(&counters, sizeof(counters));
        counters.cb = sizeof(counters);
        if (!GetProcessMemoryInfo(pi.hProcess, &counters, sizeof(counters)))
            return -1;
        return static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0);
    }
};

// ---------------------------------------------------------------------------------------------
// Figures.

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    // Nearest rank.
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size()) + 0.999999);
    rank = std::min(std::max<size_t>(rank, 1), values.size());
    return values[rank - 1];
}

double Max(const std::vector<double>& values)
{
    return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
}

// One figure of one run, for the viewer and the baselines.
struct Sample {
    double viewer = -1;
    double baseline = -1;
    double relay = -1;   // the baseline with the worker's hand-off, where measured
};

// Figures by name, one Sample per run.
std::map<std::string, std::vector<Sample>> g_figures;

void Record(const std::string& name, double viewer, double baseline, double relay = -1)
{
    g_figures[name].push_back(Sample{ viewer, baseline, relay });
}

struct Options {
    int runs = 5;
    int floodRate = 20000;    // wheel and touch events per second
    int floodSeconds = 3;
    int events = 400;
    int idleSeconds = 30;
    unsigned seed = 20240611;
    std::wstring out;
    std::wstring viewer;   // another build of the viewer to measure, instead of the bin folder's
};

struct EventKind {
    const char* name;
    int row;
};

const EventKind kKinds[] = { { "orientation", 1005 }, { "gesture", 1006 }, { "touch", 1007 } };

const wchar_t* const kOrientationNames[] = {
    L"Landscape", L"Rev.Landscape", L"Portrait", L"UpsideDown", L"FaceDown", L"FaceUp",
};
const wchar_t* const kTouchNames[] = { L"PaneLeft", L"PaneRight", L"Wheel", L"WheelCenter" };
const WPARAM kTouchAreas[] = { 0x52, 0x58, 0x44, 0x11 };

class Bench {
public:
    explicit Bench(const Options& options) : m_options(options), m_random(options.seed) {}

    bool Run();

private:
    bool Latency(Program& program, const EventKind& kind, std::vector<double>* latencies);
    bool Send(Program& program, const EventKind& kind, std::wstring* expected);
    bool OneRun(int run);
    void Idle(int run);
    bool Flood(int run);
    bool Alone(Program& program, double* startupMs, std::vector<double> latencies[3]);
    void PrintTable();

    Options m_options;
    std::mt19937 m_random;
    HandsetService m_service;
    HKEY m_orientationKey = nullptr;
    DWORD m_lastCode = 0;
    int m_lastGesture = 0;
    int m_lastTouch = 0;
    int m_tilt = 0;
    // Reads of a row and the time they took, for the resolution of the latencies.
    int64_t m_reads = 0;
    int64_t m_readTicks = 0;
    Program m_viewer{ "viewer", L"", L"vantrelix.exe", L"", L"G_SENSOR_WINDOW" };
    Program m_baseline{ "baseline", L"", L"bench-baseline.exe", L"", L"#32770" };
    Program m_relay{ "baseline --relay", L"", L"bench-baseline.exe", L" --relay", L"BASELINE_RELAY" };
};

const wchar_t kLiveAngleX[] = L"37";

bool Bench::Run()
{
    m_viewer.dir = Stage(L"viewer", { L"vantrelix.exe", L"HTCSensorSDK.dll", L"HTCAPI.dll" });
    m_baseline.dir = Stage(L"baseline", { L"bench-baseline.exe", L"HTCSensorSDK.dll", L"HTCAPI.dll" });
    m_relay.dir = Stage(L"relay", { L"bench-baseline.exe", L"HTCSensorSDK.dll", L"HTCAPI.dll" });
    if (m_viewer.dir.empty() || m_baseline.dir.empty() || m_relay.dir.empty())
        return false;
    if (!m_options.viewer.empty() &&
        !CopyFileW(m_options.viewer.c_str(), (m_viewer.dir + L"\\vantrelix.exe").c_str(), FALSE)) {
        Note("cannot stage %s", Narrow(m_options.viewer).c_str());
        return false;
    }
    if (!m_service.Start()) {
        Note("gsensor-service.exe did not get ready");
        return false;
    }
    // A still handset with a reading no program shows before it is live.
    for (const char* line : { "pose face-up", "tilt 123 -456 789", "angle 37 -21" }) {
        if (m_service.Command(line) != HandsetAck::Ok) {
            Note("the service refused '%s'", line);
            return false;
        }
    }
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\HTC\\HTCSensor\\GSensor", 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &m_orientationKey, nullptr) != ERROR_SUCCESS) {
        Note("cannot open the orientation key");
        return false;
    }
    DWORD size = sizeof(m_lastCode);
    RegQueryValueExW(m_orientationKey, L"EventChanged", nullptr, nullptr,
                     reinterpret_cast<BYTE*>(&m_lastCode), &size);

    // One start of each first: the first start after a build reads the files from disk.
    for (Program* program : { &m_viewer, &m_baseline, &m_relay }) {
        if (!program->Start(kLiveAngleX, nullptr))
            return false;
        program->Close();
    }

    for (int run = 1; run <= m_options.runs; ++run) {
        if (!OneRun(run))
            return false;
    }
    m_service.Quit();
    PrintTable();
    return true;
}

bool Bench::Send(Program& program, const EventKind& kind, std::wstring* expected)
{
    if (kind.row == 1005) {
        // Every write differs from the one before: the viewer shows only changes of the code.
        DWORD code = (m_lastCode % 6 + 1 + m_random() % 5) % 6;
        m_lastCode = code;
        *expected = kOrientationNames[code];
        return RegSetValueExW(m_orientationKey, L"EventChanged", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&code), sizeof(code)) == ERROR_SUCCESS;
    }
    if (kind.row == 1006) {
        m_lastGesture ^= 1;
        *expected = m_lastGesture ? L"CounterClockwise" : L"Clockwise";
        WPARAM steps = 1 + m_random() % 3;
        return PostMessageW(program.target, 0x4C8, (m_lastGesture ? 0x900 : 0x800) | steps, 0) != FALSE;
    }
    m_lastTouch = (m_lastTouch + 1 + m_random() % 3) % 4;
    *expected = kTouchNames[m_lastTouch];
    return PostMessageW(program.target, 0x4D1, (kTouchAreas[m_lastTouch] << 8) | 1, 0) != FALSE;
}

bool Bench::Latency(Program& program, const EventKind& kind, std::vector<double>* latencies)
{
    HWND row = program.Row(kind.row);
    for (int i = 0; i < m_options.events; ++i) {
        std::wstring expected;
        int64_t sent = Now();
        if (!Send(program, kind, &expected)) {
            Note("%s: cannot send a %s event", program.label, kind.name);
            return false;
        }
        int64_t shown = 0;
        if (!WaitText(row, expected, 5000, 0, &shown)) {
            Note("%s: %s event %d (%s) not shown within 5 s; the row shows '%s'", program.label,
                 kind.name, i, Narrow(expected).c_str(), Narrow(Text(row)).c_str());
            return false;
        }
        latencies->push_back(Ms(shown - sent));
        // A varying pause, so events do not fall into step with the 100 ms poll.
        Sleep(1 + m_random() % 5);
    }
    // What one read of a row takes: the resolution of the figures above.
    int64_t begin = Now();
    for (int i = 0; i < 200; ++i)
        Text(row);
    m_readTicks += Now() - begin;
    m_reads += 200;
    return true;
}

bool Bench::Alone(Program& program, double* startupMs, std::vector<double> latencies[3])
{
    if (!program.Start(kLiveAngleX, startupMs))
        return false;
    for (int k = 0; k < 3; ++k) {
        if (!Latency(program, kKinds[k], &latencies[k]))
            return false;
    }
    return program.Close();
}

// Stamps of each text change of one row of each program, read every millisecond on a thread of
// its own.
struct RowWatch {
    HWND rows[3];
    std::vector<int64_t> changes[3];
    volatile bool stop = false;

    static DWORD WINAPI Loop(void* param)
    {
        RowWatch* self = static_cast<RowWatch*>(param);
        std::wstring last[3] = { Text(self->rows[0]), Text(self->rows[1]), Text(self->rows[2]) };
        while (!self->stop) {
            for (int i = 0; i < 3; ++i) {
                int64_t before = Now();
                std::wstring text = Text(self->rows[i]);
                if (text != last[i]) {
                    self->changes[i].push_back(before);
                    last[i] = text;
                }
            }
            Sleep(1);
        }
        return 0;
    }
};

void Bench::Idle(int run)
{
    Program* programs[3] = { &m_viewer, &m_baseline, &m_relay };
    RowWatch watch;
    for (int i = 0; i < 3; ++i)
        watch.rows[i] = programs[i]->Row(1000);
    HANDLE watcher = CreateThread(nullptr, 0, RowWatch::Loop, &watch, 0, nullptr);

    int64_t cpu0[3], cpu1[3];
    int64_t begin = Now();
    for (int i = 0; i < 3; ++i)
        cpu0[i] = programs[i]->CpuTime();
    // The reading changes every 25 ms, so every poll shows a new one.
    int64_t end = begin + static_cast<int64_t>(m_options.idleSeconds) * g_frequency.QuadPart;
    for (int tick = 1; Now() < end; ++tick) {
        ++m_tilt;
        char line[64];
        snprintf(line, sizeof(line), "angle %d %d", m_tilt % 1000, -(m_tilt % 977));
        m_service.Command(line);
        int64_t due = begin + tick * g_frequency.QuadPart / 40;
        int64_t wait = due - Now();
        if (wait > 0)
            Sleep(static_cast<DWORD>(Ms(wait)));
    }
    int64_t finish = Now();
    for (int i = 0; i < 3; ++i)
        cpu1[i] = programs[i]->CpuTime();
    watch.stop = true;
    WaitForSingleObject(watcher, INFINITE);
    CloseHandle(watcher);
    double wallMs = Ms(finish - begin);

    double rate[3], p99[3], cpu[3], peak[3];
    for (int i = 0; i < 3; ++i) {
        std::vector<double> intervals;
        const std::vector<int64_t>& stamps = watch.changes[i];
        for (size_t s = 1; s < stamps.size(); ++s)
            intervals.push_back(Ms(stamps[s] - stamps[s - 1]));
        rate[i] = static_cast<double>(stamps.size()) * 1000.0 / wallMs;
        p99[i] = Percentile(intervals, 99);
        cpu[i] = cpu0[i] < 0 || cpu1[i] < 0 ? -1 : static_cast<double>(cpu1[i] - cpu0[i]) / 1e6 / wallMs * 100.0;
        peak[i] = programs[i]->PeakWorkingSetMiB();
    }
    Record("poll: row updates per second", rate[0], rate[1], rate[2]);
    Record("poll: p99 interval (ms)", p99[0], p99[1], p99[2]);
    Record("idle CPU (% of one core)", cpu[0], cpu[1], cpu[2]);
    Record("peak working set (MiB)", peak[0], peak[1], peak[2]);
    Note("run %d idle: viewer %.2f/s p99 %.1f ms cpu %.3f%% peak %.2f MiB; baseline %.2f/s p99 %.1f ms cpu %.3f%% "
         "peak %.2f MiB; relay %.2f/s p99 %.1f ms cpu %.3f%% peak %.2f MiB",
         run, rate[0], p99[0], cpu[0], peak[0], rate[1], p99[1], cpu[1], peak[1], rate[2], p99[2], cpu[2], peak[2]);
}

bool Bench::OneRun(int run)
{
    double startup[3];
    std::vector<double> latencies[3][3];
    // Each alone, the order turning from run to run.
    Program* programs[3] = { &m_viewer, &m_baseline, &m_relay };
    for (int n = 0; n < 3; ++n) {
        int i = (n + run) % 3;
        if (!Alone(*programs[i], &startup[i], latencies[i]))
            return false;
    }
    for (int k = 0; k < 3; ++k) {
        std::string name = std::string(kKinds[k].name) + " latency";
        const std::vector<double>& v = latencies[0][k];
        const std::vector<double>& b = latencies[1][k];
        const std::vector<double>& r = latencies[2][k];
        Record(name + " p50 (ms)", Percentile(v, 50), Percentile(b, 50), Percentile(r, 50));
        Record(name + " p99 (ms)", Percentile(v, 99), Percentile(b, 99), Percentile(r, 99));
        Record(name + " max (ms)", Max(v), Max(b), Max(r));
        Note("run %d %s: viewer p50 %.3f p99 %.3f max %.3f; baseline p50 %.3f p99 %.3f max %.3f; "
             "relay p50 %.3f p99 %.3f max %.3f ms", run, kKinds[k].name, Percentile(v, 50),
             Percentile(v, 99), Max(v), Percentile(b, 50), Percentile(b, 99), Max(b), Percentile(r, 50),
             Percentile(r, 99), Max(r));
    }
    Record("start-up to first live reading (ms)", startup[0], startup[1], startup[2]);
    Note("run %d start-up: viewer %.1f ms, baseline %.1f ms, relay %.1f ms", run, startup[0], startup[1],
         startup[2]);
    // All three side by side for the idle figures: the same readings, the same time.
    for (int n = 0; n < 3; ++n) {
        if (!programs[(n + run) % 3]->Start(kLiveAngleX, nullptr))
            return false;
    }
    Idle(run);
    for (int n = 0; n < 3; ++n)
        programs[(n + run) % 3]->Close();
    if (!Flood(run))
        return false;
    // The still reading the next starts wait for.
    return m_service.Command("angle 37 -21") == HandsetAck::Ok;
}

// ---------------------------------------------------------------------------------------------
// Floods: wheel turns and touches posted to the viewer's event window at a steady rate while the
// reading changes every 25 ms. During the flood the poll must go on; at its end each event row
// must show its lane's last event; a close right after a flood must end the program.

namespace {

// Changes the handset's reading every 25 ms on a thread of its own while a flood runs.
struct ReadingFeeder {
    HandsetService* service;
    int tilt;
    volatile bool stop;

    static DWORD WINAPI Loop(void* param)
    {
        ReadingFeeder* self = static_cast<ReadingFeeder*>(param);
        int64_t begin = Now();
        for (int tick = 1; !self->stop; ++tick) {
            ++self->tilt;
            char line[64];
            snprintf(line, sizeof(line), "angle %d %d", self->tilt % 1000, -(self->tilt % 977));
            self->service->Command(line);
            int64_t wait = begin + tick * g_frequency.QuadPart / 40 - Now();
            if (wait > 0)
                Sleep(static_cast<DWORD>(Ms(wait)));
        }
        return 0;
    }
};

// Posts rate events a second for seconds: turns (all clockwise) and touches (left pane, right
// pane, wheel) in turn, then one counter-clockwise turn and one centre touch, texts the flood
// never shows. A full queue refuses a post; it is tried again at once. *lastPost is when the
// last post went out.
bool PostFlood(HWND target, int rate, int seconds, int* posted, int* refused, int64_t* begin, int64_t* lastPost)
{
    static const WPARAM touches[] = { 0x5201, 0x5801, 0x4401 };
    *posted = 0;
    *refused = 0;
    *begin = Now();
    int64_t end = *begin + static_cast<int64_t>(seconds) * g_frequency.QuadPart;
    for (int64_t now = *begin; now < end; now = Now()) {
        int64_t due = (now - *begin) * rate / g_frequency.QuadPart;
        while (*posted < due) {
            int n = *posted;
            BOOL ok = n % 2 == 0 ? PostMessageW(target, 0x4C8, 0x801, 0)
                                 : PostMessageW(target, 0x4D1, touches[(n / 2) % 3], 0);
            if (!ok) {
                if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA)
                    return false;
                ++*refused;
                break;
            }
            ++*posted;
        }
    }
    for (int i = 0; i < 2; ++i) {
        while (!PostMessageW(target, i == 0 ? 0x4C8 : 0x4D1, i == 0 ? 0x901 : 0x1101, 0)) {
            if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA)
                return false;
            ++*refused;
        }
        ++*posted;
    }
    *lastPost = Now();
    return true;
}

} // namespace

bool Bench::Flood(int run)
{
    const int rate = m_options.floodRate;
    const int seconds = m_options.floodSeconds;
    double updates = -1, lastShown = -1, closeMs = -1, postedRate = -1;
    int refusedTotal = 0;
    for (int round = 0; round < 2; ++round) {
        // The still reading a start waits for.
        if (m_service.Command("angle 37 -21") != HandsetAck::Ok || !m_viewer.Start(kLiveAngleX, nullptr)) {
            m_viewer.Close();
            return false;
        }
        ReadingFeeder feeder = { &m_service, m_tilt, false };
        HANDLE feederThread = CreateThread(nullptr, 0, ReadingFeeder::Loop, &feeder, 0, nullptr);
        RowWatch watch;
        watch.rows[0] = m_viewer.Row(1000);
        watch.rows[1] = m_viewer.Row(1006);
        watch.rows[2] = m_viewer.Row(1007);
        HANDLE watcher = CreateThread(nullptr, 0, RowWatch::Loop, &watch, 0, nullptr);
        // The rows are live before the flood begins.
        Sleep(300);

        int posted = 0, refused = 0;
        int64_t begin = 0, lastPost = 0;
        bool ok = PostFlood(m_viewer.target, rate, seconds, &posted, &refused, &begin, &lastPost);
        refusedTotal += refused;
        if (!ok) {
            Note("viewer: a flood post failed (error %lu)", GetLastError());
        } else if (round == 0) {
            // Each row's last event, seen by reads that follow each other at once.
            int64_t gestureAt = 0, touchAt = 0;
            bool shown = WaitText(m_viewer.Row(1006), L"CounterClockwise", 10000, 0, &gestureAt) &&
                         WaitText(m_viewer.Row(1007), L"WheelCenter", 10000, 0, &touchAt);
            if (!shown)
                Note("viewer: the flood's last events were not shown within 10 s");
            lastShown = shown ? Ms(std::max(gestureAt, touchAt) - lastPost) : -1;
            postedRate = static_cast<double>(posted) * 1000.0 / Ms(lastPost - begin);
            int changes = 0;
            for (int64_t stamp : watch.changes[0])
                changes += stamp >= begin && stamp <= lastPost;
            updates = static_cast<double>(changes) * 1000.0 / Ms(lastPost - begin);
        } else {
            // The close comes right after the flood's last post.
            int64_t closing = Now();
            PostMessageW(m_viewer.dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
            if (WaitForSingleObject(m_viewer.pi.hProcess, 15000) == WAIT_OBJECT_0)
                closeMs = Ms(Now() - closing);
            else
                Note("viewer: did not end within 15 s of a close after the flood");
        }
        watch.stop = true;
        WaitForSingleObject(watcher, INFINITE);
        CloseHandle(watcher);
        feeder.stop = true;
        WaitForSingleObject(feederThread, INFINITE);
        CloseHandle(feederThread);
        m_tilt = feeder.tilt;
        m_viewer.Close();
        if (!ok)
            return false;
    }
    Record("flood: events posted per second", postedRate, -1);
    Record("flood: readings changed per second", updates, -1);
    Record("flood: last events on screen after the flood (ms)", lastShown, -1);
    Record("flood: close right after a flood to the program's end (ms)", closeMs, -1);
    Note("run %d flood: %.0f events/s posted (%d refused while the queue was full), readings %.2f changes/s, "
         "last events shown %.1f ms after the last post, close to end %.1f ms",
         run, postedRate, refusedTotal, updates, lastShown, closeMs);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The table.

std::string Figure(double value)
{
    char text[32];
    if (value < 0)
        return "n/a";
    if (value >= 100)
        snprintf(text, sizeof(text), "%.0f", value);
    else if (value >= 10)
        snprintf(text, sizeof(text), "%.1f", value);
    else if (value >= 1)
        snprintf(text, sizeof(text), "%.2f", value);
    else
        snprintf(text, sizeof(text), "%.3f", value);
    return text;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "median (min-max)" over the runs.
std::string Spread(const std::vector<double>& values)
{
    if (values.empty())
        return "n/a";
    return Figure(Median(values)) + " (" + Figure(*std::min_element(values.begin(), values.end())) +
           "–" + Figure(*std::max_element(values.begin(), values.end())) + ")";
}

struct Goal {
    std::string figure;
    const char* text;
    std::function<bool(double viewer, double baseline, double ratio)> met;
};

void Bench::PrintTable()
{
    auto ratioAtMost = [](double limit) {
        return [limit](double, double, double ratio) { return ratio >= 0 && ratio <= limit; };
    };
    std::vector<Goal> goals;
    for (const EventKind& kind : kKinds) {
        std::string name = std::string(kind.name) + " latency ";
        goals.push_back(Goal{ name + "p50 (ms)", "ratio ≤ 1.25", ratioAtMost(1.25) });
        goals.push_back(Goal{ name + "p99 (ms)", "ratio ≤ 1.25", ratioAtMost(1.25) });
        goals.push_back(Goal{ name + "max (ms)", "—", nullptr });
    }
    goals.push_back(Goal{ "poll: row updates per second", "10 (100 ms period)",
                          [](double viewer, double, double) { return viewer >= 9.5 && viewer <= 10.5; } });
    goals.push_back(Goal{ "poll: p99 interval (ms)", "near 100",
                          [](double viewer, double, double) { return viewer >= 0 && viewer <= 125; } });
    goals.push_back(Goal{ "idle CPU (% of one core)", "ratio ≤ 1.1", ratioAtMost(1.1) });
    goals.push_back(Goal{ "start-up to first live reading (ms)", "≤ baseline + 250 ms",
                          [](double viewer, double baseline, double) {
                              return viewer >= 0 && baseline >= 0 && viewer <= baseline + 250;
                          } });
    goals.push_back(Goal{ "peak working set (MiB)", "ratio ≤ 1.1", ratioAtMost(1.1) });
    auto viewerAtMost = [](double limit) {
        return [limit](double viewer, double, double) { return viewer >= 0 && viewer <= limit; };
    };
    goals.push_back(Goal{ "flood: events posted per second", "—", nullptr });
    goals.push_back(Goal{ "flood: readings changed per second", "≥ 9.5",
                          [](double viewer, double, double) { return viewer >= 9.5; } });
    goals.push_back(Goal{ "flood: last events on screen after the flood (ms)", "≤ 100 (one poll period)",
                          viewerAtMost(100) });
    goals.push_back(Goal{ "flood: close right after a flood to the program's end (ms)", "≤ 200",
                          viewerAtMost(200) });

    std::string table;
    char line[512];
    snprintf(line, sizeof(line),
             "Runs: %d; %d events of each kind per program and run; idle %d s; floods of %d wheel and "
             "touch events a second for %d s (viewer only). "
             "Each cell: median over the runs (min–max). One read of a row took %.1f µs.\n\n",
             m_options.runs, m_options.events, m_options.idleSeconds, m_options.floodRate, m_options.floodSeconds,
             m_reads > 0 ? Ms(m_readTicks) * 1000.0 / static_cast<double>(m_reads) : -1.0);
    table += line;
    table += "| figure | viewer | baseline | ratio | goal | met | baseline with hand-off | viewer / it |\n";
    table += "| --- | --- | --- | --- | --- | --- | --- | --- |\n";
    for (const Goal& goal : goals) {
        const std::vector<Sample>& runs = g_figures[goal.figure];
        std::vector<double> viewer, baseline, ratios, relay, relayRatios;
        for (const Sample& pair : runs) {
            viewer.push_back(pair.viewer);
            baseline.push_back(pair.baseline);
            if (pair.viewer >= 0 && pair.baseline > 0)
                ratios.push_back(pair.viewer / pair.baseline);
            if (pair.relay >= 0)
                relay.push_back(pair.relay);
            if (pair.viewer >= 0 && pair.relay > 0)
                relayRatios.push_back(pair.viewer / pair.relay);
        }
        double v = Median(viewer), b = Median(baseline), r = Median(ratios);
        std::string met = goal.met == nullptr ? "—" : goal.met(v, b, r) ? "yes" : "**no**";
        snprintf(line, sizeof(line), "| %s | %s | %s | %s | %s | %s | %s | %s |\n", goal.figure.c_str(),
                 Spread(viewer).c_str(), Spread(baseline).c_str(), Spread(ratios).c_str(), goal.text,
                 met.c_str(), relay.empty() ? "—" : Spread(relay).c_str(),
                 relayRatios.empty() ? "—" : Spread(relayRatios).c_str());
        table += line;
    }
    fputs(table.c_str(), stdout);
    fflush(stdout);
    if (!m_options.out.empty()) {
        FILE* file = _wfopen(m_options.out.c_str(), L"wb");
        if (file != nullptr) {
            fputs(table.c_str(), file);
            fclose(file);
        }
    }
}

bool ParseOptions(int argc, wchar_t** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i];
        auto number = [&](int* value) {
            if (i + 1 >= argc)
                return false;
            *value = _wtoi(argv[++i]);
            return *value > 0;
        };
        if (arg == L"--runs") {
            if (!number(&options->runs))
                return false;
        } else if (arg == L"--events") {
            if (!number(&options->events))
                return false;
        } else if (arg == L"--idle") {
            if (!number(&options->idleSeconds))
                return false;
        } else if (arg == L"--flood-rate") {
            if (!number(&options->floodRate))
                return false;
        } else if (arg == L"--flood-seconds") {
            if (!number(&options->floodSeconds))
                return false;
        } else if (arg == L"--seed") {
            int seed = 0;
            if (!number(&seed))
                return false;
            options->seed = static_cast<unsigned>(seed);
        } else if (arg == L"--out" && i + 1 < argc) {
            options->out = argv[++i];
        } else if (arg == L"--viewer" && i + 1 < argc) {
            options->viewer = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    QueryPerformanceFrequency(&g_frequency);
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        fprintf(stderr, "usage: vantrelix-bench [--runs N] [--events N] [--idle SECONDS] [--flood-rate N] [--flood-seconds N] [--seed N] [--out FILE] [--viewer EXE]\n");
        return 2;
    }
    Bench bench(options);
    return bench.Run() ? 0 : 1;
}
