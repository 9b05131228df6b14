#include <algorithm>

#include "host/bitmap.h"
#include "hostlib/hostlib.h"

BitmapStorage::BitmapStorage() = default;
BitmapStorage::~BitmapStorage() = default;
RenderInfo* BitmapStorage::GetRenderInfo() { return nullptr; }

Bitmap::Bitmap(BitmapStorage* storage) : storage_(storage) {}
Bitmap::~Bitmap() = default;

WORD Bitmap::Width() const { return storage_ ? storage_->Width() : 0; }
WORD Bitmap::Height() const { return storage_ ? storage_->Height() : 0; }

int Bitmap::PutPixels(int x, int y, int count, const BMM_Color_64* pixels)
{
    return storage_ ? storage_->WritePixelRow(x, y, count, pixels) : 0;
}

MemoryStorage::MemoryStorage(int width, int height)
    : width_(std::clamp(width, 0, 65535)), height_(std::clamp(height, 0, 65535)), pixels_(), renderInfo_(nullptr)
{
    // Nothing may be thrown out of this library: its callers have their own
    // runtime and cannot catch it.
    try {
        pixels_.resize(size_t(width_) * size_t(height_));
    } catch (...) {
        width_ = 0;
        height_ = 0;
    }
}

MemoryStorage::~MemoryStorage() = default;

WORD MemoryStorage::Width() { return WORD(width_); }
WORD MemoryStorage::Height() { return WORD(height_); }

int MemoryStorage::ReadPixelRow(int x, int y, int count, BMM_Color_64* pixels)
{
    if (y < 0 || y >= height_ || x < 0 || count < 0 || count > width_ - x)
        return 0;
    std::copy_n(&pixels_[size_t(y) * width_ + x], count, pixels);
    return 1;
}

int MemoryStorage::WritePixelRow(int x, int y, int count, const BMM_Color_64* pixels)
{
    if (y < 0 || y >= height_ || x < 0 || count < 0 || count > width_ - x)
        return 0;
    std::copy_n(pixels, count, &pixels_[size_t(y) * width_ + x]);
    return 1;
}

RenderInfo* MemoryStorage::GetRenderInfo() { return renderInfo_; }
