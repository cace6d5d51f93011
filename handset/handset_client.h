// Test-side access to the simulated handset: read the shared reading, navigation bookkeeping and
// call record, and run gsensor-service.exe as a child driven through its --ack pipes.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct HandsetReading {
    int16_t tiltX = 0, tiltY = 0, tiltZ = 0;
    int32_t angleX = 0, angleY = 0;
    uint32_t orientation = 0;  // last value written to EventChanged
};

struct HandsetCall {
    uint32_t seq = 0;
    uint32_t pid = 0;
    std::string module;  // "HTCAPI.dll", "HTCSensorSDK.dll" or "gsensor-service"
    std::string func;    // entry point, "Load", "ServiceEventSet" or "ServicePost"
    std::vector<uint64_t> args;
    int64_t result = 0;
    uint32_t lastError = 0;
};

struct HandsetNav {
    bool open = false;
    uint64_t window = 0;  // the HWND given to HTCNavOpen
    uint32_t modes = 0;   // bit N set while mode N is set
    uint32_t ownerPid = 0;
};

// Opens and holds a view of the shared state for the rest of the process, so the record
// outlives the service. Call it once the service is up; true if the state is there.
bool HandsetOpen();
// A service is up: it marked itself running and its event exists.
bool HandsetServiceRunning();
bool HandsetReadReading(HandsetReading* reading);
bool HandsetReadNav(HandsetNav* nav);
// Entries since the last clear, oldest first (at most the ring's 4096 newest).
std::vector<HandsetCall> HandsetReadCalls();
void HandsetClearCalls();

// Polls every few milliseconds until condition() holds or timeoutMs passes.
bool HandsetWaitUntil(const std::function<bool()>& condition, DWORD timeoutMs);
// Waits for a recorded entry matching pred; the first match is copied to *found.
bool HandsetWaitForCall(const std::function<bool(const HandsetCall&)>& pred, DWORD timeoutMs,
                        HandsetCall* found = nullptr);

// Folder of the running program; the service and the libraries are built beside the tests.
std::wstring HandsetBinDir();

enum class HandsetAck { Ok, Error, NoAnswer };

// gsensor-service.exe as a child with --ack; ends it (quit, then kill) when destroyed.
class HandsetService {
public:
    HandsetService() = default;
    ~HandsetService();
    HandsetService(const HandsetService&) = delete;
    HandsetService& operator=(const HandsetService&) = delete;

    // Starts the service with extra arguments and waits for "ready".
    bool Start(const std::vector<std::wstring>& args = {}, DWORD timeoutMs = 20000);
    // Sends one command line and waits for its "ok N" / "error N".
    HandsetAck Command(const std::string& line, DWORD timeoutMs = 10000);
    // Waits for a stdout line equal to text / a stderr line containing fragment.
    bool WaitForStdout(const std::string& text, DWORD timeoutMs);
    bool WaitForStderr(const std::string& fragment, DWORD timeoutMs);
    std::vector<std::string> StderrLines();
    std::vector<std::string> StdoutLines();
    // Writes bytes as they are (no line break added, no answer awaited); they count as lines
    // for the answers' numbers.
    bool WriteRaw(const std::string& bytes);
    // Ends input (the service quits at end of input) without waiting.
    void CloseInput();
    bool WaitForExit(DWORD timeoutMs, DWORD* exitCode = nullptr);
    // Sends quit and waits for the process to end.
    bool Quit(DWORD timeoutMs = 10000);
    DWORD Pid() const { return pid_; }

private:
    struct Stream {
        std::vector<std::string> lines;
        bool closed = false;
    };
    void Reader(HANDLE pipe, Stream* stream);
    bool WaitForLine(Stream* stream, const std::function<bool(const std::string&)>& match,
                     DWORD timeoutMs);

    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    HANDLE stdin_ = nullptr;
    int sent_ = 0;
    std::mutex mu_;
    std::condition_variable changed_;
    Stream out_, err_;
    std::thread outThread_, errThread_;
};
