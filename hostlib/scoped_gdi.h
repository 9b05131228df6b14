// Scoped owners of what the stand-in's controls take to paint. None can be copied.
#pragma once

#include <windows.h>

/// BeginPaint on construction, EndPaint on destruction.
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

/// A solid brush of one colour (CreateSolidBrush), deleted at the end.
class ScopedBrush {
public:
    explicit ScopedBrush(COLORREF color) : brush_(CreateSolidBrush(color)) {}
    ~ScopedBrush()
    {
        if (brush_)
            DeleteObject(brush_);
    }
    /// Null when the brush could not be made.
    HBRUSH get() const { return brush_; }

    ScopedBrush(const ScopedBrush&) = delete;
    ScopedBrush& operator=(const ScopedBrush&) = delete;

private:
    HBRUSH brush_;
};
