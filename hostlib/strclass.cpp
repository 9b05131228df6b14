#include "host/strclass.h"

#include <cstdlib>
#include <cstring>

namespace {

char* CopyOf(const char* text, int length)
{
    char* p = static_cast<char*>(std::malloc(size_t(length) + 1));
    if (!p)
        std::abort();  // the host has no recovery from a failed string copy
    if (length > 0)
        std::memcpy(p, text, size_t(length));
    p[length] = '\0';
    return p;
}

}  // namespace

CStr::CStr() : buffer_(CopyOf("", 0)), length_(0) {}

CStr::CStr(const char* text) : length_(text ? int(std::strlen(text)) : 0)
{
    buffer_ = CopyOf(text ? text : "", length_);
}

CStr::CStr(const char* text, int length) : length_(text && length > 0 ? length : 0) { buffer_ = CopyOf(text, length_); }

CStr::CStr(const CStr& other) : buffer_(CopyOf(other.buffer_, other.length_)), length_(other.length_) {}

CStr& CStr::operator=(const CStr& other)
{
    if (this != &other) {
        char* p = CopyOf(other.buffer_, other.length_);
        std::free(buffer_);
        buffer_ = p;
        length_ = other.length_;
    }
    return *this;
}

CStr::~CStr() { std::free(buffer_); }

int CStr::Length() const { return length_; }

char& CStr::operator[](int i) { return buffer_[i]; }

const char& CStr::operator[](int i) const { return buffer_[i]; }

const char* CStr::data() const { return buffer_; }
