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
#include <string>
#include <vector>

#include "batch/render/exr_chunks.h"
#include "batch/render/image_files.h"
#include "batch/render/image_io.h"

class ExrFrame {
public:
    /// The header of such a file with no channel but R, G, B and A, open as
    /// `file`, from its header and offset table alone (its attributes left
    /// empty). False, with `header` as it was, for any other file, or one
    /// that cannot be read.
    static bool Probe(const InputFile& file, ImageHeader& header);

    /// Reads such a file into `pixels` (room for `capacity` pixels) when
    /// `output` keeps it as it is, and holds it for Write. False, with nothing
    /// held and nothing decided, for any other output, file, or data the
    /// host's reader does not take.
    bool Read(const InputFile& file, const OutputEncoding& output, Pixel64* pixels, size_t capacity,
              uint32_t& width, uint32_t& height);
    /// True from a Read that took its file to the next Read or Reset.
    bool Holds() const { return held_; }
    void Reset() { held_ = false; }
    /// Reset, and the memory of the file's bytes given back (the buffer
    /// stays, empty: freeing it would stop every thread's page faults while
    /// the kernel unmaps it).
    void ReleaseMemory();

    /// Writes the file held, with the pixels the filters changed (in the rows
    /// `changed` names; null: any row) taken from `pixels`, which holds the
    /// frame as Read gave it out. False with `problem` set.
    bool Write(const std::string& path, const Pixel64* pixels, const RowRanges* changed, std::string& problem) const;

private:
    std::vector<uint8_t> file_;  ///< the input's bytes, which chunks_ describes; keeps its memory
    ExrChunks chunks_;
    int type_ = 1;                ///< of the colour samples: 1 half, 2 float
    size_t offset_[4] = {};       ///< of red, green, blue and alpha in a line of samples
    bool held_ = false;
};
