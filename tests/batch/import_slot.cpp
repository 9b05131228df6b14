/*
 * Swaps one entry in a module's import address table, the pointer through which that module calls
 * a function of another DLL. The constructor locates the entry by walking the import descriptors,
 * saves its pointer and writes the replacement; the destructor writes the saved pointer back.
 * Calls made by other modules, or through addresses fetched at run time, do not pass through this
 * entry.
 */
#include "tests/batch/import_slot.h"

#include <cstring>

namespace {

// Import tables may sit on read-only pages, so the page is made writable for the write and then
// given its former protection.
void Store(void** slot, void* value)
{
    DWORD old = 0;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
    *slot = value;
    VirtualProtect(slot, sizeof *slot, old, &old);
}

void** Find(HMODULE module, const char* dll, const char* function)
{
    auto* base = reinterpret_cast<BYTE*>(module);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0)
        return nullptr;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
        if (_stricmp(reinterpret_cast<char*>(base + d->Name), dll) != 0)
            continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk
                                                                                          : d->FirstThunk));
        // The two arrays run in parallel: entry k of one names the function whose address is in
        // entry k of the other.
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // An import by ordinal carries no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            // Case matters here, unlike in the DLL's name.
            if (std::strcmp(reinterpret_cast<char*>(byName->Name), function) == 0)
                return reinterpret_cast<void**>(&slots->u1.Function);
        }
    }
    return nullptr;
}

}  // namespace

ImportSlot::ImportSlot(HMODULE module, const char* dll, const char* function, void* replacement)
    : slot_(module ? Find(module, dll, function) : nullptr), original_(nullptr)
{
    if (slot_) {
        original_ = *slot_;
        Store(slot_, replacement);
    }
}

ImportSlot::~ImportSlot()
{
    if (slot_)
        Store(slot_, original_);
}
