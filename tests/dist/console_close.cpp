// console-close: closes the console window of a running program as its user does with the
// window's close box, for the desktop package's test: console-close NAME.exe finds the process by
// its image name, attaches to its console to learn the console's window, and sends that window
// the close command. Prints "closed PID" or says why not; exit 0 only when a window was closed.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>

namespace {

DWORD FindProcess(const wchar_t* image)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof(entry);
    DWORD pid = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, image) == 0) {
            pid = entry.th32ProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    return pid;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: console-close NAME.exe\n");
        return 2;
    }
    DWORD pid = FindProcess(argv[1]);
    if (pid == 0) {
        fprintf(stderr, "console-close: no process %ls\n", argv[1]);
        return 1;
    }
    // Our own console (if any) is let go first: a process has one console at a time.
    FreeConsole();
    if (!AttachConsole(pid)) {
        fprintf(stderr, "console-close: cannot attach to the console of %lu (error %lu)\n", pid, GetLastError());
        return 1;
    }
    HWND window = GetConsoleWindow();
    FreeConsole();
    if (window == nullptr) {
        fprintf(stderr, "console-close: the console of %lu has no window\n", pid);
        return 1;
    }
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    printf("closed %lu\n", pid);
    return 0;
}
