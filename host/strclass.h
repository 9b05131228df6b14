// The host's narrow string class.
#pragma once

#include "host/hostapi.h"

/// An owned, zero-terminated narrow string in the host's code page.
class HOSTAPI CStr {
public:
    CStr();
    /// Copies text up to its terminating zero; null gives the empty string.
    CStr(const char* text);
    /// Copies exactly `length` bytes of text (which need not be terminated).
    CStr(const char* text, int length);
    CStr(const CStr& other);
    CStr& operator=(const CStr& other);
    ~CStr();

    /// Number of bytes before the terminating zero.
    int Length() const;
    /// Byte at index i, 0 <= i <= Length(); at Length() it is the terminating zero.
    char& operator[](int i);
    const char& operator[](int i) const;
    /// The text, zero-terminated; valid while this string lives and is unchanged.
    const char* data() const;

private:
    char* buffer_;
    int length_;
};
