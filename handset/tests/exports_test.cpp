// Reads the export directory of each built vendor library straight from its PE file: the real
// libraries export exactly their three entry points, each variant exactly the other two.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// functionCount covers every slot of the export address table, names just the named exports, so a
// count above names.size() reveals an export by ordinal only.
struct ExportTable {
    std::string dllName;
    DWORD functionCount = 0;
    std::vector<std::string> names;
};

// The test executable's own directory without a trailing separator, so the libraries are found
// whatever the current directory is.
std::wstring BinDir() {
    wchar_t path[MAX_PATH];
    std::wstring dir(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
    return dir.substr(0, dir.find_last_of(L"\\/"));
}

// Fails the calling test (and returns false) on anything that is not a sane 64-bit PE image.
bool ReadExports(const std::wstring& path, ExportTable* table) {
    // A file that cannot be opened yields an empty buffer, which the first header check then
    // reports as not a PE file.
    std::ifstream in(path.c_str(), std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Bounds-checked access to the file image: null unless all size bytes lie inside it. The sum
    // is formed in size_t, so the ~0u that fileOffset returns for an unmapped address fails here
    // instead of wrapping round.
    auto at = [&](DWORD offset, size_t size) -> const char* {
        return offset + size <= file.size() ? file.data() + offset : nullptr;
    };
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(at(0, sizeof(IMAGE_DOS_HEADER)));
    if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) {
        ADD_FAILURE() << "not a PE file";
        return false;
    }
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(at(dos->e_lfanew, sizeof(IMAGE_NT_HEADERS64)));
    if (!nt || nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        ADD_FAILURE() << "not a 64-bit PE image";
        return false;
    }
    // The section table follows the optional header, whose length comes from the file header
    // rather than from sizeof. With a length of 240 the table starts at e_lfanew + 24 + 240.
    auto sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
        at(dos->e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
               nt->FileHeader.SizeOfOptionalHeader,
           sizeof(IMAGE_SECTION_HEADER) * nt->FileHeader.NumberOfSections));
    if (!sections) {
        ADD_FAILURE() << "truncated section table";
        return false;
    }
    // Turns a relative virtual address into a file offset through the section whose raw data
    // covers it. For a section at 0x3000 with raw data at 0x1800, address 0x3010 gives 0x1810.
    auto fileOffset = [&](DWORD rva) -> DWORD {
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            const IMAGE_SECTION_HEADER& s = sections[i];
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData) {
                return rva - s.VirtualAddress + s.PointerToRawData;
            }
        }
        return ~0u;
    };
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.Size == 0) return true;  // exports nothing
    auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(
        at(fileOffset(dir.VirtualAddress), sizeof(IMAGE_EXPORT_DIRECTORY)));
    // Null exports is replaced by zeros here, so one check below handles both pointers. A null
    // names is an error only when there are names to read, since a library without any may leave
    // AddressOfNames at 0.
    auto names = reinterpret_cast<const DWORD*>(
        at(fileOffset(exports ? exports->AddressOfNames : 0),
           sizeof(DWORD) * (exports ? exports->NumberOfNames : 0)));
    if (!exports || (exports->NumberOfNames && !names)) {
        ADD_FAILURE() << "broken export directory";
        return false;
    }
    // The length is capped at the end of the file in case the terminator is missing. An address
    // outside the file gives an empty string, which shows up later as a name mismatch.
    auto text = [&](DWORD rva) {
        const char* p = at(fileOffset(rva), 1);
        return p ? std::string(p, strnlen(p, file.data() + file.size() - p)) : std::string();
    };
    table->dllName = text(exports->Name);
    table->functionCount = exports->NumberOfFunctions;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) table->names.push_back(text(names[i]));
    std::sort(table->names.begin(), table->names.end());
    return true;
}

struct Library {
    const wchar_t* file;
    const char* dllName;
    std::vector<std::string> exports;
};

const Library kLibraries[] = {
    {L"HTCSensorSDK.dll", "HTCSensorSDK.dll",
     {"HTCSensorOpen", "HTCSensorGetDataOutput", "HTCSensorClose"}},
    {L"HTCAPI.dll", "HTCAPI.dll", {"HTCNavOpen", "HTCNavSetMode", "HTCNavClose"}},
};

// Expected names are listed in order of use while ReadExports returns them sorted, so they are
// sorted before comparing.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(Exports, RealLibrariesExportExactlyTheirThreeEntryPoints) {
    for (const Library& lib : kLibraries) {
        ExportTable t;
        // Asserted rather than expected, because after a failure the table may be empty or half
        // filled.
        ASSERT_TRUE(ReadExports(BinDir() + L"\\" + lib.file, &t));
        EXPECT_EQ(t.dllName, lib.dllName);
        EXPECT_EQ(t.names, Sorted(lib.exports)) << lib.dllName;
        EXPECT_EQ(t.functionCount, 3u) << "nothing exported by ordinal only";
    }
}

TEST(Exports, EachVariantLacksExactlyItsOneEntryPoint) {
    for (const Library& lib : kLibraries) {
        for (const std::string& missing : lib.exports) {
            // Widening char by char is enough because the export names are plain ASCII.
            std::wstring dir(missing.begin(), missing.end());
            std::wstring path = BinDir() + L"\\variants\\no-" + dir + L"\\" + lib.file;
            std::vector<std::string> kept;
            for (const std::string& e : lib.exports) {
                if (e != missing) kept.push_back(e);
            }
            ExportTable t;
            ASSERT_TRUE(ReadExports(path, &t)) << missing;
            EXPECT_EQ(t.dllName, lib.dllName) << "variant loads under the real name";
            EXPECT_EQ(t.names, Sorted(kept)) << "variant no-" << missing;
            EXPECT_EQ(t.functionCount, 2u) << "variant no-" << missing;

            // And the loader agrees.
            HMODULE m = LoadLibraryW(path.c_str());
            ASSERT_NE(m, nullptr) << "variant no-" << missing << " error " << GetLastError();
            EXPECT_EQ(GetProcAddress(m, missing.c_str()), nullptr) << missing;
            // Expectations, not assertions, so a failed lookup still reaches FreeLibrary and the
            // module is released before the next variant of the same file name is loaded.
            for (const std::string& e : kept) EXPECT_NE(GetProcAddress(m, e.c_str()), nullptr) << e;
            FreeLibrary(m);
        }
    }
}
