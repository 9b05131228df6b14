// Points one import of a loaded module at another function for the life of
// the object, so that a test can make a platform call fail inside the module
// under test without touching its code.
#pragma once

#include <windows.h>

class ImportSlot {
public:
    /// Redirects `module`'s import of `function` from `dll` (names compared
    /// without case) to `replacement`. ok() is false when there is no such import.
    ImportSlot(HMODULE module, const char* dll, const char* function, void* replacement);
    /// Puts the original entry back.
    ~ImportSlot();

    bool ok() const { return slot_ != nullptr; }
    void* original() const { return original_; }

    ImportSlot(const ImportSlot&) = delete;
    ImportSlot& operator=(const ImportSlot&) = delete;

private:
    void** slot_;
    void* original_;
};
