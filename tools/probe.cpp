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
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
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

struct TopLevel {
    HWND hwnd;
    DWORD pid;
};

BOOL CALLBACK CollectTopLevel(HWND hwnd, LPARAM param)
{
    auto* found = reinterpret_cast<std::vector<TopLevel>*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    found->push_back({ hwnd, pid });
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

class Probe {
public:
    void Frame(unsigned seq)
    {
        std::string out = "frame\t" + std::to_string(seq) + "\t" + std::to_string(GetTickCount()) + "\n";

        std::vector<TopLevel> windows;
        EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&windows));

        // The viewer's dialog is found again for every frame: the viewer may start after the
        // probe, or be started again.
        m_dialog = nullptr;
        for (const TopLevel& w : windows) {
            if (ClassOf(w.hwnd) == L"#32770" && Text(w.hwnd) == L"Vantrelix" &&
                GetDlgItem(w.hwnd, kRowIds[0]) != nullptr) {
                m_dialog = w.hwnd;
                if (w.pid != m_pid)
                    Track(w.pid);
                break;
            }
        }

        if (m_dialog != nullptr) {
            // The X11 driver keeps each window's X id as a window property, which the server
            // holds, so it can be read from here.
            HANDLE xid = GetPropW(m_dialog, L"__wine_x11_whole_window");
            out += "dialog\t" + Hex(reinterpret_cast<ULONG_PTR>(m_dialog)) + "\t" +
                   std::to_string(m_pid) + "\t" + Hex(reinterpret_cast<ULONG_PTR>(xid)) + "\t" +
                   (IsWindowVisible(m_dialog) ? "1" : "0") + "\n";
            out += "caption\t" + Escaped(Text(m_dialog)) + "\n";
            std::vector<Child> children;
            EnumChildWindows(m_dialog, CollectChild, reinterpret_cast<LPARAM>(&children));
            for (int id : kRowIds) {
                std::wstring label, text;
                for (const Child& c : children) {
                    if (c.id == id) {
                        label = LabelOf(children, c);
                        text = Text(c.hwnd);
                    }
                }
                out += "row\t" + std::to_string(id) + "\t" + Escaped(label) + "\t" + Escaped(text) + "\n";
            }
        }

        m_box = nullptr;
        if (m_pid != 0) {
            for (const TopLevel& w : windows) {
                if (w.pid != m_pid || w.hwnd == m_dialog || ClassOf(w.hwnd) != L"#32770" ||
                    !IsWindowVisible(w.hwnd) || GetDlgItem(w.hwnd, IDOK) == nullptr)
                    continue;
                std::wstring text;
                EnumChildWindows(w.hwnd, CollectStaticText, reinterpret_cast<LPARAM>(&text));
                HANDLE boxXid = GetPropW(w.hwnd, L"__wine_x11_whole_window");
                out += "box\t" + Hex(reinterpret_cast<ULONG_PTR>(w.hwnd)) + "\t" +
                       Escaped(Text(w.hwnd)) + "\t" + Escaped(text) + "\t" +
                       Hex(reinterpret_cast<ULONG_PTR>(boxXid)) + "\n";
                if (m_box == nullptr)
                    m_box = w.hwnd;
            }
            DWORD code = 0;
            if (m_process != nullptr && WaitForSingleObject(m_process, 0) == WAIT_OBJECT_0 &&
                GetExitCodeProcess(m_process, &code))
                out += "exited\t" + std::to_string(code) + "\n";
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
        fwrite(out.data(), 1, out.size(), stdout);
        fflush(stdout);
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
    void Track(DWORD pid)
    {
        if (m_process != nullptr)
            CloseHandle(m_process);
        m_pid = pid;
        m_process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    }

    HWND m_dialog = nullptr;
    HWND m_box = nullptr;
    DWORD m_pid = 0;
    HANDLE m_process = nullptr;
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

    // Lines end in LF alone, as the Linux side reads them.
    _setmode(_fileno(stdout), _O_BINARY);

    InitializeCriticalSection(&g_lock);
    g_commandEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread(ReadCommands).detach();

    Probe probe;
    unsigned seq = 0;
    for (;;) {
        probe.Frame(++seq);
        DWORD deadline = GetTickCount() + interval;
        for (;;) {
            LONG left = static_cast<LONG>(deadline - GetTickCount());
            if (left <= 0 || WaitForSingleObject(g_commandEvent, static_cast<DWORD>(left)) != WAIT_OBJECT_0)
                break;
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
            break;
        }
    }
}
