// The hidden window's procedure called directly: which handler slots each message sequence
// reaches, in what order, what every message returns, and what it leaves as the last orientation.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "gsensor_device.h"

using namespace GSensor;

namespace {

enum Lane { END, ORIENT, GESTURE, TOUCH };

// One handler call; { END } closes an expected list.
struct Call {
    Lane lane;
    int slot = 0;
};

std::vector<Call> g_seen;

template <Lane lane, int slot>
int Record()
{
    g_seen.push_back({ lane, slot });
    return 0;
}

const SensorHandler kOrientationRecorders[ORIENTATION_HANDLERS] = {
    Record<ORIENT, 0>, Record<ORIENT, 1>, Record<ORIENT, 2>, Record<ORIENT, 3>,
    Record<ORIENT, 4>, Record<ORIENT, 5>, Record<ORIENT, 6>,
};
const SensorHandler kGestureRecorders[GESTURE_HANDLERS] = { Record<GESTURE, 0>, Record<GESTURE, 1> };
const SensorHandler kTouchRecorders[TOUCH_HANDLERS] = {
    Record<TOUCH, 0>, Record<TOUCH, 1>, Record<TOUCH, 2>, Record<TOUCH, 3>, Record<TOUCH, 4>,
};

// Steps that are not messages, all above the 16-bit message range: the last step of a list,
// emptying or refilling one slot (wParam the lane, lParam the slot), and a look at the last
// orientation (wParam the value it must hold).
const UINT STEPS_END = 0x10000;
const UINT EMPTY_SLOT = 0x10001;
const UINT FILL_SLOT = 0x10002;
const UINT LAST_IS = 0x10003;

struct Step {
    UINT message;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
};

// The values the vendor's components send, written out rather than taken from the header.
const UINT ORIENT_MSG = 0x401;
const UINT GESTURE_MSG = 0x4C8;
const UINT TOUCH_MSG = 0x4D1;

const wchar_t kTitle[] = L"decode window";
const LRESULT kTitleLength = 13;
wchar_t g_textBuffer[64];

const DWORD NO_ORIENTATION = 0xFFFFFFFF;

// Read before any test runs: the module's value is set before any code of the program's runs.
const DWORD kLastAtStart = g_lastOrientation;

// --- the sequences -----------------------------------------------------------------------------

const Step first_zero[] = {
    { ORIENT_MSG, 0, 1, 0 }, { LAST_IS, 0 }, { STEPS_END } };
const Call first_zero_calls[] = { { ORIENT, 0 }, { END } };

const Step first_fifteen[] = {
    { ORIENT_MSG, 0xF, 1, 0 }, { LAST_IS, 0xF }, { STEPS_END } };
const Call first_fifteen_calls[] = { { ORIENT, 6 }, { END } };

const Step repeat_then_change[] = {
    { ORIENT_MSG, 2, 1, 0 }, { ORIENT_MSG, 2, 1, 0 }, { ORIENT_MSG, 3, 1, 0 }, { LAST_IS, 3 },
    { STEPS_END } };
const Call repeat_then_change_calls[] = { { ORIENT, 2 }, { ORIENT, 3 }, { END } };

const Step change_and_back[] = {
    { ORIENT_MSG, 2, 1, 0 }, { ORIENT_MSG, 3, 1, 0 }, { ORIENT_MSG, 2, 1, 0 }, { LAST_IS, 2 },
    { STEPS_END } };
const Call change_and_back_calls[] = { { ORIENT, 2 }, { ORIENT, 3 }, { ORIENT, 2 }, { END } };

// Only user data 1 marks the broker's message; anything else must not even become the last code,
// so the 1 that follows is still the same code and the 2 after it a change.
const Step foreign_user_data[] = {
    { ORIENT_MSG, 2, 0, 0 }, { ORIENT_MSG, 2, 2, 0 }, { ORIENT_MSG, 2, -1, 0 },
    { ORIENT_MSG, 2, static_cast<LPARAM>(0x100000001LL), 0 }, { LAST_IS, 1 },
    { ORIENT_MSG, 1, 1, 0 }, { ORIENT_MSG, 2, 1, 0 }, { LAST_IS, 2 }, { STEPS_END } };
const Call foreign_user_data_calls[] = { { ORIENT, 2 }, { END } };

// Only the low four bits of the value are the code.
const Step high_bits_ignored[] = {
    { ORIENT_MSG, 0x02, 1, 0 }, { ORIENT_MSG, 0x12, 1, 0 }, { ORIENT_MSG, 0xFFFFFFF2, 1, 0 },
    { LAST_IS, 2 }, { ORIENT_MSG, 0x13, 1, 0 }, { LAST_IS, 3 }, { STEPS_END } };
const Call high_bits_ignored_calls[] = { { ORIENT, 2 }, { ORIENT, 3 }, { END } };

// Codes 6-15 share one slot but stay distinct codes.
const Step unknown_codes[] = {
    { ORIENT_MSG, 0x7, 1, 0 }, { ORIENT_MSG, 0xF, 1, 0 }, { ORIENT_MSG, 0xF, 1, 0 },
    { ORIENT_MSG, 0x17, 1, 0 }, { ORIENT_MSG, 0x6, 1, 0 }, { ORIENT_MSG, 0x5, 1, 0 },
    { LAST_IS, 5 }, { STEPS_END } };
const Call unknown_codes_calls[] = {
    { ORIENT, 6 }, { ORIENT, 6 }, { ORIENT, 6 }, { ORIENT, 6 }, { ORIENT, 5 }, { END } };

// A code whose slot is empty calls nothing but is still the last code: once the slot is filled
// the same code is no change, and the next code is.
const Step empty_slot_records[] = {
    { EMPTY_SLOT, ORIENT, 3 }, { ORIENT_MSG, 3, 1, 0 }, { LAST_IS, 3 }, { FILL_SLOT, ORIENT, 3 },
    { ORIENT_MSG, 3, 1, 0 }, { ORIENT_MSG, 4, 1, 0 }, { ORIENT_MSG, 3, 1, 0 }, { STEPS_END } };
const Call empty_slot_records_calls[] = { { ORIENT, 4 }, { ORIENT, 3 }, { END } };

const Step gestures[] = {
    { GESTURE_MSG, 0x800, 0, 0 }, { GESTURE_MSG, 0x900, 0, 0 }, { GESTURE_MSG, 0x801, 0, 0 },
    { GESTURE_MSG, 0x9FF, 0, 0 }, { GESTURE_MSG, 0x8800, 0, 0 }, { GESTURE_MSG, 0x1900, 0, 0 },
    { GESTURE_MSG, 0x000, 0, 0 }, { GESTURE_MSG, 0x0FF, 0, 0 }, { GESTURE_MSG, 0x700, 0, 0 },
    { GESTURE_MSG, 0xA00, 0, 0 }, { GESTURE_MSG, 0xF00, 0, 0 }, { GESTURE_MSG, 0xC00, 0, 0 },
    { GESTURE_MSG, 0x100, 0, 0 }, { GESTURE_MSG, 0x900, 5, 0 }, { STEPS_END } };
const Call gestures_calls[] = {
    { GESTURE, 0 }, { GESTURE, 1 }, { GESTURE, 0 }, { GESTURE, 1 }, { GESTURE, 0 }, { GESTURE, 1 },
    { GESTURE, 1 }, { END } };

const Step empty_gesture_slot[] = {
    { EMPTY_SLOT, GESTURE, 0 }, { GESTURE_MSG, 0x800, 0, 0 }, { GESTURE_MSG, 0x900, 0, 0 },
    { FILL_SLOT, GESTURE, 0 }, { GESTURE_MSG, 0x800, 0, 0 }, { STEPS_END } };
const Call empty_gesture_slot_calls[] = { { GESTURE, 1 }, { GESTURE, 0 }, { END } };

// Bits 0-7 zero and the area are tested on their own, so one message may call two slots.
const Step touches[] = {
    { TOUCH_MSG, 0x5200, 0, 0 }, { TOUCH_MSG, 0x5201, 0, 0 }, { TOUCH_MSG, 0x0001, 0, 0 },
    { TOUCH_MSG, 0x0000, 0, 0 }, { TOUCH_MSG, 0x4400, 0, 0 }, { TOUCH_MSG, 0x1101, 0, 0 },
    { TOUCH_MSG, 0x5801, 0, 0 }, { TOUCH_MSG, 0x5800, 0, 0 }, { TOUCH_MSG, 0x44FF, 0, 0 },
    { TOUCH_MSG, 0x1100, 0, 0 }, { TOUCH_MSG, 0x6601, 0, 0 }, { TOUCH_MSG, 0x15201, 0, 0 },
    { TOUCH_MSG, 0x2500, 0, 0 }, { STEPS_END } };
const Call touches_calls[] = {
    { TOUCH, 0 }, { TOUCH, 1 },   // 0x5200
    { TOUCH, 1 },                 // 0x5201
                                  // 0x0001: nothing
    { TOUCH, 0 },                 // 0x0000
    { TOUCH, 0 }, { TOUCH, 3 },   // 0x4400
    { TOUCH, 4 },                 // 0x1101
    { TOUCH, 2 },                 // 0x5801
    { TOUCH, 0 }, { TOUCH, 2 },   // 0x5800
    { TOUCH, 3 },                 // 0x44FF
    { TOUCH, 0 }, { TOUCH, 4 },   // 0x1100
                                  // 0x6601: nothing
    { TOUCH, 1 },                 // 0x15201: only bits 8-15 are the area
    { TOUCH, 0 },                 // 0x2500: no known area
    { END } };

const Step empty_touch_slot[] = {
    { EMPTY_SLOT, TOUCH, 0 }, { TOUCH_MSG, 0x5200, 0, 0 }, { EMPTY_SLOT, TOUCH, 1 },
    { TOUCH_MSG, 0x5200, 0, 0 }, { TOUCH_MSG, 0x4400, 0, 0 }, { STEPS_END } };
const Call empty_touch_slot_calls[] = { { TOUCH, 1 }, { TOUCH, 3 }, { END } };

// Wheel and touch messages leave the last orientation alone.
const Step lanes_apart[] = {
    { ORIENT_MSG, 2, 1, 0 }, { GESTURE_MSG, 0x803, 0, 0 }, { TOUCH_MSG, 0x0300, 0, 0 },
    { TOUCH_MSG, 0x1101, 1, 0 }, { LAST_IS, 2 }, { ORIENT_MSG, 2, 1, 0 }, { STEPS_END } };
const Call lanes_apart_calls[] = {
    { ORIENT, 2 }, { GESTURE, 0 }, { TOUCH, 0 }, { TOUCH, 4 }, { END } };

const Step shell_and_destroy[] = {
    { WM_ACTIVATE, WA_ACTIVE, 0, 0 }, { WM_ACTIVATE, WA_INACTIVE, 0, 0 },
    { WM_SETTINGCHANGE, 0, 0, 0 }, { WM_SETTINGCHANGE, SPI_SETWORKAREA, 0, 0 },
    { WM_DESTROY, 0, 0, 0 }, { LAST_IS, 4 }, { STEPS_END } };
const Call no_calls[] = { { END } };

// Everything else is the default procedure's, result included; none of these is a sensor
// message even though some carry a sensor message's values.
const Step others_to_default[] = {
    { WM_USER + 2, 2, 1, 0 }, { WM_USER, 0x800, 0, 0 }, { WM_GETTEXTLENGTH, 0, 0, kTitleLength },
    { WM_GETTEXT, 64, reinterpret_cast<LPARAM>(g_textBuffer), kTitleLength },
    { WM_QUERYOPEN, 0, 0, TRUE }, { WM_QUERYENDSESSION, 0, 0, TRUE },
    { WM_USER + 208, 0x5200, 0, 0 }, { WM_USER + 199, 0x900, 0, 0 }, { LAST_IS, 4 },
    { STEPS_END } };

struct Row {
    const char* name;
    DWORD lastBefore;   // the last orientation the row starts from
    const Step* steps;
    const Call* calls;
};

const Row kRows[] = {
    { "first notification of code 0", NO_ORIENTATION, first_zero, first_zero_calls },
    { "first notification of code 15", NO_ORIENTATION, first_fifteen, first_fifteen_calls },
    { "2 2 3", NO_ORIENTATION, repeat_then_change, repeat_then_change_calls },
    { "2 3 2", NO_ORIENTATION, change_and_back, change_and_back_calls },
    { "user data other than 1", 1, foreign_user_data, foreign_user_data_calls },
    { "bits above the code", NO_ORIENTATION, high_bits_ignored, high_bits_ignored_calls },
    { "codes 6-15", NO_ORIENTATION, unknown_codes, unknown_codes_calls },
    { "empty orientation slot", NO_ORIENTATION, empty_slot_records, empty_slot_records_calls },
    { "gestures", NO_ORIENTATION, gestures, gestures_calls },
    { "empty gesture slot", NO_ORIENTATION, empty_gesture_slot, empty_gesture_slot_calls },
    { "touches", NO_ORIENTATION, touches, touches_calls },
    { "empty touch slots", NO_ORIENTATION, empty_touch_slot, empty_touch_slot_calls },
    { "lanes apart", NO_ORIENTATION, lanes_apart, lanes_apart_calls },
    { "shell and destroy", 4, shell_and_destroy, no_calls },
    { "other messages", 4, others_to_default, no_calls },
};

// --- the checker -------------------------------------------------------------------------------

std::string Describe(const Call& call)
{
    static const char* const names[] = { "end", "orientation", "gesture", "touch" };
    std::ostringstream out;
    out << names[call.lane] << " " << call.slot;
    return out.str();
}

std::string Describe(const std::vector<Call>& calls)
{
    std::string text;
    for (const Call& call : calls)
        text += "  " + Describe(call) + "\n";
    return text.empty() ? "  (none)\n" : text;
}

// Compares the calls seen with an expected list and, on a mismatch, names the first difference
// and prints both sequences whole.
void OkSequence(const std::vector<Call>& seen, const Call* expected, const char* context)
{
    std::vector<Call> wanted;
    for (const Call* call = expected; call->lane != END; ++call)
        wanted.push_back(*call);
    size_t i = 0;
    while (i < seen.size() && i < wanted.size() && seen[i].lane == wanted[i].lane &&
           seen[i].slot == wanted[i].slot)
        ++i;
    if (i == seen.size() && i == wanted.size())
        return;
    std::string difference;
    if (i == seen.size())
        difference = "missing " + Describe(wanted[i]);
    else if (i == wanted.size())
        difference = "unexpected " + Describe(seen[i]);
    else
        difference = "got " + Describe(seen[i]) + " instead of " + Describe(wanted[i]);
    ADD_FAILURE() << context << ": call " << i << ": " << difference << "\nexpected:\n"
                  << Describe(wanted) << "seen:\n" << Describe(seen);
}

void SetSlot(Lane lane, int slot, bool filled)
{
    GSensorDevice device;   // never started: only its setters are used
    switch (lane) {
    case ORIENT:
        device.SetOrientationHandler(slot, filled ? kOrientationRecorders[slot] : nullptr);
        break;
    case GESTURE:
        device.SetGestureHandler(slot, filled ? kGestureRecorders[slot] : nullptr);
        break;
    case TOUCH:
        device.SetTouchHandler(slot, filled ? kTouchRecorders[slot] : nullptr);
        break;
    default:
        break;
    }
}

void FillAllSlots()
{
    for (int i = 0; i < ORIENTATION_HANDLERS; ++i)
        SetSlot(ORIENT, i, true);
    for (int i = 0; i < GESTURE_HANDLERS; ++i)
        SetSlot(GESTURE, i, true);
    for (int i = 0; i < TOUCH_HANDLERS; ++i)
        SetSlot(TOUCH, i, true);
}

void ClearAllSlots()
{
    for (int i = 0; i < ORIENTATION_HANDLERS; ++i)
        SetSlot(ORIENT, i, false);
    for (int i = 0; i < GESTURE_HANDLERS; ++i)
        SetSlot(GESTURE, i, false);
    for (int i = 0; i < TOUCH_HANDLERS; ++i)
        SetSlot(TOUCH, i, false);
}

// A window of the sensor window's own class, so the default procedure has a real window with a
// title to answer for.
class Decode : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_hInstance = GetModuleHandleW(nullptr);
        ASSERT_NE(0, RegisterSensorWindowClass(L"decode window class"));
    }

    void SetUp() override
    {
        m_hwnd = CreateWindowExW(0, L"decode window class", kTitle, WS_POPUP, 0, 0, 10, 10, nullptr,
                                 nullptr, g_hInstance, nullptr);
        ASSERT_NE(nullptr, m_hwnd);
        FillAllSlots();
        g_seen.clear();
    }

    void TearDown() override
    {
        ClearAllSlots();
        if (m_hwnd != nullptr && IsWindow(m_hwnd))
            DestroyWindow(m_hwnd);
    }

    void Run(const Row& row)
    {
        FillAllSlots();
        g_lastOrientation = row.lastBefore;
        g_seen.clear();
        for (int i = 0; row.steps[i].message != STEPS_END; ++i) {
            const Step& step = row.steps[i];
            switch (step.message) {
            case EMPTY_SLOT:
            case FILL_SLOT:
                SetSlot(static_cast<Lane>(step.wParam), static_cast<int>(step.lParam),
                        step.message == FILL_SLOT);
                break;
            case LAST_IS:
                EXPECT_EQ(static_cast<DWORD>(step.wParam), g_lastOrientation)
                    << row.name << ": step " << i << ", the last orientation";
                break;
            default:
                EXPECT_EQ(step.result, SensorWindowProc(m_hwnd, step.message, step.wParam, step.lParam))
                    << row.name << ": step " << i << ", message 0x" << std::hex << step.message
                    << " wParam 0x" << step.wParam << " lParam 0x" << step.lParam;
                break;
            }
        }
        OkSequence(g_seen, row.calls, row.name);
    }

    HWND m_hwnd = nullptr;
};

} // namespace

TEST_F(Decode, EachSequenceCallsItsSlotsInOrder)
{
    for (const Row& row : kRows)
        Run(row);
    // The text request went to the default procedure with the caller's buffer.
    EXPECT_STREQ(kTitle, g_textBuffer);
}

TEST_F(Decode, NoCodeAtStartAndEmptySlotsStillRecordEachCode)
{
    // No code has been seen when the program starts, so the first notification, code 0 included,
    // is a change.
    EXPECT_EQ(NO_ORIENTATION, kLastAtStart);
    ClearAllSlots();
    g_lastOrientation = NO_ORIENTATION;
    static const WPARAM codes[] = { 0, 1, 2, 3, 4, 5, 6, 9, 15 };
    for (WPARAM code : codes) {
        EXPECT_EQ(0, SensorWindowProc(m_hwnd, ORIENT_MSG, code, 1));
        EXPECT_EQ(code, g_lastOrientation);
    }
    EXPECT_EQ(0, SensorWindowProc(m_hwnd, GESTURE_MSG, 0x800, 0));
    EXPECT_EQ(0, SensorWindowProc(m_hwnd, GESTURE_MSG, 0x900, 0));
    EXPECT_EQ(0, SensorWindowProc(m_hwnd, TOUCH_MSG, 0x5200, 0));
    EXPECT_EQ(0, SensorWindowProc(m_hwnd, TOUCH_MSG, 0x1100, 0));
    OkSequence(g_seen, no_calls, "all slots empty");
}

TEST_F(Decode, ActivationReachesTheShellHelper)
{
    ZeroMemory(&g_activateInfo, sizeof(g_activateInfo));
    g_activateInfo.cbSize = sizeof(g_activateInfo);
    EXPECT_EQ(0, SensorWindowProc(m_hwnd, WM_ACTIVATE, WA_CLICKACTIVE, 0));
    EXPECT_TRUE(g_activateInfo.fActive);
    EXPECT_EQ(0, SensorWindowProc(m_hwnd, WM_ACTIVATE, WA_INACTIVE, 0));
    EXPECT_FALSE(g_activateInfo.fActive);
    OkSequence(g_seen, no_calls, "activation");
}

TEST_F(Decode, MessagesSentToTheWindowTakeTheSamePath)
{
    // The class's procedure is the one under test, so the system's own dispatch gives the same.
    g_lastOrientation = NO_ORIENTATION;
    EXPECT_EQ(0, SendMessageW(m_hwnd, ORIENT_MSG, 5, 1));
    EXPECT_EQ(0, SendMessageW(m_hwnd, GESTURE_MSG, 0x901, 0));
    EXPECT_EQ(0, SendMessageW(m_hwnd, TOUCH_MSG, 0x5800, 0));
    EXPECT_EQ(kTitleLength, SendMessageW(m_hwnd, WM_GETTEXTLENGTH, 0, 0));
    static const Call sent[] = { { ORIENT, 5 }, { GESTURE, 1 }, { TOUCH, 0 }, { TOUCH, 2 }, { END } };
    OkSequence(g_seen, sent, "sent messages");
}

TEST_F(Decode, CloseIsLeftToTheDefaultSoTheWindowEnds)
{
    // A close, the device's stop request or another program's, is left to the default handling,
    // which destroys the window on the worker's thread; the worker's loop ends on finding it gone.
    EXPECT_EQ(0, SensorWindowProc(m_hwnd, WM_CLOSE, 0, 0));
    EXPECT_FALSE(IsWindow(m_hwnd));
    OkSequence(g_seen, no_calls, "close");
}
