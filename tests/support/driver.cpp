// The test driver: processes, windows and message boxes of the programs under test.
#include "driver.h"

#include <cstdio>

namespace vt {

// The path comes without a trailing separator: C:\t\bin\a.exe gives C:\t\bin, so callers add their
// own backslash.
std::wstring BinDir()
{
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, length);
    return dir.substr(0, dir.find_last_of(L"\\/"));
}

// The test runs before the clock is looked at, so even ms = 0 tries it once. It runs on the
// calling thread, which may therefore fill the caller's locals without a lock.
bool WaitFor(const std::function<bool()>& test, DWORD ms)
{
    DWORD start = GetTickCount();
    for (;;) {
        if (test())
            return true;
        // Unsigned subtraction keeps the elapsed time right when the tick count wraps: start
        // 0xFFFFFFF0 and now 0x10 give 32 ms.
        if (GetTickCount() - start >= ms)
            return false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Sleeps at most 10 ms before the next try, less when a message arrives for this thread.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

std::wstring WindowText(HWND hwnd)
{
    // For another process's window this reads the text the system keeps for it, without a
    // message: a viewer busy on its UI thread can still be read.
    wchar_t text[1100];
    // The size counts the terminating null, so text beyond 1099 characters is cut off.
    int length = GetWindowTextW(hwnd, text, 1100);
    return std::wstring(text, length > 0 ? static_cast<size_t>(length) : 0);
}

std::wstring ClassName(HWND hwnd)
{
    wchar_t name[256];
    int length = GetClassNameW(hwnd, name, 256);
    return std::wstring(name, length > 0 ? static_cast<size_t>(length) : 0);
}

namespace {

// Works depth first, because RemoveDirectoryW only removes an empty folder. Failures are passed
// over: a file still in use stays, and so do the folders above it.
void RemoveTree(const std::wstring& dir)
{
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            // Following these two entries would recurse into the same folder or climb out of it to
            // the parent.
            if (name == L"." || name == L"..")
                continue;
            std::wstring path = dir + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(path);
            } else {
                // DeleteFileW refuses a read-only file, so the attribute is cleared first.
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(find, &found));
        // The search handle must be closed before the folder is removed, since an open one keeps
        // it in use.
        FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
}

// The stage folders this program made. They go, with whatever the viewer left in them, when the
// program ends: by then every viewer started from them has ended too.
struct Stages {
    ~Stages()
    {
        for (const std::wstring& dir : dirs)
            RemoveTree(dir);
    }
    std::vector<std::wstring> dirs;
};

Stages& StageFolders()
{
    // Built on first use and destroyed at normal program exit, which is when the folders are
    // removed. TerminateProcess or abort would skip that and leave them behind.
    static Stages stages;
    return stages;
}

} // namespace

// A file that cannot be copied is reported on stderr but does not stop the rest, and the folder is
// returned either way.
std::wstring MakeStage(const std::vector<std::wstring>& files)
{
    static LONG counter = 0;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    wchar_t dir[MAX_PATH];
    // Process id, tick count and counter together keep names apart, between programs running at
    // once and between calls within one tick. The temp path already ends in a backslash, so none
    // is added before "vt-".
    swprintf(dir, MAX_PATH, L"%lsvt-%lu-%lu-%ld", temp, GetCurrentProcessId(), GetTickCount(),
             InterlockedIncrement(&counter));
    CreateDirectoryW(dir, nullptr);
    StageFolders().dirs.push_back(dir);
    for (const std::wstring& file : files) {
        // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, keeping the whole
        // name. In variants\no-HTCNavOpen\HTCAPI.dll the last separator is at 22, so the name
        // starts at 23.
        std::wstring name = file.substr(file.find_last_of(L"\\/") + 1);
        std::wstring from = BinDir() + L"\\" + file;
        std::wstring to = std::wstring(dir) + L"\\" + name;
        if (!CopyFileW(from.c_str(), to.c_str(), FALSE))
            fprintf(stderr, "cannot stage %s\n", Narrow(from).c_str());
    }
    return dir;
}

std::wstring FullStage()
{
    return MakeStage({ L"vantrelix.exe", L"HTCSensorSDK.dll", L"HTCAPI.dll" });
}

// ---------------------------------------------------------------------------------------------

namespace {

struct Search {
    DWORD pid;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectTopLevel(HWND hwnd, LPARAM param)
{
    Search* search = reinterpret_cast<Search*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    // #32770 is the system's dialog class, shared by message boxes and ordinary dialogs. FindBoxes
    // and WaitDialog each narrow the result further by the controls they look for.
    if (pid == search->pid && IsWindowVisible(hwnd) && ClassName(hwnd) == L"#32770")
        search->found.push_back(hwnd);
    return TRUE;
}

BOOL CALLBACK CollectBoxText(HWND child, LPARAM param)
{
    Box* box = reinterpret_cast<Box*>(param);
    if (ClassName(child) != L"Static")
        return TRUE;
    // The static type is a number in the low bits, not a set of flags, so it is masked out and
    // compared whole. This keeps the icon's control out of the box's text.
    if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
        return TRUE;
    std::wstring text = WindowText(child);
    if (!text.empty())
        box->text += text;
    return TRUE;
}

} // namespace

// A snapshot: a box may close at any moment after it, so the handles can be stale by the time they
// are used.
std::vector<Box> FindBoxes(DWORD pid)
{
    Search search{ pid, {} };
    EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&search));
    std::vector<Box> boxes;
    for (HWND hwnd : search.found) {
        HWND ok = GetDlgItem(hwnd, IDOK);
        if (ok == nullptr || ClassName(ok) != L"Button")
            continue;
        Box box;
        box.hwnd = hwnd;
        box.caption = WindowText(hwnd);
        box.style = GetWindowLongW(hwnd, GWL_STYLE);
        box.exStyle = GetWindowLongW(hwnd, GWL_EXSTYLE);
        EnumChildWindows(hwnd, CollectBoxText, reinterpret_cast<LPARAM>(&box));
        boxes.push_back(box);
    }
    return boxes;
}

std::optional<Box> WaitBox(DWORD pid, const std::wstring& caption, DWORD ms)
{
    std::optional<Box> result;
    WaitFor([&] {
        for (const Box& box : FindBoxes(pid)) {
            if (box.caption == caption) {
                // Copied out because the vector from FindBoxes lives only for this try.
                result = box;
                return true;
            }
        }
        return false;
    }, ms);
    return result;
}

bool AnswerBox(const Box& box, DWORD ms)
{
    HWND ok = GetDlgItem(box.hwnd, IDOK);
    // This is the message a click on the button would give its parent. It is posted, not sent, so
    // a busy program cannot block the caller beyond ms.
    PostMessageW(box.hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    // Hidden counts as gone too, as does a box that had already closed before the call.
    return WaitFor([&] { return !IsWindow(box.hwnd) || !IsWindowVisible(box.hwnd); }, ms);
}

// ---------------------------------------------------------------------------------------------

Process::~Process()
{
    // The order matters. Ending the program closes its end of the output pipe, which lets the
    // reader's ReadFile return; only after the join may m_output be closed, as the reader uses it
    // until then.
    Kill();
    if (m_input != nullptr)
        CloseHandle(m_input);
    if (m_reader.joinable())
        m_reader.join();
    if (m_output != nullptr)
        CloseHandle(m_output);
    if (handle != nullptr)
        CloseHandle(handle);
}

bool Process::Start(const std::wstring& exe, const std::wstring& args, const std::wstring& cwd, bool pipes)
{
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    HANDLE childIn = nullptr, childOut = nullptr;
    if (pipes) {
        SECURITY_ATTRIBUTES sa = { sizeof(sa), nullptr, TRUE };
        HANDLE inRead, inWrite, outRead, outWrite;
        if (!CreatePipe(&inRead, &inWrite, &sa, 0) || !CreatePipe(&outRead, &outWrite, &sa, 0))
            return false;
        // Both ends were made inheritable, but the child may only get its own. If it also held the
        // write end of its input, CloseInput would never give it an end of file.
        SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = inRead;
        si.hStdOutput = outWrite;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        childIn = inRead;
        childOut = outWrite;
        m_input = inWrite;
        m_output = outRead;
    }
    // The quotes keep a path with spaces together as the first argument. CreateProcessW may write
    // into the command line, so it needs a modifiable string.
    std::wstring commandLine = L"\"" + exe + L"\" " + args;
    PROCESS_INFORMATION pi;
    BOOL ok = CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, pipes, 0, nullptr,
                             cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    // The child has its own copies now. If ours stayed open, the output pipe would never break
    // when the child ends, and the join in the destructor would wait forever.
    if (childIn != nullptr)
        CloseHandle(childIn);
    if (childOut != nullptr)
        CloseHandle(childOut);
    if (!ok)
        return false;
    CloseHandle(pi.hThread);
    handle = pi.hProcess;
    pid = pi.dwProcessId;
    // Started last, once m_output is set and the child exists. Without pipes there is no reader,
    // so ReadLine just waits out its time.
    if (pipes)
        m_reader = std::thread(&Process::ReadOutput, this);
    return true;
}

// Runs on the reader thread. Emptying the pipe all the time keeps the child from blocking on a
// full one while the test is busy elsewhere.
void Process::ReadOutput()
{
    // Holds an unfinished line across reads: chunks "ab" and "c\r\nd" queue "abc" and leave "d"
    // here.
    std::string partial;
    char buffer[4096];
    DWORD got;
    while (ReadFile(m_output, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        // Taken after ReadFile returns, so ReadLine and Transcript are not held up while the pipe
        // is silent.
        std::lock_guard<std::mutex> guard(m_lock);
        for (DWORD i = 0; i < got; ++i) {
            char c = buffer[i];
            if (c == '\r')
                continue;
            if (c == '\n') {
                m_lines.push_back(partial);
                m_transcript += partial + "\n";
                partial.clear();
            } else {
                partial += c;
            }
        }
        m_arrived.notify_all();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (!partial.empty())
        m_lines.push_back(partial);
    // Wakes a waiting ReadLine at once instead of letting it run to its timeout.
    m_ended = true;
    m_arrived.notify_all();
}

// False when there is no input pipe, after CloseInput, or when the write fails. WriteFile may
// block while the pipe is full.
bool Process::WriteLine(const std::string& line)
{
    std::string data = line + "\n";
    DWORD written;
    return m_input != nullptr &&
           WriteFile(m_input, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
           written == data.size();
}

std::optional<std::string> Process::ReadLine(DWORD ms)
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_arrived.wait_for(guard, std::chrono::milliseconds(ms), [&] { return !m_lines.empty() || m_ended; });
    // Queued lines are still handed out after the output has ended; nothing is returned only when
    // the queue is empty.
    if (m_lines.empty())
        return std::nullopt;
    std::string line = m_lines.front();
    m_lines.pop_front();
    return line;
}

std::string Process::Transcript()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_transcript;
}

void Process::CloseInput()
{
    if (m_input != nullptr) {
        CloseHandle(m_input);
        // Cleared so that the destructor does not close the handle a second time and WriteLine
        // refuses further lines.
        m_input = nullptr;
    }
}

bool Process::WaitExit(DWORD ms, DWORD* exitCode)
{
    // A process that was never started counts as ended; *exitCode is then left untouched, as it is
    // on a timeout.
    if (handle == nullptr)
        return true;
    // Polled through WaitFor rather than waited on directly, so this thread keeps serving its
    // messages meanwhile.
    bool ended = WaitFor([&] { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }, ms);
    if (ended && exitCode != nullptr)
        GetExitCodeProcess(handle, exitCode);
    return ended;
}

bool Process::Running()
{
    return handle != nullptr && WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
}

void Process::Kill()
{
    if (Running()) {
        TerminateProcess(handle, 99);
        // Gone for certain, whatever the load: the next test of this prefix must not meet it
        // (a viewer holds the service's event, and the one-copy rule would bring it forward).
        WaitForSingleObject(handle, 60000);
    }
}

// ---------------------------------------------------------------------------------------------

Viewer::~Viewer()
{
    if (process.Running()) {
        // Answer whatever is still asking, then make sure nothing is left running.
        for (const Box& box : FindBoxes(process.pid))
            AnswerBox(box, 1000);
        process.Kill();
    }
}

bool Viewer::Start(const std::wstring& stage, const std::wstring& args)
{
    // The stage is also the working folder, so relative paths resolve there.
    return process.Start(stage + L"\\vantrelix.exe", args, stage, false);
}

HWND Viewer::WaitDialog(DWORD ms)
{
    WaitFor([&] {
        Search search{ process.pid, {} };
        EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&search));
        for (HWND hwnd : search.found) {
            // The control with id 1000 tells the main dialog from a message box that carries the
            // same caption.
            if (WindowText(hwnd) == L"Vantrelix" && GetDlgItem(hwnd, 1000) != nullptr) {
                dialog = hwnd;
                return true;
            }
        }
        return false;
    }, ms);
    // On a timeout this is whatever dialog held before, null if none was ever found.
    return dialog;
}

std::wstring Viewer::Text(int id)
{
    return WindowText(GetDlgItem(dialog, id));
}

bool Viewer::WaitText(int id, const std::wstring& expected, DWORD ms, std::wstring* seen)
{
    std::wstring last;
    bool ok = WaitFor([&] {
        // Kept on every try, so *seen gets the last text on success as well as on failure.
        last = Text(id);
        return last == expected;
    }, ms);
    if (seen != nullptr)
        *seen = last;
    return ok;
}

void Viewer::Close()
{
    // Only posts the request and returns; call WaitExit to learn whether the program has ended.
    PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
}

bool Viewer::WaitExit(DWORD ms, DWORD* exitCode)
{
    return process.WaitExit(ms, exitCode);
}

} // namespace vt
