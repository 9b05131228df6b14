// TIFF files of the kind plates come in, read and written strip by strip by
// the host itself: one image (no other pages, no sub-images) of 8- or 16-bit
// unsigned RGBA samples, interleaved, in strips, uncompressed or deflated
// (with or without the horizontal predictor). The output is the input file
// with the strips the filters touched packed again: those that fit where they
// were are written there, the others after the end of the file, and their
// places and sizes in the image's tags changed; every other byte (the header,
// every tag, every untouched strip) stays as it was. Files of other kinds go
// through OpenImageIO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/render/posix/posix_files.h"

/// The layout of one file, parsed from its bytes, which it refers to and
/// which must outlive it.
class TiffStrips {
public:
    /// Parses the header and the image's tags of the file in data[0, size),
    /// checking every strip's place. False with `why` set for a file not of
    /// this kind ("tiled", "compression 5", "2 pages") or a damaged one.
    bool Parse(const uint8_t* data, size_t size, std::string& why);

    int Width() const { return width_; }
    int Height() const { return height_; }
    int BitsPerSample() const { return bits_; }
    /// The file's compression as OpenImageIO names it: "none" or "zip".
    const char* CompressionName() const;
    int StripCount() const { return int(offsets_.size()); }
    int FirstRow(int k) const { return k * rowsPerStrip_; }
    int Rows(int k) const;
    /// Bytes of one row of samples.
    size_t RowBytes() const { return size_t(width_) * 4 * size_t(bits_ / 8); }

    /// The samples of strip k as values in the host's byte order, the
    /// predictor undone (Rows(k) * RowBytes() bytes), into `out`. False with
    /// `why` set for data that does not unpack to that size.
    bool Unpack(int k, std::vector<uint8_t>& out, std::string& why) const;
    /// Strip k made of `samples` (as Unpack gives them) with the file's
    /// compression and predictor, into `out`.
    void Pack(int k, const uint8_t* samples, std::vector<uint8_t>& out) const;

    /// The output: the file's bytes with strip k replaced by `packed[k]`
    /// where that is not empty, as pieces to write in order (pointing into
    /// the file, into `packed` and into `patched`, which they need). False
    /// when a strip's new place or size does not fit the file's field for it
    /// (short numbers of an image of small strips).
    bool Output(const std::vector<std::vector<uint8_t>>& packed, std::vector<uint8_t>& patched,
                std::vector<WritePiece>& pieces) const;

private:
    uint16_t U16(uint64_t at) const;
    uint32_t U32(uint64_t at) const;

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool bigEndian_ = false;
    int width_ = 0;
    int height_ = 0;
    int bits_ = 16;
    int compression_ = 1;
    int predictor_ = 1;
    int rowsPerStrip_ = 0;
    std::vector<uint32_t> offsets_;
    std::vector<uint32_t> counts_;
    /// Where the strips' offsets and byte counts are stored, and their type (3 short, 4 long).
    uint64_t offsetsAt_ = 0, countsAt_ = 0;
    int offsetsType_ = 4, countsType_ = 4;
};
