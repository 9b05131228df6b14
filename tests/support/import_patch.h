// Replaces one entry of a loaded module's import table for the life of the
// object, so that tests can make a platform call fail or record it without
// touching the code under test.
#pragma once

#include <windows.h>

class ImportPatch {
public:
    /// Points `module`'s import of `function` from `dll` (names compared without
    /// case) at `replacement`. ok() is false when the module has no such import.
    ImportPatch(HMODULE module, const char* dll, const char* function, const void* replacement);
    /// Puts the original entry back.
    ~ImportPatch();

    bool ok() const { return slot_ != nullptr; }
    /// The function the entry held before the patch.
    template <class F>
    F original() const
    {
        return reinterpret_cast<F>(original_);
    }

    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;

private:
    void** slot_;
    void* original_;
};
