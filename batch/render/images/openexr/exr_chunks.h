// OpenEXR files of the kind rendered plates come in, read and written chunk
// by chunk by the host itself: one part of scan lines, in increasing order,
// every channel sampled at every pixel, stored uncompressed or with RLE, ZIPS
// or ZIP. The header is kept byte for byte, and so is every chunk the filters
// did not touch; a touched chunk is unpacked, changed and packed again with
// the file's own compression. Files of other kinds go through OpenImageIO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// One channel of a file, in the file's order (by name).
struct ExrChannel {
    std::string name;
    int type = 1;        ///< 0 unsigned int, 1 half, 2 float
    uint32_t bytes = 2;  ///< of one sample
};

/// The layout of one file, parsed from its bytes, which it refers to and
/// which must outlive it.
class ExrChunks {
public:
    /// Parses the header and the offset table of the file in data[0, size),
    /// checking every chunk's place and line. False with `why` set: for a file
    /// not of this kind ("tiled", "compression piz", ...) or a damaged one
    /// ("chunk 3 lies outside the file").
    bool Parse(const uint8_t* data, size_t size, std::string& why);
    /// As Parse, from the first `available` bytes of a file of `fileBytes`
    /// bytes, for a probe: the header and the offset table alone, each offset
    /// inside the file; no chunk is looked at (Stored and Unpack are not for
    /// a layout parsed so). A table past `available` is refused.
    bool ParseHead(const uint8_t* data, size_t available, uint64_t fileBytes, std::string& why);

    /// The display window (the frame the user sees) is the data window.
    bool DisplayIsData() const { return displayIsData_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    /// The file's compression as OpenImageIO names it: "none", "rle", "zips", "zip".
    const char* CompressionName() const;
    const std::vector<ExrChannel>& Channels() const { return channels_; }
    /// Bytes of one line of every channel's samples.
    size_t LineBytes() const { return lineBytes_; }
    int ChunkCount() const { return int(offsets_.size()); }
    /// The first row (from the top of the data window, 0-based) of chunk k, and its rows.
    int FirstRow(int k) const { return k * linesPerChunk_; }
    int Rows(int k) const;
    /// The file's bytes before the offset table: its header, kept as it is.
    size_t HeaderBytes() const { return headerBytes_; }
    /// Chunk k as stored: its line, size and data (a layout parsed by Parse).
    const uint8_t* Stored(int k, size_t& n) const;
    /// Where chunk k starts in the file, and its bytes there (line, size and
    /// data: known once Parse or CheckChunk has seen it).
    uint64_t Offset(int k) const { return offsets_[size_t(k)]; }
    size_t StoredBytes(int k) const { return 8 + size_t(sizes_[size_t(k)]); }
    /// For a layout parsed by ParseHead, read a chunk at a time: checks the
    /// first 8 bytes of chunk k (its line and size), in a file of `fileBytes`
    /// bytes, and takes its size. False with `why` set, as Parse says it.
    bool CheckChunk(int k, const uint8_t* prefix, uint64_t fileBytes, std::string& why);

    /// The samples of chunk k, line after line, in each line every channel's
    /// samples in turn (Rows(k) * LineBytes() bytes), into `out`. False with
    /// `why` set for data that does not unpack to that size.
    bool Unpack(int k, std::vector<uint8_t>& out, std::string& why) const;
    /// As Unpack, from the chunk's data (past its line and size) at `data`.
    bool Unpack(int k, const uint8_t* data, std::vector<uint8_t>& out, std::string& why) const;
    /// Appends chunk k made of `samples` (as Unpack gives them) with the
    /// file's compression: its line, size and data.
    void Pack(int k, const uint8_t* samples, std::vector<uint8_t>& out) const;

private:
    /// The header's fields, from data[0, size): Parse and ParseHead up to the offset table.
    bool ParseHeader(const uint8_t* data, size_t size, std::string& why);

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t headerBytes_ = 0;
    int compression_ = 0;
    int linesPerChunk_ = 1;
    int32_t minY_ = 0;
    bool displayIsData_ = true;
    int width_ = 0;
    int height_ = 0;
    size_t lineBytes_ = 0;
    std::vector<ExrChannel> channels_;
    std::vector<uint64_t> offsets_;
    std::vector<uint32_t> sizes_;  ///< of each chunk's data, once checked
};
