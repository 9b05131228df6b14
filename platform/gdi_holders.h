// Scoped owners of platform resources: what the canvas takes for one string or
// one glyph, and what a window takes to paint. The one set for the plug-in, the
// stand-in host library and the tests. Each releases what it holds, once, when
// it goes out of scope, and nothing when it holds nothing; none can be copied.
#pragma once

#include <windows.h>

/// A GDI object (font, brush), deleted with DeleteObject.
template <class Handle>
class ScopedGdiObject {
public:
    /// Takes ownership of `object`; null holds nothing.
    explicit ScopedGdiObject(Handle object) : object_(object) {}
    ~ScopedGdiObject()
    {
        if (object_)
            DeleteObject(object_);
    }
    /// Null when the object could not be made.
    Handle get() const { return object_; }

    ScopedGdiObject(const ScopedGdiObject&) = delete;
    ScopedGdiObject& operator=(const ScopedGdiObject&) = delete;

private:
    Handle object_;
};

/// A font object made by CreateFontIndirectA.
class ScopedFont : public ScopedGdiObject<HFONT> {
public:
    explicit ScopedFont(const LOGFONTA& description) : ScopedGdiObject<HFONT>(CreateFontIndirectA(&description)) {}
};

/// A solid brush of one colour, made by CreateSolidBrush.
class ScopedBrush : public ScopedGdiObject<HBRUSH> {
public:
    explicit ScopedBrush(COLORREF color) : ScopedGdiObject<HBRUSH>(CreateSolidBrush(color)) {}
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
/// replaced. When the selection fails (no previous object, or HGDI_ERROR),
/// nothing is selected back.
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
/// had or not be locked (a block that cannot be locked is freed at once).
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
        if (block_ && !data_) {
            GlobalFree(block_);
            block_ = nullptr;
        }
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

/// A window's painting: BeginPaint on construction, EndPaint on destruction
/// when painting began.
class ScopedPaint {
public:
    explicit ScopedPaint(HWND window) : window_(window), dc_(BeginPaint(window, &paint_)) {}
    ~ScopedPaint()
    {
        if (dc_)
            EndPaint(window_, &paint_);
    }
    /// Null when painting could not begin.
    HDC dc() const { return dc_; }

    ScopedPaint(const ScopedPaint&) = delete;
    ScopedPaint& operator=(const ScopedPaint&) = delete;

private:
    HWND window_;
    PAINTSTRUCT paint_;
    HDC dc_;
};
