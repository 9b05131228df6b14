// Scoped owners of the platform resources the canvas takes for one string or
// one glyph. Each releases what it holds when it goes out of scope; none can be
// copied.
#pragma once

#include <windows.h>

/// A font object made by CreateFontIndirectA; deleted with DeleteObject.
class ScopedFont {
public:
    explicit ScopedFont(const LOGFONTA& description) : font_(CreateFontIndirectA(&description)) {}
    ~ScopedFont()
    {
        if (font_)
            DeleteObject(font_);
    }
    HFONT get() const { return font_; }

    ScopedFont(const ScopedFont&) = delete;
    ScopedFont& operator=(const ScopedFont&) = delete;

private:
    HFONT font_;
};

/// The device context of a window (the screen's for a null window), taken with
/// GetDC and given back with ReleaseDC on the same window.
class ScopedWindowDC {
public:
    /// Holds nothing until Take: lets the holder be declared before objects
    /// that must be released while the device context is still held.
    ScopedWindowDC() : window_(nullptr), dc_(nullptr) {}
    /// Takes the device context of `window` into an empty holder; answers it,
    /// null when the platform gave none.
    HDC Take(HWND window)
    {
        window_ = window;
        dc_ = GetDC(window);
        return dc_;
    }
    ~ScopedWindowDC()
    {
        if (dc_)
            ReleaseDC(window_, dc_);
    }
    HDC get() const { return dc_; }

    ScopedWindowDC(const ScopedWindowDC&) = delete;
    ScopedWindowDC& operator=(const ScopedWindowDC&) = delete;

private:
    HWND window_;
    HDC dc_;
};

/// Selects an object into a device context and selects back the object it
/// replaced.
class ScopedSelection {
public:
    ScopedSelection(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
    ~ScopedSelection()
    {
        if (previous_ && previous_ != HGDI_ERROR)
            SelectObject(dc_, previous_);
    }

    ScopedSelection(const ScopedSelection&) = delete;
    ScopedSelection& operator=(const ScopedSelection&) = delete;

private:
    HDC dc_;
    HGDIOBJ previous_;
};

/// A zero-filled fixed global memory block (GlobalAlloc with GMEM_ZEROINIT),
/// locked for its whole life; unlocked, then freed, at the end. A size of 0
/// gives a valid empty block. Check ok() before use: false when it could not be
/// had.
class ScopedGlobalBlock {
public:
    /// Holds no block until Allocate: lets the holder be declared before a block
    /// allocated earlier that must be freed first.
    ScopedGlobalBlock() : block_(nullptr), data_(nullptr) {}
    explicit ScopedGlobalBlock(SIZE_T bytes) : ScopedGlobalBlock() { Allocate(bytes); }
    /// Allocates and locks a block of `bytes` into an empty holder; answers ok().
    bool Allocate(SIZE_T bytes)
    {
        block_ = GlobalAlloc(GMEM_ZEROINIT, bytes);
        data_ = block_ ? static_cast<BYTE*>(GlobalLock(block_)) : nullptr;
        return ok();
    }
    ~ScopedGlobalBlock()
    {
        if (block_) {
            GlobalUnlock(block_);
            GlobalFree(block_);
        }
    }
    bool ok() const { return block_ != nullptr; }
    BYTE* data() const { return data_; }

    ScopedGlobalBlock(const ScopedGlobalBlock&) = delete;
    ScopedGlobalBlock& operator=(const ScopedGlobalBlock&) = delete;

private:
    HGLOBAL block_;
    BYTE* data_;
};
