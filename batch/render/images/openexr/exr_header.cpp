// What the image module checks of an OpenEXR file before OpenImageIO opens
// it: that no attribute of its header claims more bytes than the file
// holds, that no channel is subsampled (a kind the host does not take), and
// that no part's data window is larger than the host takes
// (OpenEXR sizes its line buffers from it as the file is opened).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "batch/render/images/input_file.h"
#include "batch/render/images/oiio/oiio_format.h"
#include "batch/render/posix/posix_files.h"

namespace {

/// How much of an OpenEXR file's start is read to check its header's sizes;
/// attributes past it are left to OpenEXR.
constexpr size_t kExrHeaderBytes = size_t(1) << 20;

/// "unsupported: ..." for a channel list (`list`, `bytes` long) of which a
/// channel is sampled at fewer pixels than every one (luminance/chroma files);
/// empty for any other, and for a list too short to say (OpenEXR judges it).
std::string SubsampledChannel(const uint8_t* list, size_t bytes)
{
    size_t at = 0;
    while (at < bytes && list[at] != 0) {
        const void* end = std::memchr(list + at, 0, bytes - at);
        if (!end)
            return std::string();
        const size_t nameEnd = size_t(static_cast<const uint8_t*>(end) - list);
        if (bytes - nameEnd - 1 < 16)
            return std::string();
        const std::string name(reinterpret_cast<const char*>(list + at), std::min<size_t>(nameEnd - at, 64));
        const int32_t xs = int32_t(LittleEndian32(list + nameEnd + 1 + 8));
        const int32_t ys = int32_t(LittleEndian32(list + nameEnd + 1 + 12));
        if (xs != 1 || ys != 1)
            return "unsupported: OpenEXR of subsampled channels (luminance/chroma: channel \"" + name +
                   "\" is sampled every " + std::to_string(xs) + " x " + std::to_string(ys) +
                   " pixels; the frame needs every channel at every pixel)";
        at = nameEnd + 1 + 16;
    }
    return std::string();
}

/// False with `problem` set when an attribute of the OpenEXR header(s) in
/// `data` (the file's first bytes) claims more bytes than the file holds, or
/// a part's data window is larger than the host takes (OpenEXR sizes its
/// line buffers from it as the file is opened).
bool ExrAttributesFit(const std::vector<uint8_t>& data, uint64_t fileBytes, std::string& problem)
{
    const size_t n = data.size();
    if (n < 8)
        return true;
    const bool multipart = (LittleEndian32(data.data() + 4) & 0x1000u) != 0;
    size_t at = 8;
    while (at < n) {
        if (data[at] == 0) {
            // The end of a header; several parts end with an empty one.
            ++at;
            if (!multipart || at >= n || data[at] == 0)
                return true;
            continue;
        }
        const uint8_t* name = data.data() + at;
        const void* nameEnd = std::memchr(name, 0, n - at);
        if (!nameEnd)
            return true;
        at = size_t(static_cast<const uint8_t*>(nameEnd) - data.data()) + 1;
        const void* typeEnd = at < n ? std::memchr(data.data() + at, 0, n - at) : nullptr;
        if (!typeEnd)
            return true;
        at = size_t(static_cast<const uint8_t*>(typeEnd) - data.data()) + 1;
        if (n - at < 4)
            return true;
        const uint32_t bytes = LittleEndian32(data.data() + at);
        at += 4;
        if (bytes > fileBytes - std::min<uint64_t>(fileBytes, at)) {
            const std::string attribute(reinterpret_cast<const char*>(name),
                                        std::min<size_t>(std::strlen(reinterpret_cast<const char*>(name)), 64));
            problem =
                "damaged OpenEXR (its header's attribute \"" + attribute + "\" claims " +
                (bytes > 0x7FFFFFFFu ? std::string("a negative size")
                                     : std::to_string(bytes) + " bytes; the file has " + std::to_string(fileBytes)) +
                ")";
            return false;
        }
        if (bytes > n - at)
            return true;
        if (std::strcmp(reinterpret_cast<const char*>(name), "channels") == 0 &&
            std::strcmp(reinterpret_cast<const char*>(name) + sizeof "channels", "chlist") == 0) {
            problem = SubsampledChannel(data.data() + at, bytes);
            if (!problem.empty())
                return false;
        }
        if (bytes == 16 && std::strcmp(reinterpret_cast<const char*>(name), "dataWindow") == 0 &&
            std::strcmp(reinterpret_cast<const char*>(name) + sizeof "dataWindow", "box2i") == 0) {
            const auto edge = [&](size_t k) { return int64_t(int32_t(LittleEndian32(data.data() + at + 4 * k))); };
            const int64_t width = edge(2) - edge(0) + 1, height = edge(3) - edge(1) + 1;
            if (width > 0 && height > 0) {
                problem = FrameSizeProblem(uint64_t(width), uint64_t(height));
                if (!problem.empty())
                    return false;
            }
        }
        at += bytes;
    }
    return true;
}

class ExrHeaderHooks : public OiioFormatHooks {
public:
    bool HeaderFits(const InputFile& file, const uint8_t*, size_t, std::string& problem) const override
    {
        const uint64_t fileBytes = file.Size();
        std::vector<uint8_t> start(size_t(std::min<uint64_t>(fileBytes, kExrHeaderBytes)));
        const ssize_t got = file.ReadAt(start.data(), start.size(), 0);
        if (got < 0) {
            problem = "unreadable (" + ErrorText(errno) + ")";
            return false;
        }
        start.resize(size_t(got));
        return ExrAttributesFit(start, fileBytes, problem);
    }
};

}  // namespace

const OiioFormatHooks& ExrHooks()
{
    static const ExrHeaderHooks hooks;
    return hooks;
}
