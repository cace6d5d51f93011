// Drives the real programs as a person would: stages a folder with the viewer and the chosen
// vendor libraries, starts the simulated handset's service, reads the viewer's windows, answers
// its message boxes and closes it.
#pragma once
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "narrow.h"

namespace vt {

// The folder the test program runs from: the build's bin folder, with every program in it.
std::wstring BinDir();

// Repeats test() until it holds or ms pass, serving this thread's messages meanwhile.
bool WaitFor(const std::function<bool()>& test, DWORD ms);

std::wstring WindowText(HWND hwnd);
std::wstring ClassName(HWND hwnd);
using handset::Narrow;

// A fresh folder under the prefix's temp folder holding copies of files from the bin folder.
// A file given as "variants\\no-HTCNavOpen\\HTCAPI.dll" is copied under its own name.
std::wstring MakeStage(const std::vector<std::wstring>& files);

// The viewer with both vendor libraries beside it, as on the handset.
std::wstring FullStage();

struct Box {
    HWND hwnd = nullptr;
    std::wstring caption;
    std::wstring text;
    DWORD style = 0;
    DWORD exStyle = 0;
};

// Message boxes (dialogs with an OK button) of process pid that are on screen now.
std::vector<Box> FindBoxes(DWORD pid);
// Waits for a box of pid with this caption; nothing when none came within ms.
std::optional<Box> WaitBox(DWORD pid, const std::wstring& caption, DWORD ms);
// Presses the box's OK button and waits for the box to go.
bool AnswerBox(const Box& box, DWORD ms = 5000);

class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts exe with args in folder cwd; with pipes, standard input and output are ours.
    bool Start(const std::wstring& exe, const std::wstring& args, const std::wstring& cwd, bool pipes);
    bool WriteLine(const std::string& line);
    // The next line of the program's output, or nothing when none came within ms.
    std::optional<std::string> ReadLine(DWORD ms);
    // Lines read so far that no ReadLine has taken, and those taken, for failure messages.
    std::string Transcript();
    void CloseInput();
    bool WaitExit(DWORD ms, DWORD* exitCode = nullptr);
    bool Running();
    void Kill();

    DWORD pid = 0;
    HANDLE handle = nullptr;

private:
    void ReadOutput();

    HANDLE m_input = nullptr;
    HANDLE m_output = nullptr;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<std::string> m_lines;
    std::string m_transcript;
    bool m_ended = false;
};

class Viewer {
public:
    ~Viewer();
    bool Start(const std::wstring& stage, const std::wstring& args = L"");
    // The viewer's main dialog, once it is on screen.
    HWND WaitDialog(DWORD ms = 10000);
    std::wstring Text(int id);
    // Waits until control id shows expected; on failure the last text seen is in *seen.
    bool WaitText(int id, const std::wstring& expected, DWORD ms, std::wstring* seen = nullptr);
    // Closes the dialog as a user does, with the close box.
    void Close();
    bool WaitExit(DWORD ms, DWORD* exitCode = nullptr);

    Process process;
    HWND dialog = nullptr;
};

} // namespace vt
