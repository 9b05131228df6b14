// OpenEXR frames that the host reads and writes itself, without the image
// module: files of the kind exr_chunks.h takes with channels R, G, B and A,
// all half or all float, into OpenEXR output that keeps them as they are
// (their compression and colour sample type; other channels as stored). The written file is the input's header
// and every chunk the filters did not touch, byte for byte; a touched chunk is
// unpacked, its changed pixels put in from the frame, and packed again with
// the file's own compression. Any other file goes through the module, which
// also says what is wrong with a damaged one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "batch/render/images/openexr/exr_chunks.h"
#include "batch/render/images/input_file.h"
#include "batch/render/posix/unique_fd.h"
#include "batch/render/images/image_types.h"

class ExrFrame {
public:
    ExrFrame() = default;
    ~ExrFrame() { Reset(); }
    ExrFrame(const ExrFrame&) = delete;
    ExrFrame& operator=(const ExrFrame&) = delete;

    /// The header of such a file with no channel but R, G, B and A, open as
    /// `file`, from its header and offset table alone (its attributes left
    /// empty). False, with `header` as it was, for any other file, or one
    /// that cannot be read.
    static bool Probe(const InputFile& file, ImageHeader& header);

    /// Reads such a file into `pixels` (room for `capacity` pixels) when
    /// `output` keeps it as it is, and holds it for Write: its header, where
    /// its chunks lie, and the file itself, open (its bytes are not kept:
    /// Write copies the untouched chunks from it). False, with nothing held
    /// and nothing decided, for any other output, file, or data the host's
    /// reader does not take.
    bool Read(const InputFile& file, const OutputEncoding& output, Pixel64* pixels, size_t capacity, uint32_t& width,
              uint32_t& height);
    /// True from a Read that took its file to the next Write, Read or Reset.
    bool Holds() const { return held_; }
    /// Lets the file held go.
    void Reset();
    /// Reset (kept for the slot that holds no frame again: nothing else is kept).
    void ReleaseMemory() { Reset(); }

    /// Writes the file held, with the pixels the filters changed (in the rows
    /// `changed` names; null: any row) taken from `pixels`, which holds the
    /// frame as Read gave it out, and lets it go. Once `pixelsDone` (if any)
    /// is called, neither `pixels` nor this object is used again: the frame's
    /// slot can take the next frame while this one reaches the disk. False
    /// with `problem` set; an input that changed since Read fails the write.
    bool Write(const std::string& path, const Pixel64* pixels, const RowRanges* changed,
               const std::function<void()>& pixelsDone, std::string& problem);

private:
    /// Packs again each chunk that holds a row of `rowChanged` (ChangedRowMask),
    /// read from the input held, with the pixels the filters changed: into
    /// `packed`, one after another, `where[k]` their offset and size there
    /// (size 0: untouched). False with `problem` set.
    bool RepackTouched(const Pixel64* pixels, const std::vector<char>& rowChanged, std::vector<uint8_t>& packed,
                       std::vector<std::pair<size_t, size_t>>& where, std::string& problem);
    /// Puts into chunk k's `samples` (as Unpack gives them) the pixels of its
    /// rows of `rowChanged` that differ from what the samples give.
    void PutChangedPixels(int k, const std::vector<char>& rowChanged, const Pixel64* pixels,
                          std::vector<uint8_t>& samples) const;

    std::vector<uint8_t> head_;  ///< the input's header and offset table, which chunks_ describes
    ExrChunks chunks_;
    UniqueFd input_;             ///< the input, open; none once let go
    int64_t inputBytes_ = 0;     ///< the input's size and modification time at Read
    int64_t inputModified_ = 0;  ///< (ns): a write to it since fails Write
    int type_ = 1;               ///< of the colour samples: 1 half, 2 float
    size_t offset_[4] = {};      ///< of red, green, blue and alpha in a line of samples
    bool held_ = false;
};
