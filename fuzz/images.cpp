// Fuzz target: the read path of the formats other than PNG (TIFF, OpenEXR,
// DPX, JPEG through OpenImageIO in the image module, whose code this program
// links rather than loads), as vmrender runs it on a file: the input is
// written to a file named with its format's usual extension, probed with
// ProbeImage, then read with ReadImage into a frame exactly the probed size
// (TIFF and OpenEXR of the kinds the host unpacks itself by its own reader).
// Memory per input stays bounded: frames over kPixels are not read, and the
// fuzzer's own limit (./vellumark fuzz gives it) catches a reader that sizes
// a buffer from a hostile header.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <OpenImageIO/imageio.h>

#include "batch/render/images/formats.h"
#include "batch/render/images/image_io.h"
#include "batch/render/images/module/image_module.h"
#include "batch/render/images/module/module_codec.h"
#include "fuzz/fuzz_target.h"

namespace {

/// The largest frame read: 8 MiB of pixels.
constexpr uint64_t kPixels = uint64_t(1) << 20;

/// This process's folder for the input file, removed at exit.
std::string gFolder;

void RemoveFolder()
{
    for (const FormatRow& row : AllFormats())
        unlink((gFolder + "/input." + row.extensions[0]).c_str());
    unlink((gFolder + "/input.bin").c_str());
    rmdir(gFolder.c_str());
}

/// The name a user's file of this kind would have, by its first bytes.
const char* ExtensionOf(const uint8_t* d, size_t n)
{
    ImageFormat format;
    std::string other;
    return FormatOfBytes(d, n, format, other) ? RowOf(format).extensions[0] : "bin";
}

bool WriteInput(const std::string& path, const uint8_t* data, size_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return close(fd) == 0 && done == size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vellumark-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(&pattern[0]) != nullptr);
    gFolder = pattern;
    std::atexit(RemoveFolder);
    UseLinkedImageModule(vellumark_images_module);
    // One thread: inputs are small, and the fuzzer runs beside other work.
    OIIO::attribute("threads", 1);
    OIIO::attribute("exr_threads", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = gFolder + "/input." + ExtensionOf(data, size);
    FUZZ_CHECK(WriteInput(path, data, size));
    ImageHeader header;
    std::string problem;
    const bool probed = ProbeImage(path, header, problem);
    if (!probed) {
        unlink(path.c_str());
        CheckClearReason(problem);
        return 0;
    }
    FUZZ_CHECK(header.width > 0 && header.height > 0);
    const uint64_t pixels = uint64_t(header.width) * header.height;
    if (pixels > kPixels) {
        unlink(path.c_str());
        return -1;
    }
    std::unique_ptr<Pixel64[]> frame(new Pixel64[size_t(pixels)]);
    uint32_t width = 0, height = 0;
    // Read as a run into half OpenEXR reads it: the input's own samples kept
    // beside the frame, where it has them. The output's compression, from the
    // input's last byte, decides whether an OpenEXR input of that compression
    // is read chunk by chunk by the host itself.
    static const char* const kCompressions[] = {"", "none", "rle", "zips", "zip"};
    OutputEncoding output;
    output.format = ImageFormat::OpenExr;
    output.samples = SampleType::Half;
    output.fileCompression = kCompressions[size ? data[size - 1] % 5 : 0];
    FrameExtras extras;
    const bool read = ReadImage(path, output, frame.get(), size_t(pixels), extras, width, height, problem);
    unlink(path.c_str());
    if (!read) {
        CheckClearReason(problem);
        return 0;
    }
    FUZZ_CHECK(width == header.width && height == header.height);
    return 0;
}
