// Replaces one system function for the code of this test program: the program's calls of it go
// through its import table, whose entry is pointed at a stand-in for the life of the object.
// Faults the outside cannot provoke (a thread that cannot be created, a post refused, the
// handset's retrieval on a window that is gone) are made here, in-process.
#pragma once
#include <windows.h>

namespace vt {

class ImportPatch {
public:
    // Replaces function of module (as the import table names it, e.g. "user32.dll").
    ImportPatch(const char* module, const char* function, const void* replacement)
        : m_slot(Find(module, function)), m_original(nullptr)
    {
        if (m_slot != nullptr) {
            m_original = *m_slot;
            Write(const_cast<void*>(replacement));
        }
    }
    ~ImportPatch()
    {
        if (m_slot != nullptr)
            Write(m_original);
    }
    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;

    bool Patched() const { return m_slot != nullptr; }
    // The real function, for the stand-in to hand on to.
    template <typename Function>
    Function Original() const
    {
        return reinterpret_cast<Function>(m_original);
    }

private:
    static void** Find(const char* module, const char* function)
    {
        BYTE* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
        IMAGE_DOS_HEADER* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
        IMAGE_NT_HEADERS* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (imports.VirtualAddress == 0)
            return nullptr;
        for (IMAGE_IMPORT_DESCRIPTOR* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
             d->Name != 0; ++d) {
            if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), module) != 0)
                continue;
            IMAGE_THUNK_DATA* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
            IMAGE_THUNK_DATA* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
            for (; names->u1.AddressOfData != 0; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                    continue;
                IMAGE_IMPORT_BY_NAME* name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (lstrcmpA(reinterpret_cast<const char*>(name->Name), function) == 0)
                    return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
        return nullptr;
    }

    void Write(void* value)
    {
        DWORD protection = 0;
        VirtualProtect(m_slot, sizeof(*m_slot), PAGE_READWRITE, &protection);
        InterlockedExchangePointer(m_slot, value);
        VirtualProtect(m_slot, sizeof(*m_slot), protection, &protection);
    }

    void** m_slot;
    void* m_original;
};

} // namespace vt
