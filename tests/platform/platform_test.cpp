// The stand-ins for what the handset's system offers: they must behave as the viewer relies on.
#include <gtest/gtest.h>

#include <afxwin.h>
#include <aygshell.h>
#include <regext.h>

#include <thread>
#include <vector>

#include "driver.h"
#include "import_patch.h"

namespace {

// The registry tests share this one key, so each test that depends on the content of "Watched"
// first writes its own starting value.
const wchar_t kKey[] = L"Software\\Vantrelix\\PlatformTest";
// Next filters on exactly this number. Numbers from WM_APP up are left to applications, so no
// system message can pass for a notification.
const UINT kNotify = WM_APP + 7;

// The key is created when absent and merely opened when present, so a first call also prepares the
// key for a watch. A failed ASSERT_EQ in here returns from this helper only; the calling test goes
// on with the failure recorded.
void WriteValue(DWORD value, const wchar_t* name = L"Watched")
{
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE,
                                             nullptr, &key, nullptr));
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
}

// Opening never creates a key, so asking does not change the answer. Any failure to open counts as
// absent, not just a missing key.
bool KeyExists(const wchar_t* path)
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// A window that keeps the watch's posts.
struct Listener {
    Listener()
    {
        // A message-only window is never shown but still receives posts. They land in the queue of
        // the thread that creates it, so Next must run on that same thread, and so must the
        // destructor, since DestroyWindow refuses a window of another thread.
        window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    }
    ~Listener() { DestroyWindow(window); }
    // Pumps until a notification arrives; its wParam and lParam.
    bool Next(DWORD ms, WPARAM* wParam, LPARAM* lParam)
    {
        // Only the watch's message is taken: a general pump would swallow it.
        DWORD start = GetTickCount();
        // The queue is looked at before the clock, so a post already waiting is found even with ms
        // at 0.
        do {
            MSG msg;
            if (PeekMessageW(&msg, window, kNotify, kNotify, PM_REMOVE)) {
                *wParam = msg.wParam;
                *lParam = msg.lParam;
                return true;
            }
            // Sleeps until a posted message arrives, for at most 10 ms, so the deadline below is
            // checked regularly even if nothing comes. The unsigned subtraction there stays right
            // when the tick count wraps round.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_POSTMESSAGE);
        } while (GetTickCount() - start < ms);
        // On a timeout *wParam and *lParam are left as the caller set them.
        return false;
    }
    HWND window;
};

} // namespace

TEST(RegistryNotify, PostsEveryChangeWithTheNewValueAndTheUserData)
{
    // Makes sure the key exists before it is watched, and starts from 0 so that the first value of
    // the loop, 2, is a real change.
    WriteValue(0);
    Listener listener;
    HREGNOTIFY watch = nullptr;
    ASSERT_EQ(S_OK, RegistryNotifyWindow(HKEY_LOCAL_MACHINE, kKey, L"Watched", listener.window, kNotify,
                                         1, nullptr, &watch));
    ASSERT_NE(nullptr, watch);
    // Each value differs from the one before: the registry reports no change for a write of the
    // same content.
    for (DWORD value : { 2u, 3u, 0x13u, 0x12u, 0xFFFFFFFFu, 5u }) {
        // One write, then one wait: changes written in a burst could be merged into a single
        // notification, and a value would be missed.
        WriteValue(value);
        WPARAM wParam = 0;
        LPARAM lParam = 0;
        ASSERT_TRUE(listener.Next(5000, &wParam, &lParam)) << "no post for " << value;
        // For 0xFFFFFFFF this also checks that the DWORD is not sign-extended where WPARAM is
        // wider than 32 bits.
        EXPECT_EQ(value, wParam);
        EXPECT_EQ(1, lParam);
    }
    EXPECT_EQ(S_OK, RegistryCloseNotification(watch));
    // The loop left 5, so 4 is a change that an open watch would have reported.
    WriteValue(4);
    WPARAM wParam;
    LPARAM lParam;
    EXPECT_FALSE(listener.Next(300, &wParam, &lParam)) << "a closed watch still posted";
}

TEST(RegistryNotify, AChangeOfAnotherValueOfTheKeyIsNotReported)
{
    WriteValue(0);
    // The neighbour exists before the watch starts, so the loop only changes its content.
    WriteValue(0, L"Neighbour");
    Listener listener;
    HREGNOTIFY watch = nullptr;
    ASSERT_EQ(S_OK, RegistryNotifyWindow(HKEY_LOCAL_MACHINE, kKey, L"Watched", listener.window, kNotify,
                                         1, nullptr, &watch));
    // Each neighbour's change is followed by one of the watched value: the first post must
    // carry the watched value's new content, not its unchanged old one.
    for (DWORD value : { 7u, 8u, 9u }) {
        // In the first round the neighbour becomes 107 while the watched value is still 0. A post
        // made for that change would carry 0 where 7 is expected; in the second round it would
        // carry 7 instead of 8.
        WriteValue(value + 100, L"Neighbour");
        WriteValue(value);
        WPARAM wParam = 0;
        LPARAM lParam = 0;
        ASSERT_TRUE(listener.Next(5000, &wParam, &lParam)) << "no post for " << value;
        EXPECT_EQ(value, wParam) << "a neighbour's change was reported as the watched value's";
    }
    EXPECT_EQ(S_OK, RegistryCloseNotification(watch));
}

TEST(RegistryNotify, AMissingKeyIsRefusedAndNotMade)
{
    const wchar_t missing[] = L"Software\\Vantrelix\\PlatformTest\\Missing";
    // Removes what an earlier run may have left. The result is not looked at because the key is
    // normally absent; the assertion below settles it.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, missing);
    ASSERT_FALSE(KeyExists(missing));
    Listener listener;
    HREGNOTIFY watch = nullptr;
    HRESULT result = RegistryNotifyWindow(HKEY_LOCAL_MACHINE, missing, L"Watched", listener.window, kNotify, 1,
                                          nullptr, &watch);
    // The Win32 code 2 wrapped as an HRESULT, 0x80070002, not the bare code.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), result);
    EXPECT_EQ(nullptr, watch);
    EXPECT_FALSE(KeyExists(missing)) << "a refused watch left its key behind";
    // Reached with S_OK only when the expectation above has failed; the watch is then closed
    // before the listener's window goes.
    if (result == S_OK)
        RegistryCloseNotification(watch);
}

namespace {

// Which threads ask the registry for a change notification.
vt::ImportPatch* g_notifyPatch;
// Filled in the order of the calls, so the front entry is the thread that armed the watch first.
std::vector<DWORD> g_armingThreads;
typedef LONG(WINAPI* RegNotifyFn)(HKEY, BOOL, DWORD, HANDLE, BOOL);

// Notes the calling thread and passes the call on unchanged, so the watch under test still gets
// real notifications.
LONG WINAPI RecordArming(HKEY key, BOOL subtree, DWORD filter, HANDLE event, BOOL async)
{
    g_armingThreads.push_back(GetCurrentThreadId());
    return g_notifyPatch->Original<RegNotifyFn>()(key, subtree, filter, event, async);
}

} // namespace

TEST(RegistryNotify, TheWatchIsArmedOnItsOwnThreadNotTheCallers)
{
    // The registry ties a notification to the thread that asks for it: a caller's thread that
    // ends would end the watch's first notification with it.
    vt::ImportPatch patch("advapi32.dll", "RegNotifyChangeKeyValue", reinterpret_cast<const void*>(RecordArming));
    // Must be set before the watch starts, since RecordArming reaches the real function through
    // it.
    g_notifyPatch = &patch;
    ASSERT_TRUE(patch.Patched());
    WriteValue(0);
    Listener listener;
    HREGNOTIFY watch = nullptr;
    g_armingThreads.clear();
    ASSERT_EQ(S_OK, RegistryNotifyWindow(HKEY_LOCAL_MACHINE, kKey, L"Watched", listener.window, kNotify,
                                         1, nullptr, &watch));
    // Also guards front() below, which is undefined on an empty vector. An arming already noted
    // here means a change made right after the call is not missed.
    ASSERT_FALSE(g_armingThreads.empty()) << "the watch was armed before it returned";
    DWORD first = g_armingThreads.front();
    EXPECT_NE(GetCurrentThreadId(), first) << "armed on the caller's thread";
    // Every change after the call is still reported, each one armed on the watch's thread.
    WriteValue(5);
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    ASSERT_TRUE(listener.Next(5000, &wParam, &lParam));
    EXPECT_EQ(5u, wParam);
    EXPECT_EQ(S_OK, RegistryCloseNotification(watch));
    for (DWORD thread : g_armingThreads)
        EXPECT_EQ(first, thread);
}

TEST(RegistryNotify, RefusesWhatItCannotWatch)
{
    Listener listener;
    HREGNOTIFY watch = nullptr;
    // Each call spoils a single argument: the window, then the value name, then the place for the
    // handle.
    EXPECT_NE(S_OK, RegistryNotifyWindow(HKEY_LOCAL_MACHINE, kKey, L"Watched", nullptr, kNotify, 1, nullptr, &watch));
    EXPECT_NE(S_OK, RegistryNotifyWindow(HKEY_LOCAL_MACHINE, kKey, nullptr, listener.window, kNotify, 1, nullptr, &watch));
    EXPECT_NE(S_OK, RegistryNotifyWindow(HKEY_LOCAL_MACHINE, kKey, L"Watched", listener.window, kNotify, 1, nullptr, nullptr));
    EXPECT_NE(S_OK, RegistryCloseNotification(nullptr));
}

TEST(Kernel, EventModifySetsAndRefusesOtherOperations)
{
    // A manual-reset event: the successful wait below does not consume the signal, so ResetEvent
    // is needed before the refused operations can be shown to leave it unset.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(EventModify(event, EVENT_SET));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    ResetEvent(event);
    // The program only sets; the handset's reset (2) and pulse (1) are not stood in for.
    EXPECT_FALSE(EventModify(event, 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    EXPECT_FALSE(EventModify(event, 7));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    CloseHandle(event);
}

TEST(Kernel, GetProcAddressWLooksUpWideNames)
{
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    EXPECT_EQ(GetProcAddress(kernel, "GetTickCount"), GetProcAddressW(kernel, L"GetTickCount"));
    // Clears the error so that ERROR_PROC_NOT_FOUND can only come from the lookup that follows.
    SetLastError(0);
    EXPECT_EQ(nullptr, GetProcAddressW(kernel, L"NoSuchExport"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    // The name has a non-ASCII letter where GetTickCount has its C, so it must match no export.
    // The escape ends at the "o" because that is not a hex digit.
    EXPECT_EQ(nullptr, GetProcAddressW(kernel, L"GetTick\x00e9ount"));
}

TEST(Shell, ActivationRecordIsTheHandsetsShape)
{
    SHACTIVATEINFO info = {};
    info.cbSize = sizeof(info);
    // A DWORD, a window handle and a word of flags come to 12 bytes only where handles are 4 bytes
    // wide.
    EXPECT_EQ(12u, info.cbSize);
    EXPECT_TRUE(SHInitExtraControls());
    EXPECT_TRUE(SHHandleWMActivate(nullptr, WA_ACTIVE, 0, &info, 0));
    EXPECT_TRUE(SHHandleWMSettingChange(nullptr, 0, 0, &info));
    // A record whose size was not filled in is refused, so a caller has to set cbSize before its
    // first activation.
    info.cbSize = 0;
    EXPECT_FALSE(SHHandleWMActivate(nullptr, WA_ACTIVE, 0, &info, 0));
}

TEST(Framework, MessageBoxIsCaptionedWithTheProgramsName)
{
    std::optional<vt::Box> box;
    // AfxMessageBox blocks this thread until the box is closed, so the answering thread has to be
    // running before the call.
    std::thread answer([&] {
        box = vt::WaitBox(GetCurrentProcessId(), L"platform_tests", 10000);
        if (box)
            vt::AnswerBox(*box);
    });
    int result = AfxMessageBox(L"Failed to initialize 'GSensor'", MB_OK, 0);
    // The other thread writes box; joining it first makes the reads below well ordered.
    answer.join();
    ASSERT_TRUE(box.has_value()) << "no box captioned with the executable's name";
    EXPECT_EQ(L"Failed to initialize 'GSensor'", box->text);
    EXPECT_EQ(IDOK, result);
}

TEST(Framework, StringFormatsSignedDecimals)
{
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int, so
    // its negation would not be an int constant.
    struct Case {
        int value;
        const wchar_t* text;
    } cases[] = { { 0, L"0" }, { -123, L"-123" }, { 359, L"359" }, { -2147483647 - 1, L"-2147483648" } };
    for (const Case& c : cases) {
        CString text;
        text.Format(L"%d", c.value);
        EXPECT_EQ(c.text, std::wstring(text));
        EXPECT_EQ(lstrlenW(c.text), text.GetLength());
    }
    CString empty;
    EXPECT_TRUE(empty.IsEmpty());
    empty = L"x";
    // Emptied after holding text, the string must still convert to a valid zero-length one.
    empty.Empty();
    EXPECT_EQ(L"", std::wstring(empty));
}
