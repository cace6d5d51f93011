// vantrelix-probe: reads the running viewer's window from outside its process and prints it as
// text frames, so a Linux-side tool can mirror and drive it; it also closes the viewer on request.
//
// Frames on stdout, UTF-8, one item a line, fields separated by tabs:
//   frame SEQ MS                    a new frame; MS is the probe's clock
//   dialog HWND PID XID VISIBLE     the viewer's main dialog; XID is its X11 window, or 0
//   caption TEXT
//   row ID LABEL TEXT               the eight rows top to bottom: control ID, the label beside it
//                                   and the control's text
//   box HWND CAPTION TEXT XID       a message box of the viewer's process; XID as for the dialog
//   exited CODE                     the viewer's process has ended
//   nav OPEN MODES WINDOW           the simulated handset's navigation session
//   reading TX TY TZ AX AY ORIENT   the handset's reading as the service publishes it, and the
//                                   last value written to its orientation registry value
//   end
// Texts escape backslash, tab, CR and LF as \\, \t, \r and \n.
// Commands on stdin, one a line: close (the caption close box), answer (OK on the first box),
// quit. The probe ends at quit or the end of its input.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "handset_client.h"

namespace {

// The value controls in the order the dialog shows them, top to bottom.
const int kRowIds[] = { 1000, 1001, 1003, 1004, 1002, 1005, 1006, 1007 };

std::wstring Text(HWND hwnd)
{
    // GetWindowTextW reads another process's window from the server's copy of the text, so a
    // busy or blocked viewer never stalls the probe.
    wchar_t buffer[1024];
    int n = GetWindowTextW(hwnd, buffer, 1024);
    return std::wstring(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

std::wstring ClassOf(HWND hwnd)
{
    wchar_t buffer[64];
    int n = GetClassNameW(hwnd, buffer, 64);
    return std::wstring(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string Utf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr,
                        nullptr);
    return out;
}

std::string Escaped(const std::wstring& text)
{
    std::string out;
    for (char c : Utf8(text)) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string Hex(unsigned long long value)
{
    char buffer[32];
    snprintf(buffer, sizeof(buffer), "0x%llx", value);
    return buffer;
}

// A frame goes out in one write, its lines ending in LF alone, as the Linux side reads them: the C
// library's stdout, unbuffered on a pipe, would make a system call of every character.
void Write(const std::string& data)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    size_t done = 0;
    while (done < data.size()) {
        DWORD written = 0;
        if (!WriteFile(out, data.data() + done, static_cast<DWORD>(data.size() - done), &written, nullptr) ||
            written == 0)
            return;         // the reader has gone; its quit or the end of the input ends the probe
        done += written;
    }
}

// The text of a window of another process, and whether the window is still there: both an empty
// text and a window that has gone read as 0 characters, told apart by the last error.
bool ReadText(HWND hwnd, std::wstring* text)
{
    wchar_t buffer[1024];
    SetLastError(0);
    int n = GetWindowTextW(hwnd, buffer, 1024);
    text->assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return n > 0 || GetLastError() != ERROR_INVALID_WINDOW_HANDLE;
}

BOOL CALLBACK CollectWindow(HWND hwnd, LPARAM param)
{
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(hwnd);
    return TRUE;
}

BOOL CALLBACK CollectStaticText(HWND hwnd, LPARAM param)
{
    auto* text = reinterpret_cast<std::wstring*>(param);
    if (ClassOf(hwnd) == L"Static") {
        std::wstring t = Text(hwnd);
        if (!t.empty()) {
            if (!text->empty())
                *text += L"\n";
            *text += t;
        }
    }
    return TRUE;
}

struct Child {
    HWND hwnd;
    int id;
    RECT rect;
};

BOOL CALLBACK CollectChild(HWND hwnd, LPARAM param)
{
    auto* found = reinterpret_cast<std::vector<Child>*>(param);
    Child child{ hwnd, GetDlgCtrlID(hwnd), {} };
    GetWindowRect(hwnd, &child.rect);
    found->push_back(child);
    return TRUE;
}

// A row's label is a text without an id of its own (the dialog's labels all share one), found
// as the one left of the value control nearest to its line.
std::wstring LabelOf(const std::vector<Child>& children, const Child& value)
{
    const Child* best = nullptr;
    for (const Child& c : children) {
        if (c.id != 0xFFFF || c.rect.right > value.rect.left)
            continue;
        if (best == nullptr || labs(c.rect.top - value.rect.top) < labs(best->rect.top - value.rect.top))
            best = &c;
    }
    return best != nullptr ? Text(best->hwnd) : std::wstring();
}

std::string XidOf(HWND hwnd)
{
    // The X11 driver keeps each window's X id as a window property, which the server holds, so
    // it can be read from here; on the null driver there is none.
    return Hex(reinterpret_cast<ULONG_PTR>(GetPropW(hwnd, L"__wine_x11_whole_window")));
}

// Every call below on a window of another process is a round trip to the wine server, and the
// probe runs beside the viewer 20 times a second. So what a window cannot change while it lives
// is asked once: a top-level window's process and class, and of the viewer's dialog its caption,
// its row controls and their labels (all fixed by the dialog's template). A frame asks only for
// the list of top-level windows, the dialog's style, the eight rows' texts and whatever a box
// shows; the dialog and its controls are found again once one of them has gone.
class Probe {
public:
    void Frame(unsigned seq)
    {
        std::string out = "frame\t" + std::to_string(seq) + "\t" + std::to_string(GetTickCount()) + "\n";

        ListWindows();
        if (m_dialog != nullptr && m_windows.count(m_dialog) == 0)
            m_dialog = nullptr;
        // The viewer may start after the probe, or be started again.
        if (m_dialog == nullptr)
            FindDialog();

        bool visible = false;
        if (m_dialog != nullptr) {
            SetLastError(0);
            LONG style = GetWindowLongW(m_dialog, GWL_STYLE);
            if (style == 0 && GetLastError() == ERROR_INVALID_WINDOW_HANDLE)
                m_dialog = nullptr;        // gone since the list was taken
            visible = (style & WS_VISIBLE) != 0;
        }
        if (m_dialog != nullptr) {
            if (!m_rowsFound)
                m_rowsFound = FindRows();
            // The X window may come after the dialog: asked again as it shows, and now and then.
            if (m_xid == "0x0" && ((visible && !m_visible) || seq - m_xidAsked >= kXidRetryFrames)) {
                m_xid = XidOf(m_dialog);
                m_xidAsked = seq;
            }
            m_visible = visible;
            out += "dialog\t" + Hex(reinterpret_cast<ULONG_PTR>(m_dialog)) + "\t" +
                   std::to_string(m_pid) + "\t" + m_xid + "\t" + (visible ? "1" : "0") + "\n";
            out += "caption\t" + m_caption + "\n";
            for (Row& row : m_rows) {
                std::wstring text;
                if (row.control != nullptr && !ReadText(row.control, &text)) {
                    row.control = nullptr;
                    m_rowsFound = false;
                }
                out += "row\t" + std::to_string(row.id) + "\t" + row.label + "\t" + Escaped(text) + "\n";
            }
        }

        m_box = nullptr;
        if (m_pid != 0) {
            for (HWND hwnd : m_order)
                Box(hwnd, &out);
            // A process's windows are gone before it has ended: while its dialog is there, there
            // is no end to look for.
            DWORD code = 0;
            if (!m_exited && m_dialog == nullptr && m_process != nullptr &&
                WaitForSingleObject(m_process, 0) == WAIT_OBJECT_0 && GetExitCodeProcess(m_process, &code)) {
                m_exited = true;
                m_exitCode = code;
            }
            if (m_exited)
                out += "exited\t" + std::to_string(m_exitCode) + "\n";
        }

        // The handset's state appears once its service has run in this prefix.
        if (!m_handset)
            m_handset = HandsetOpen();
        HandsetNav nav;
        if (m_handset && HandsetReadNav(&nav))
            out += std::string("nav\t") + (nav.open ? "1" : "0") + "\t" + Hex(nav.modes) + "\t" +
                   Hex(nav.window) + "\n";
        HandsetReading reading;
        if (m_handset && HandsetReadReading(&reading))
            out += "reading\t" + std::to_string(reading.tiltX) + "\t" + std::to_string(reading.tiltY) +
                   "\t" + std::to_string(reading.tiltZ) + "\t" + std::to_string(reading.angleX) +
                   "\t" + std::to_string(reading.angleY) + "\t" + std::to_string(reading.orientation) +
                   "\n";

        out += "end\n";
        Write(out);
    }

    void Close()
    {
        // What the caption's close box sends: the dialog's own closing runs.
        if (m_dialog != nullptr)
            PostMessageW(m_dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    }

    void Answer()
    {
        if (m_box != nullptr) {
            HWND ok = GetDlgItem(m_box, IDOK);
            PostMessageW(m_box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
        }
    }

private:
    // What stays true of a top-level window for as long as it lives.
    struct Window {
        DWORD pid = 0;
        bool dialogClass = false;
        bool hasOk = false;         // an OK button has been seen in it
        std::string xid = "0x0";
    };

    struct Row {
        int id;
        HWND control;
        std::string label;          // escaped, as printed
    };

    static const unsigned kXidRetryFrames = 20;

    void ListWindows()
    {
        m_order.clear();
        EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&m_order));
        std::map<HWND, Window> windows;
        for (HWND hwnd : m_order) {
            auto known = m_windows.find(hwnd);
            if (known != m_windows.end()) {
                windows[hwnd] = known->second;
                continue;
            }
            Window& w = windows[hwnd];
            GetWindowThreadProcessId(hwnd, &w.pid);
            w.dialogClass = ClassOf(hwnd) == L"#32770";
        }
        m_windows.swap(windows);
    }

    void FindDialog()
    {
        // The first in the windows' order from the top, as a person would see it.
        for (HWND hwnd : m_order) {
            const Window& w = m_windows[hwnd];
            if (!w.dialogClass)
                continue;
            std::wstring caption = Text(hwnd);
            if (caption != L"Vantrelix" || GetDlgItem(hwnd, kRowIds[0]) == nullptr)
                continue;
            m_dialog = hwnd;
            m_caption = Escaped(caption);
            m_xid = XidOf(hwnd);
            m_visible = false;
            m_rowsFound = false;
            for (size_t i = 0; i < kRowCount; ++i)
                m_rows[i] = Row{ kRowIds[i], nullptr, std::string() };
            if (w.pid != m_pid)
                Track(w.pid);
            return;
        }
    }

    // The row controls and their labels; false while one is missing (the dialog is being made).
    bool FindRows()
    {
        std::vector<Child> children;
        EnumChildWindows(m_dialog, CollectChild, reinterpret_cast<LPARAM>(&children));
        bool all = true;
        for (Row& row : m_rows) {
            row.control = nullptr;
            row.label.clear();
            for (const Child& c : children) {
                if (c.id == row.id) {
                    row.control = c.hwnd;
                    row.label = Escaped(LabelOf(children, c));
                }
            }
            all = all && row.control != nullptr && !row.label.empty();
        }
        return all;
    }

    // A message box of the viewer's process: printed while it shows.
    void Box(HWND hwnd, std::string* out)
    {
        Window& w = m_windows[hwnd];
        if (w.pid != m_pid || hwnd == m_dialog || !w.dialogClass || !IsWindowVisible(hwnd))
            return;
        if (!w.hasOk) {
            w.hasOk = GetDlgItem(hwnd, IDOK) != nullptr;
            if (!w.hasOk)
                return;
        }
        std::wstring text;
        EnumChildWindows(hwnd, CollectStaticText, reinterpret_cast<LPARAM>(&text));
        if (w.xid == "0x0")
            w.xid = XidOf(hwnd);
        *out += "box\t" + Hex(reinterpret_cast<ULONG_PTR>(hwnd)) + "\t" + Escaped(Text(hwnd)) + "\t" +
                Escaped(text) + "\t" + w.xid + "\n";
        if (m_box == nullptr)
            m_box = hwnd;
    }

    void Track(DWORD pid)
    {
        if (m_process != nullptr)
            CloseHandle(m_process);
        m_pid = pid;
        m_process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        m_exited = false;
        m_exitCode = 0;
    }

    static const size_t kRowCount = sizeof(kRowIds) / sizeof(kRowIds[0]);

    std::vector<HWND> m_order;              // the top-level windows, from the top
    std::map<HWND, Window> m_windows;
    HWND m_dialog = nullptr;
    std::string m_caption;                  // escaped
    std::string m_xid = "0x0";
    unsigned m_xidAsked = 0;
    bool m_visible = false;
    bool m_rowsFound = false;
    Row m_rows[kRowCount];
    HWND m_box = nullptr;
    DWORD m_pid = 0;
    HANDLE m_process = nullptr;
    bool m_exited = false;
    DWORD m_exitCode = 0;
    bool m_handset = false;
};

// Commands arrive on a thread of their own and are carried out between frames, on the thread
// that found the windows.
CRITICAL_SECTION g_lock;
std::vector<std::string> g_commands;
HANDLE g_commandEvent;

void ReadCommands()
{
    char line[256];
    while (fgets(line, sizeof(line), stdin) != nullptr) {
        std::string command(line);
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r' || command.back() == ' '))
            command.pop_back();
        EnterCriticalSection(&g_lock);
        g_commands.push_back(command);
        LeaveCriticalSection(&g_lock);
        SetEvent(g_commandEvent);
    }
    EnterCriticalSection(&g_lock);
    g_commands.push_back("quit");
    LeaveCriticalSection(&g_lock);
    SetEvent(g_commandEvent);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    DWORD interval = 50;
    for (int i = 1; i < argc; ++i) {
        if (wcscmp(argv[i], L"--interval") == 0 && i + 1 < argc) {
            interval = static_cast<DWORD>(_wtoi(argv[++i]));
        } else {
            fprintf(stderr, "usage: vantrelix-probe [--interval MS]\n");
            return 2;
        }
    }
    if (interval < 10)
        interval = 10;

    InitializeCriticalSection(&g_lock);
    g_commandEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread(ReadCommands).detach();

    Probe probe;
    unsigned seq = 0;
    DWORD deadline = GetTickCount();
    for (;;) {
        probe.Frame(++seq);
        // Frames keep to their period whatever one takes; after a late one (a busy machine) the
        // next comes at once and the period runs on from there, with no burst to catch up.
        deadline += interval;
        DWORD now = GetTickCount();
        if (static_cast<LONG>(deadline - now) < 0)
            deadline = now;
        if (WaitForSingleObject(g_commandEvent, deadline - now) != WAIT_OBJECT_0)
            continue;
        EnterCriticalSection(&g_lock);
        std::vector<std::string> commands;
        commands.swap(g_commands);
        LeaveCriticalSection(&g_lock);
        for (const std::string& command : commands) {
            if (command == "quit")
                return 0;
            if (command == "close")
                probe.Close();
            else if (command == "answer")
                probe.Answer();
            else if (!command.empty())
                fprintf(stderr, "vantrelix-probe: unknown command '%s'\n", command.c_str());
        }
        // The next frame comes at once, so a command's effect shows without a period's delay.
        deadline = GetTickCount();
    }
}
