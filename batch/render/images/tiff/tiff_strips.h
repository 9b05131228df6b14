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

class InputFile;

/// One tag of a TIFF image's directory, its values' bytes as the file stores
/// them (in its byte order).
struct TiffTag {
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> bytes;  ///< count values of `type`; empty for a type this reader does not know
};

/// The first image's tags of a TIFF file (not BigTIFF), in the file's order,
/// and its byte order. False with `why` set ("BigTIFF", "not a TIFF file",
/// "tag 33550 runs past the end of the file").
bool ReadTiffTags(const InputFile& file, bool& bigEndian, std::vector<TiffTag>& tags, std::string& why);

/// True for a tag that a TIFF written anew does not take from its input: one
/// that describes the layout of the samples or points into the file.
bool TiffTagOfLayout(uint16_t tag);

/// Of `tags` (an input's, ReadTiffTags), those no output written anew can
/// carry: pointers to other directories than Exif's, GPS's and Interop's,
/// and values of a type this reader does not know; their numbers, ascending.
std::vector<uint16_t> TiffTagsNotCarried(const std::vector<TiffTag>& tags);

/// Gives the TIFF file at `path` (written anew) every tag of `tags` (in
/// `bigEndian` order, ReadTiffTags) that its first image lacks and that it
/// can carry, byte order converted: a new first directory after the end of
/// the file at an even place, entries in ascending order, the header's
/// pointer changed to it. The file is left as it was when it lacks none.
/// `skipped` is set (and the file left) for a BigTIFF output. False with
/// `problem` set ("cannot write (...)").
bool CarryTiffTags(const std::string& path, bool bigEndian, const std::vector<TiffTag>& tags, bool& skipped,
                   std::string& problem);
