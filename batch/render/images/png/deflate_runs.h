// The host's fast deflate writer (RFC 1951): each block a dynamic Huffman code
// over the block's own bytes, with runs of one repeated byte sent as matches at
// distance 1. No search for longer matches: on the row-filtered samples of
// rendered frames, whose low bits are noise, it writes files as small as
// zlib's level 6 at a fraction of the time (measured on the bench's plates),
// and flat areas still shrink to a few bits a run.
//
// A stream may be written in segments, each by a thread of its own: every
// segment but the last ends on a byte boundary (with an empty stored block),
// so that the segments' bytes joined in order are one deflate stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/// The most bytes DeflateRuns appends for `n` input bytes.
size_t DeflateRunsBound(size_t n);

/// Appends to `out` the deflate blocks of data[begin, end). A run may repeat
/// data[begin - 1] (the previous segment's last byte, already in the window of
/// whoever inflates the joined stream). `last`: the final block of the stream;
/// otherwise the segment ends byte-aligned with an empty stored block.
void DeflateRuns(const uint8_t* data, size_t begin, size_t end, bool last, std::vector<uint8_t>& out);
