// Implementation of the test-side client of the simulated handset.
#include "handset_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "handset_shared.h"

using namespace handset;

namespace {

// Null until HandsetOpen succeeds in mapping, and kept from then on: no function here unmaps it.
const Shared* g_view = nullptr;

// Every reader goes through here, so a mapping that IsReady does not accept looks the same to
// callers as no state at all. The cast drops const because HandsetClearCalls writes through the
// result.
Shared* View() {
    Shared* s = const_cast<Shared*>(g_view);
    return IsReady(s) ? s : nullptr;
}

std::wstring Quote(const std::wstring& arg) {
    // An empty argument must take the quoting path: as a bare nothing it would vanish from the
    // command line and shift those after it.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring q = L"\"";
    for (wchar_t c : arg) {
        if (c == L'"') q += L'\\';
        q += c;
    }
    return q + L"\"";
}

}  // namespace

bool HandsetOpen() {
    // Once mapped, a repeated call only asks again whether the state is ready, so a false result
    // can turn true later without mapping twice.
    if (!g_view) {
        // The handle stays open with the view: it keeps the mapping's name alive, so a
        // restarted service joins the state this process already holds.
        HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kMappingName);
        if (!mapping) return false;
        void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Shared));
        if (!view) {
            CloseHandle(mapping);
            return false;
        }
        g_view = static_cast<const Shared*>(view);
    }
    return View() != nullptr;
}

bool HandsetServiceRunning() {
    Shared* s = View();
    if (!s || !s->serviceRunning) return false;
    // The flag survives a service that was killed; the event it held does not.
    HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, kServiceEventName);
    // Only the event's existence matters. Keeping the handle would itself keep the event alive and
    // make a dead service look running.
    if (e) CloseHandle(e);
    return e != nullptr;
}

// On false, *reading is left as the caller had it.
bool HandsetReadReading(HandsetReading* reading) {
    Shared* s = View();
    if (!s) return false;
    HandsetTiltRecord r = ReadReading(s);
    reading->tiltX = r.tiltX;
    reading->tiltY = r.tiltY;
    reading->tiltZ = r.tiltZ;
    reading->angleX = r.angleX;
    reading->angleY = r.angleY;
    reading->orientation = static_cast<uint32_t>(s->orientation);
    return true;
}

bool HandsetReadNav(HandsetNav* nav) {
    Shared* s = View();
    if (!s) return false;
    nav->open = s->navOpen != 0;
    nav->window = static_cast<uint64_t>(s->navWindow);
    nav->modes = static_cast<uint32_t>(s->navModes);
    nav->ownerPid = static_cast<uint32_t>(s->navOwnerPid);
    return true;
}

std::vector<HandsetCall> HandsetReadCalls() {
    std::vector<HandsetCall> calls;
    Shared* s = View();
    if (!s) return calls;
    LONG last = s->callNext;
    LONG cleared = s->callFirst;
    // Start at the latest of three bounds: the last clear, the oldest entry the ring can still
    // hold, and 1, the lowest number. With 4096 slots and last = 5000, the ring bound is 905; with
    // last = 10 it is negative, so 1 wins.
    LONG first = std::max<LONG>(std::max<LONG>(cleared, last - kCallCapacity + 1), 1);
    for (LONG seq = first; seq <= last; ++seq) {
        // Numbers start at 1 and slots at 0, so entry 1 and entry 4097 share slot 0. The slot's
        // own seq tells which of them is there.
        const CallSlot& e = s->calls[static_cast<uint32_t>(seq - 1) % kCallCapacity];
        // A writer between its increment and its publish: give it a moment, then stop here so
        // what is returned is always a gap-free prefix.
        for (int spin = 0; spin < 1000 && e.seq == 0; ++spin) Sleep(0);
        if (e.seq != seq) break;
        // Keeps the copies below from being read ahead of the seq check; the second barrier keeps
        // them from slipping past the recheck.
        MemoryBarrier();
        HandsetCall c;
        c.seq = static_cast<uint32_t>(seq);
        c.pid = e.pid;
        // Text that fills the whole array has no terminator, so the length is bounded by the array
        // size.
        c.module.assign(e.module, strnlen(e.module, kModuleChars));
        c.func.assign(e.func, strnlen(e.func, kFuncChars));
        // argCount may exceed what the slot stores; the clamp keeps the copy inside e.args.
        c.args.assign(e.args, e.args + std::min<DWORD>(e.argCount, kCallArgs));
        c.result = e.result;
        c.lastError = e.lastError;
        MemoryBarrier();
        if (e.seq != seq) break;  // overwritten while copying
        calls.push_back(std::move(c));
    }
    return calls;
}

void HandsetClearCalls() {
    // Nothing is erased; only the starting number moves. With callNext at 7, callFirst becomes 8
    // and a read loops from 8 to 7, giving nothing until entry 8 arrives.
    if (Shared* s = View()) InterlockedExchange(&s->callFirst, s->callNext + 1);
}

bool HandsetWaitUntil(const std::function<bool()>& condition, DWORD timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Tested before the deadline, so the condition runs at least once even with a timeout of
        // 0.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Sleep(5);
    }
}

// Each poll rereads the whole record, so an entry made before this call also matches. Call
// HandsetClearCalls first to wait for new ones only. *found is untouched on a timeout.
bool HandsetWaitForCall(const std::function<bool(const HandsetCall&)>& pred, DWORD timeoutMs,
                        HandsetCall* found) {
    return HandsetWaitUntil(
        [&] {
            for (const HandsetCall& c : HandsetReadCalls()) {
                if (pred(c)) {
                    if (found) *found = c;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

std::wstring HandsetBinDir() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    size_t slash = dir.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : dir.substr(0, slash);
}

// The order matters: end of input asks the service to quit, and the reader threads finish only
// when its ends of the pipes close, so they are joined after the process is gone. They use mu_ and
// the streams, so they must end before the members do.
HandsetService::~HandsetService() {
    if (process_) {
        CloseInput();
        if (!WaitForExit(10000)) TerminateProcess(process_, 1);
        // Gone for certain before the next test of this prefix starts a service of its own,
        // which would find this one's event and refuse; a loaded machine takes its time.
        WaitForSingleObject(process_, 60000);
    }
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    if (process_) CloseHandle(process_);
}

bool HandsetService::Start(const std::vector<std::wstring>& args, DWORD timeoutMs) {
    // process_ stays set after the child ends, so each object starts at most one service.
    if (process_) return false;
    // TRUE makes the pipe handles inheritable, which the child needs for its three ends.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE inRead, inWrite, outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&inRead, &inWrite, &sa, 0) || !CreatePipe(&outRead, &outWrite, &sa, 0) ||
        !CreatePipe(&errRead, &errWrite, &sa, 0)) {
        fprintf(stderr, "gsensor-service.exe: no pipe for its input or output: error %lu\n",
                static_cast<unsigned long>(GetLastError()));
        return false;
    }
    // The child must not inherit our ends: holding a copy of inWrite, it would never see its own
    // input end.
    for (HANDLE ours : {inWrite, outRead, errRead}) SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);

    std::wstring exe = HandsetBinDir() + L"\\gsensor-service.exe";
    std::wstring cmdline = Quote(exe) + L" --ack";
    for (const std::wstring& a : args) cmdline += L" " + Quote(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    // The child has its own copies now. While ours stayed open, the readers would never reach the
    // end of its output.
    CloseHandle(inRead);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (!started) {
        fprintf(stderr, "gsensor-service.exe could not be started: error %lu\n",
                static_cast<unsigned long>(GetLastError()));
        CloseHandle(inWrite);
        CloseHandle(outRead);
        CloseHandle(errRead);
        return false;
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    stdin_ = inWrite;
    // Both pipes are drained all the time, since a full one would block the child. Each Reader
    // owns its handle and closes it.
    outThread_ = std::thread([this, outRead] { Reader(outRead, &out_); });
    errThread_ = std::thread([this, errRead] { Reader(errRead, &err_); });
    // Returns before the timeout if the child ends early, because its stdout closes. On failure
    // process_ stays set, and the destructor cleans up.
    if (WaitForStdout("ready", timeoutMs)) return true;
    // Said where the test's own output goes: a refusal ("another service is running") and a
    // start too slow for its time need different mends.
    std::string said;
    for (const std::string& line : StderrLines()) said += "\n  " + line;
    fprintf(stderr, "gsensor-service.exe (pid %lu) %s within %lu ms; its errors:%s\n",
            static_cast<unsigned long>(pid_),
            WaitForExit(0) ? "ended without saying ready" : "did not say ready", static_cast<unsigned long>(timeoutMs),
            said.empty() ? " none" : said.c_str());
    return false;
}

void HandsetService::Reader(HANDLE pipe, Stream* stream) {
    // Holds a line split across reads: after "ok 1\r\nok" the stream gains "ok 1" and "ok" waits
    // here for the rest.
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        for (DWORD i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                if (!pending.empty() && pending.back() == '\r') pending.pop_back();
                stream->lines.push_back(pending);
                pending.clear();
            } else {
                pending += buffer[i];
            }
        }
        changed_.notify_all();
    }
    CloseHandle(pipe);
    std::lock_guard<std::mutex> lock(mu_);
    // Output that ends without a line break still counts as a line.
    if (!pending.empty()) stream->lines.push_back(pending);
    stream->closed = true;
    changed_.notify_all();
}

// Searches from the first line every time and consumes nothing, so a line that arrived earlier
// satisfies the wait at once. match runs with mu_ held and must not call back into methods that
// lock it.
bool HandsetService::WaitForLine(Stream* stream,
                                 const std::function<bool(const std::string&)>& match,
                                 DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    auto found = [&] {
        for (const std::string& line : stream->lines) {
            if (match(line)) return true;
        }
        return false;
    };
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return found() || stream->closed; });
    // Asked again because the wait may have ended by timeout or a closed stream rather than by a
    // match.
    return found();
}

HandsetAck HandsetService::Command(const std::string& line, DWORD timeoutMs) {
    if (!stdin_) return HandsetAck::NoAnswer;
    std::string text = line + "\n";
    DWORD written = 0;
    if (!WriteFile(stdin_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
        return HandsetAck::NoAnswer;
    }
    int number = ++sent_;
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') return HandsetAck::Ok;  // not acked
    std::string ok = "ok " + std::to_string(number);
    std::string error = "error " + std::to_string(number);
    // Whole lines are compared, since "ok 1" is also the start of "ok 12".
    if (!WaitForLine(&out_, [&](const std::string& l) { return l == ok || l == error; },
                     timeoutMs)) {
        return HandsetAck::NoAnswer;
    }
    // The answer is already stored, so a timeout of 0 is enough to tell which of the two it was.
    return WaitForLine(&out_, [&](const std::string& l) { return l == ok; }, 0)
               ? HandsetAck::Ok
               : HandsetAck::Error;
}

bool HandsetService::WaitForStdout(const std::string& text, DWORD timeoutMs) {
    return WaitForLine(&out_, [&](const std::string& l) { return l == text; }, timeoutMs);
}

bool HandsetService::WaitForStderr(const std::string& fragment, DWORD timeoutMs) {
    return WaitForLine(&err_, [&](const std::string& l) { return l.find(fragment) != std::string::npos; },
                       timeoutMs);
}

std::vector<std::string> HandsetService::StderrLines() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_.lines;
}

std::vector<std::string> HandsetService::StdoutLines() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_.lines;
}

bool HandsetService::WriteRaw(const std::string& bytes) {
    DWORD written = 0;
    if (!stdin_ || !WriteFile(stdin_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
        return false;
    }
    // Only finished lines count. "a\nb" adds 1; the open "b" is counted with whatever later ends
    // it.
    sent_ += static_cast<int>(std::count(bytes.begin(), bytes.end(), '\n'));
    return true;
}

void HandsetService::CloseInput() {
    if (stdin_) CloseHandle(stdin_);
    // Makes a second close harmless and lets later writes fail cleanly.
    stdin_ = nullptr;
}

// False also when nothing was started. *exitCode is set only once the process has ended.
bool HandsetService::WaitForExit(DWORD timeoutMs, DWORD* exitCode) {
    if (!process_ || WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) return false;
    if (exitCode) GetExitCodeProcess(process_, exitCode);
    return true;
}

// The timeout applies to the answer and then again to the exit, so the default can take up to 20
// seconds.
bool HandsetService::Quit(DWORD timeoutMs) {
    if (Command("quit", timeoutMs) != HandsetAck::Ok) return false;
    CloseInput();
    return WaitForExit(timeoutMs);
}
