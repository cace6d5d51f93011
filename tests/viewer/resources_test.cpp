// The viewer's resources as the built executable carries them: the dialog template, the icon
// group, the high-resolution declaration, and resource numbers that do not collide.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver.h"
#include "resource.h"

namespace {

// The compile-time check below covers just the numbers listed here, so a new resource number has
// to be added by hand. IDC_STATIC is in the list so that no value control can share the labels'
// number.
constexpr int kNumbers[] = { IDD_VIEWER, IDI_APP, IDC_ANGLE_X, IDC_ANGLE_Y, IDC_TILT_Z, IDC_TILT_X,
                             IDC_TILT_Y, IDC_ORIENTATION, IDC_GESTURE, IDC_TOUCH, IDC_STATIC };
// Compares each pair once: j starts after i, so no entry meets itself, and the 11 entries give 55
// comparisons.
constexpr bool AllDistinct()
{
    for (size_t i = 0; i < sizeof(kNumbers) / sizeof(kNumbers[0]); ++i)
        for (size_t j = i + 1; j < sizeof(kNumbers) / sizeof(kNumbers[0]); ++j)
            if (kNumbers[i] == kNumbers[j])
                return false;
    return true;
}
static_assert(AllDistinct(), "two resources share a number");

// Reads a dialog template the way the dialog manager does.
class TemplateReader {
public:
    // Keeps the pointer without copying, so the bytes must outlive the reader.
    TemplateReader(const BYTE* data, size_t size) : m_data(data), m_size(size) {}
    WORD Word()
    {
        WORD w = 0;
        if (m_at + 2 <= m_size)
            memcpy(&w, m_data + m_at, 2);
        // Advances even when nothing could be read: past the end the reads yield 0, and the
        // position beyond m_size is what Overran reports later.
        m_at += 2;
        return w;
    }
    DWORD Dword()
    {
        DWORD low = Word();
        // The low word comes first in the data: 0x0040 then 0x90C0 gives 0x90C00040. Reading it in
        // a statement of its own fixes the order of the two Word calls, which a single expression
        // would leave open.
        return low | (static_cast<DWORD>(Word()) << 16);
    }
    short Short() { return static_cast<short>(Word()); }
    std::wstring String()
    {
        std::wstring s;
        // Consumes the terminating zero as well, leaving the position on the field after the
        // string.
        for (WORD c = Word(); c != 0 && m_at <= m_size; c = Word())
            s += static_cast<wchar_t>(c);
        return s;
    }
    // A name or an ordinal: 0xFFFF then the number, or a string.
    std::wstring NameOrOrdinal()
    {
        WORD first = Word();
        if (first == 0xFFFF)
            return L"#" + std::to_wstring(Word());
        // The word was already the string's first character, or the terminator of an empty one, so
        // it is handed back for String to read again.
        m_at -= 2;
        return String();
    }
    // Rounds up to a multiple of 4, counted from the start of the template. The expected header
    // and first item end at 110, so the second item starts at 112; an offset already aligned stays
    // put.
    void AlignDword() { m_at = (m_at + 3) & ~size_t(3); }
    bool Overran() const { return m_at > m_size; }

private:
    const BYTE* m_data;
    size_t m_size;
    size_t m_at = 0;
};

class Resources : public testing::Test {
protected:
    void SetUp() override
    {
        std::wstring exe = vt::BinDir() + L"\\vantrelix.exe";
        // Maps the file for its resources alone: no code of the viewer runs and its imports are
        // not loaded.
        m_module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(nullptr, m_module);
    }
    void TearDown() override
    {
        // TearDown runs even when the assertion in SetUp has failed, so the handle may still be
        // null.
        if (m_module != nullptr)
            FreeLibrary(m_module);
    }
    // Returns a copy of the resource's bytes, or an empty vector if it is not found. The type
    // comes first here, the reverse of FindResourceW's name and type.
    std::vector<BYTE> Load(LPCWSTR type, LPCWSTR name)
    {
        HRSRC found = FindResourceW(m_module, name, type);
        if (found == nullptr)
            return {};
        const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(m_module, found)));
        return std::vector<BYTE>(data, data + SizeofResource(m_module, found));
    }
    HMODULE m_module = nullptr;
};

struct Item {
    int id;
    const wchar_t* text;
    short x, y, cx, cy;
};

// The order is the template's own, since the test reads items one after another; AngleY therefore
// stands before AngleX. The ids are literal, so a renumbering in resource.h fails the test.
const Item kItems[] = {
    { 1000, L"Static", 42, 7, 53, 9 },   { 1001, L"Static", 42, 19, 53, 9 },
    { 0xFFFF, L"AngleY", 7, 19, 26, 10 }, { 0xFFFF, L"AngleX", 7, 7, 26, 10 },
    { 0xFFFF, L"TiltX", 7, 31, 26, 10 },  { 0xFFFF, L"TiltY", 7, 43, 26, 10 },
    { 0xFFFF, L"TiltZ", 7, 55, 26, 10 },  { 1002, L"Static", 42, 55, 53, 9 },
    { 1003, L"Static", 42, 31, 53, 9 },   { 1004, L"Static", 42, 43, 53, 9 },
    { 0xFFFF, L"Orient.", 7, 67, 26, 10 }, { 0xFFFF, L"Gesture", 7, 79, 26, 10 },
    { 0xFFFF, L"Touch", 7, 91, 26, 10 },  { 1005, L"", 42, 67, 107, 9 },
    { 1006, L"", 42, 79, 107, 9 },        { 1007, L"", 42, 91, 107, 9 },
};

} // namespace

TEST_F(Resources, DialogTemplateIsExactlyTheViewers)
{
    std::vector<BYTE> data = Load(RT_DIALOG, MAKEINTRESOURCEW(IDD_VIEWER));
    ASSERT_FALSE(data.empty()) << "no dialog 102";
    TemplateReader r(data.data(), data.size());
    // This style includes DS_SETFONT (0x40), which is why a font size and face name follow the
    // caption.
    EXPECT_EQ(0x90C00040u, r.Dword()) << "style";
    EXPECT_EQ(0x80040000u, r.Dword()) << "extended style";
    WORD count = r.Word();
    EXPECT_EQ(16, count);
    EXPECT_EQ(0, r.Short());
    EXPECT_EQ(0, r.Short());
    EXPECT_EQ(156, r.Short());
    EXPECT_EQ(129, r.Short());
    EXPECT_EQ(L"", r.NameOrOrdinal()) << "menu";
    EXPECT_EQ(L"", r.NameOrOrdinal()) << "class";
    EXPECT_EQ(L"Vantrelix", r.String());
    EXPECT_EQ(8, r.Word()) << "font size";
    EXPECT_EQ(L"MS Sans Serif", r.String());

    // Checked again, fatally this time: the loop reads one item per row of kItems, and with
    // another count it would run past the items or stop short of them.
    ASSERT_EQ(16, count);
    for (const Item& item : kItems) {
        SCOPED_TRACE(vt::Narrow(item.text) + " " + std::to_string(item.id));
        r.AlignDword();
        EXPECT_EQ(0x50020000u, r.Dword()) << "style";
        EXPECT_EQ(0u, r.Dword()) << "extended style";
        EXPECT_EQ(item.x, r.Short());
        EXPECT_EQ(item.y, r.Short());
        EXPECT_EQ(item.cx, r.Short());
        EXPECT_EQ(item.cy, r.Short());
        EXPECT_EQ(item.id, r.Word());
        // Ordinal 0x0082, printed in decimal by NameOrOrdinal, is the predefined static class.
        EXPECT_EQ(L"#130", r.NameOrOrdinal()) << "the static control class";
        EXPECT_EQ(item.text, r.NameOrOrdinal());
        // A size other than 0 would be followed by that data, which this loop does not step over.
        EXPECT_EQ(0, r.Word()) << "creation data";
    }
    EXPECT_FALSE(r.Overran());
}

TEST_F(Resources, IconGroupHoldsNineImages)
{
    std::vector<BYTE> group = Load(RT_GROUP_ICON, MAKEINTRESOURCEW(IDI_APP));
    ASSERT_GE(group.size(), 6u) << "no icon group 128";
    TemplateReader r(group.data(), group.size());
    EXPECT_EQ(0, r.Word());
    EXPECT_EQ(1, r.Word()) << "icon, not cursor";
    WORD count = r.Word();
    ASSERT_EQ(9, count);
    std::vector<std::pair<int, int>> seen;   // size, bits
    for (int i = 0; i < count; ++i) {
        // A 6-byte header is followed by 14-byte entries, so entry 2 starts at byte 34. Within an
        // entry, width is at 0, height at 1, bit depth at 6 and the image's resource id at 12.
        BYTE width = group[6 + i * 14], height = group[7 + i * 14];
        WORD bits;
        memcpy(&bits, &group[6 + i * 14 + 6], 2);
        WORD id;
        memcpy(&id, &group[6 + i * 14 + 12], 2);
        EXPECT_EQ(width, height);
        seen.push_back({ width, bits });
        // Each image is there, and is a bitmap of the size and depth its entry says.
        std::vector<BYTE> image = Load(RT_ICON, MAKEINTRESOURCEW(id));
        ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
        BITMAPINFOHEADER header;
        memcpy(&header, image.data(), sizeof(header));
        EXPECT_EQ(width, header.biWidth);
        // An icon's bitmap header counts the colour image and the mask together, so a 32-pixel
        // icon says 64.
        EXPECT_EQ(2 * height, header.biHeight);
        EXPECT_EQ(bits, header.biBitCount);
    }
    // Three sizes by three depths make nine pairs. With the count fixed at nine, finding each pair
    // once leaves no room for another, whatever their order in the group.
    for (int size : { 48, 32, 16 })
        for (int bits : { 4, 8, 24 })
            EXPECT_EQ(1, std::count(seen.begin(), seen.end(), std::make_pair(size, bits)))
                << size << " px at " << bits << " bits";
}

TEST_F(Resources, DeclaresItselfHighResolutionAware)
{
    std::vector<BYTE> data = Load(L"CEUX", L"HI_RES_AWARE");
    ASSERT_EQ(2u, data.size());
    // The two bytes form a little-endian word, so 01 00 reads as 1.
    EXPECT_EQ(1, data[0] | (data[1] << 8));
}

TEST(Build, ProgramsNeedNoMingwRuntime)
{
    for (const wchar_t* name : { L"vantrelix.exe", L"HTCSensorSDK.dll", L"HTCAPI.dll", L"gsensor-service.exe" }) {
        std::wstring path = vt::BinDir() + L"\\" + name;
        // Maps the file laid out as an image, so addresses in its headers can be added to base,
        // but loads none of its imports and runs no entry point. An unwanted import is thus
        // reported by name below rather than failing the load.
        HMODULE module = LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
        ASSERT_NE(nullptr, module) << vt::Narrow(name);
        const BYTE* base = reinterpret_cast<const BYTE*>(module);
        const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
            base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
        const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        // The table ends at a descriptor whose Name is 0. A module without imports has directory
        // address 0, and the condition tests that before touching d.
        for (const IMAGE_IMPORT_DESCRIPTOR* d =
                 reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
             dir.VirtualAddress != 0 && d->Name != 0; ++d) {
            std::string dll = reinterpret_cast<const char*>(base + d->Name);
            for (char& c : dll)
                c = static_cast<char>(tolower(c));
            // Searches for part of the name, so a suffix such as in "libstdc++-6.dll" still
            // matches; the lower-casing above makes the case irrelevant. Only direct imports are
            // looked at.
            EXPECT_EQ(std::string::npos, dll.find("libstdc++")) << vt::Narrow(name) << " imports " << dll;
            EXPECT_EQ(std::string::npos, dll.find("libgcc")) << vt::Narrow(name) << " imports " << dll;
            EXPECT_EQ(std::string::npos, dll.find("libwinpthread")) << vt::Narrow(name) << " imports " << dll;
        }
        FreeLibrary(module);
    }
}
