// What the image module does for JPEG around OpenImageIO's reader: the
// frame's size from its first SOF marker before the decoder sizes its
// buffers from it (a progressive one: all of its coefficients), the warnings
// of libjpeg that leave the image data whole, and the stdio stream its
// reader takes.
#include <memory>

#include "batch/render/images/input_file.h"
#include "batch/render/images/oiio/oiio_format.h"

namespace {

/// True for what libjpeg warns of that leaves the image data whole: a newer
/// JFIF revision, an unknown Adobe transform code, a bad ICC marker (the
/// profile is left out), stray bytes before the end-of-image marker.
bool HarmlessJpegWarning(const std::string& line)
{
    static const char* const kHarmless[] = {"unknown JFIF revision number", "Unknown Adobe color transform code",
                                            "bad ICC marker", "extraneous bytes before marker 0xd9"};
    for (const char* h : kHarmless)
        if (line.find(h) != std::string::npos)
            return true;
    return false;
}

/// Bytes of a file by offset, read a block at a time.
class FileBytes {
public:
    explicit FileBytes(const InputFile& file) : file_(file) {}
    /// The byte at `at`, or -1 past the end (or when it cannot be read).
    int At(off_t at)
    {
        if (at < start_ || at >= start_ + off_t(size_)) {
            start_ = at;
            const ssize_t n = file_.ReadAt(block_, sizeof block_, uint64_t(at));
            size_ = n > 0 ? size_t(n) : 0;
            if (size_ == 0)
                return -1;
        }
        return block_[at - start_];
    }

private:
    const InputFile& file_;
    uint8_t block_[65536];
    off_t start_ = 0;
    size_t size_ = 0;
};

/// The frame size in the first SOF marker of the JPEG `file`, found as
/// libjpeg finds it: segments skipped by their length without being read,
/// bytes that are not a marker where one should be passed over. False when
/// there is no SOF before the scan data or the end of the file (the decoder
/// then says what is wrong).
bool JpegFrameSize(const InputFile& file, uint32_t& width, uint32_t& height)
{
    const auto bytes = std::make_unique<FileBytes>(file);
    off_t at = 2;  // after SOI
    for (;;) {
        // The next marker: 0xFF (any number of them) and a byte that is not 0.
        int c = bytes->At(at++);
        int marker = 0;
        while (c >= 0 && marker == 0) {
            while (c >= 0 && c != 0xFF)
                c = bytes->At(at++);
            while (c == 0xFF)
                c = bytes->At(at++);
            marker = c;
            if (c == 0)
                c = bytes->At(at++);
        }
        if (c < 0)
            return false;
        if (marker == 0xD9 || marker == 0xDA)  // EOI, SOS
            return false;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))  // TEM, RSTn: no length
            continue;
        const int hi = bytes->At(at), lo = bytes->At(at + 1);
        if (hi < 0 || lo < 0)
            return false;
        const off_t length = off_t(hi) << 8 | lo;
        // SOF0-SOF15 but DHT (C4), JPG (C8) and DAC (CC): length, precision, height, width.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            int v[4];
            for (int i = 0; i < 4; ++i)
                if ((v[i] = bytes->At(at + 3 + i)) < 0)
                    return false;
            height = uint32_t(v[0]) << 8 | uint32_t(v[1]);
            width = uint32_t(v[2]) << 8 | uint32_t(v[3]);
            return true;
        }
        at += length;
    }
}

class JpegReaderHooks : public OiioFormatHooks {
public:
    bool FrameSize(const InputFile& file, uint32_t& width, uint32_t& height) const override
    {
        return JpegFrameSize(file, width, height);
    }
    bool HarmlessReport(const std::string& line) const override { return HarmlessJpegWarning(line); }
    bool ReadsStream() const override { return true; }
};

}  // namespace

const OiioFormatHooks& JpegHooks()
{
    static const JpegReaderHooks hooks;
    return hooks;
}
