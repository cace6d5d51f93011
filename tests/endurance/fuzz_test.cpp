// A model-based fuzz of the sensor window's procedure: a million random messages, each checked
// against a small model of the decoding rules for the result and for the exact handler calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gsensor_device.h"

using namespace GSensor;

namespace {

// Every slot gets a handler of its own that appends the slot's number to the calls of the
// current message: orientation 0-6, gesture 10-11, touch 20-24.
std::vector<int> g_calls;

template <int Slot>
int Count()
{
    g_calls.push_back(Slot);
    return 0;
}

const SensorHandler kOrientation[ORIENTATION_HANDLERS] = {
    Count<0>, Count<1>, Count<2>, Count<3>, Count<4>, Count<5>, Count<6>,
};
const SensorHandler kGesture[GESTURE_HANDLERS] = { Count<10>, Count<11> };
const SensorHandler kTouch[TOUCH_HANDLERS] = { Count<20>, Count<21>, Count<22>, Count<23>, Count<24> };

// The decoding rules, written down independently of the procedure.
struct Model {
    DWORD last;
    bool installed[3][7];   // orientation, gesture, touch slots that have a handler

    void Slot(int lane, int index, std::vector<int>* calls) const
    {
        static const int base[3] = { 0, 10, 20 };
        if (installed[lane][index])
            calls->push_back(base[lane] + index);
    }

    // The calls a message makes; false when the procedure hands it to DefWindowProcW.
    bool Expect(UINT message, WPARAM wParam, LPARAM lParam, std::vector<int>* calls)
    {
        switch (message) {
        case 0x401:
            if (lParam == 1 && (wParam & 0xF) != last) {
                last = static_cast<DWORD>(wParam & 0xF);
                Slot(0, last <= 5 ? static_cast<int>(last) : 6, calls);
            }
            return true;
        case 0x4C8:
            if ((wParam & 0xF00) == 0x800)
                Slot(1, 0, calls);
            else if ((wParam & 0xF00) == 0x900)
                Slot(1, 1, calls);
            return true;
        case 0x4D1: {
            if ((wParam & 0xFF) == 0)
                Slot(2, 0, calls);
            static const WPARAM areas[] = { 0x52, 0x58, 0x44, 0x11 };
            for (int i = 0; i < 4; ++i) {
                if (((wParam >> 8) & 0xFF) == areas[i])
                    Slot(2, i + 1, calls);
            }
            return true;
        }
        case WM_ACTIVATE:
        case WM_SETTINGCHANGE:
            return true;   // kept from the default handling, and no handler's business
        default:
            return false;
        }
    }
};

// Messages the procedure leaves to the default handling, next to the vendor's numbers and
// harmless to DefWindowProcW whatever their parameters: none destroys, moves or resizes the
// window or reads through lParam.
const UINT kOthers[] = {
    WM_NULL, WM_USER, WM_USER + 2, WM_USER + 199, WM_USER + 201, WM_USER + 208, WM_USER + 210,
    WM_APP, WM_APP + 1, WM_APP + 0x4C8, WM_GETTEXTLENGTH, WM_GETFONT, WM_GETHOTKEY,
    0x7F4, 0x7F5, 0x7F6, 0xC123,
};

class Generator {
public:
    explicit Generator(unsigned seed) : m_random(seed) {}

    uint64_t Bits() { return (static_cast<uint64_t>(m_random()) << 32) | m_random(); }
    bool Chance(int percent) { return static_cast<int>(m_random() % 100) < percent; }
    uint32_t Below(uint32_t n) { return m_random() % n; }

    // High bits are usually clear, as the handset sends them, and sometimes full of noise.
    WPARAM High() { return Chance(80) ? 0 : static_cast<WPARAM>(Bits()); }

    void Next(UINT* message, WPARAM* wParam, LPARAM* lParam)
    {
        uint32_t kind = Below(100);
        *lParam = 0;
        if (kind < 40) {
            *message = 0x401;
            // Codes repeat often, so the "same as the last" rule is exercised.
            if (Chance(30))
                m_code = Chance(70) ? Below(7) : Below(16);
            *wParam = (High() & ~static_cast<WPARAM>(0xF)) | m_code;
            *lParam = Chance(85) ? 1 : Pick({ 0, 2, -1, 0x101, static_cast<LPARAM>(Bits()) });
        } else if (kind < 60) {
            *message = 0x4C8;
            WPARAM direction = Chance(80) ? (Chance(50) ? 0x8 : 0x9) : Below(16);
            *wParam = (High() & ~static_cast<WPARAM>(0xFFF)) | (direction << 8) | Below(256);
            *lParam = Chance(90) ? 0 : static_cast<LPARAM>(Bits());
        } else if (kind < 80) {
            *message = 0x4D1;
            static const WPARAM areas[] = { 0x52, 0x58, 0x44, 0x11 };
            WPARAM area = Chance(75) ? areas[Below(4)] : Below(256);
            WPARAM state = Chance(40) ? 1 : Chance(50) ? 0 : Below(256);
            *wParam = (High() & ~static_cast<WPARAM>(0xFFFF)) | (area << 8) | state;
            *lParam = Chance(90) ? 0 : static_cast<LPARAM>(Bits());
        } else if (kind < 83) {
            *message = Chance(50) ? WM_ACTIVATE : WM_SETTINGCHANGE;
            *wParam = Below(3);
        } else {
            *message = kOthers[Below(sizeof(kOthers) / sizeof(kOthers[0]))];
            *wParam = static_cast<WPARAM>(Chance(50) ? Below(4) : Bits());
            *lParam = Chance(50) ? 0 : static_cast<LPARAM>(Bits());
        }
    }

private:
    LPARAM Pick(std::initializer_list<LPARAM> values) { return values.begin()[Below(static_cast<uint32_t>(values.size()))]; }

    std::mt19937 m_random;
    WPARAM m_code = 0;
};

std::string Describe(const std::vector<int>& calls)
{
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < calls.size(); ++i)
        out << (i ? " " : "") << calls[i];
    out << "]";
    return out.str();
}

unsigned Seed()
{
    // VANTRELIX_FUZZ_SEED replays a reported failure.
    const char* given = getenv("VANTRELIX_FUZZ_SEED");
    return given != nullptr ? static_cast<unsigned>(strtoul(given, nullptr, 0)) : 0x5EED2024u;
}

} // namespace

TEST(SensorWindowFuzz, AMillionRandomMessagesDecodeAsTheModelSays)
{
    const unsigned seed = Seed();
    const int kMessages = 1000000;
    SCOPED_TRACE(testing::Message() << "seed " << seed << " (VANTRELIX_FUZZ_SEED=" << seed << " replays it)");

    // A real window of the sensor's class; message-only, as it needs no display.
    g_hInstance = GetModuleHandleW(nullptr);
    ASSERT_NE(0, RegisterSensorWindowClass(L"FUZZ_SENSOR_WINDOW"));
    HWND hwnd = CreateWindowExW(0, L"FUZZ_SENSOR_WINDOW", L"fuzz", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                g_hInstance, nullptr);
    ASSERT_NE(nullptr, hwnd);
    ZeroMemory(&g_activateInfo, sizeof(g_activateInfo));
    g_activateInfo.cbSize = sizeof(g_activateInfo);

    Model model;
    model.last = g_lastOrientation;
    Generator generate(seed);
    int counts[4] = {};   // messages that called 0, 1, 2 and 3+ handlers
    for (int i = 0; i < kMessages; ++i) {
        // Now and then some slots lose or regain their handler: an empty slot is skipped.
        if (i % 997 == 0) {
            for (int lane = 0; lane < 3; ++lane) {
                for (int slot = 0; slot < 7; ++slot)
                    model.installed[lane][slot] = i == 0 || !generate.Chance(20);
            }
            for (int slot = 0; slot < ORIENTATION_HANDLERS; ++slot)
                g_orientationHandlers[slot] = model.installed[0][slot] ? kOrientation[slot] : nullptr;
            for (int slot = 0; slot < GESTURE_HANDLERS; ++slot)
                g_gestureHandlers[slot] = model.installed[1][slot] ? kGesture[slot] : nullptr;
            for (int slot = 0; slot < TOUCH_HANDLERS; ++slot)
                g_touchHandlers[slot] = model.installed[2][slot] ? kTouch[slot] : nullptr;
        }

        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        generate.Next(&message, &wParam, &lParam);
        std::vector<int> expected;
        DWORD lastBefore = model.last;
        bool handled = model.Expect(message, wParam, lParam, &expected);
        LRESULT expectedResult = handled ? 0 : DefWindowProcW(hwnd, message, wParam, lParam);

        g_calls.clear();
        LRESULT result = SensorWindowProc(hwnd, message, wParam, lParam);
        if (result != expectedResult || g_calls != expected) {
            ADD_FAILURE() << "message " << i << ": 0x" << std::hex << message << " wParam 0x" << wParam
                          << " lParam 0x" << lParam << " last orientation 0x" << lastBefore << std::dec << "\n  result " << result
                          << ", expected " << expectedResult << "\n  calls " << Describe(g_calls)
                          << ", expected " << Describe(expected);
            DestroyWindow(hwnd);
            return;
        }
        ++counts[std::min<size_t>(g_calls.size(), 3)];
    }
    EXPECT_EQ(model.last, g_lastOrientation);
    // The mix reached every kind of outcome, or the run proves little.
    EXPECT_GT(counts[0], kMessages / 10);
    EXPECT_GT(counts[1], kMessages / 10);
    EXPECT_GT(counts[2], 1000) << "touches with both a released state and an area";
    DestroyWindow(hwnd);
}
