#include "batch/render/images/image_io.h"

#include <cstdlib>
#include <cerrno>

#include "batch/render/images/host_codecs.h"
#include "batch/render/images/input_file.h"
#include "batch/render/posix/posix_files.h"

namespace {

/// The answer of the first of `format`'s codecs that does not pass: `step`
/// asks one. False with `problem` set when every codec passes (none of this
/// host takes the file or the frame).
template <typename Step>
bool FirstTaker(ImageFormat format, std::string& problem, const char* what, Step&& step)
{
    for (const ImageCodec* codec : HostCodecs(format)) {
        switch (step(*codec)) {
        case CodecAnswer::Done: return true;
        case CodecAnswer::Failed: return false;
        case CodecAnswer::Passed: break;
        }
    }
    problem = std::string(what) + " (no codec of this host takes it)";
    return false;
}

/// The first bytes of `file`, which a probe tells its format by.
struct Head {
    uint8_t bytes[64];
    size_t size = 0;
};

/// Reads `head` of `file`; false with `problem` set.
bool ReadHead(const InputFile& file, Head& head, std::string& problem)
{
    const ssize_t got = file.ReadAt(head.bytes, sizeof head.bytes, 0);
    if (got < 0) {
        problem = "unreadable (" + ErrorText(errno) + ")";
        return false;
    }
    head.size = size_t(got);
    return true;
}

/// Opens `path` as `file` and tells its format by its first bytes (`head`);
/// false for a file that cannot be read, or of no format the host reads.
bool OpenKnownFormat(const std::string& path, InputFile& file, Head& head, ImageFormat& format)
{
    std::string ignored;
    return file.Open(path, ignored) && ReadHead(file, head, ignored) && head.size > 0 &&
           FormatOfBytes(head.bytes, head.size, format, ignored);
}

}  // namespace

std::string ChannelsNotWritten(const ImageHeader& header, ImageFormat format)
{
    if (header.extraChannels.empty() || FormatHoldsExtraChannels(format))
        return std::string();
    std::string names;
    for (const std::string& n : header.extraChannels)
        names += (names.empty() ? "" : ", ") + n;
    return "its channels past RGBA (" + names + ") are not written: " + FormatName(format) +
           " output holds RGBA alone (" + FormatNames([](const FormatRow& r) { return r.extraChannels; }, true) +
           " hold them)";
}

std::string PartsNotWritten(const ImageHeader& header, ImageFormat format)
{
    if (header.parts.size() < 2 || format == ImageFormat::OpenExr)
        return std::string();
    std::string names;
    for (const std::string& n : header.parts)
        if (n != header.part)
            names += (names.empty() ? "" : ", ") + n;
    return "its parts other than \"" + header.part + "\" (" + names + ") are not written: " + FormatName(format) +
           " output holds one part (OpenEXR holds them all)";
}

std::string ImagesNotWritten(const ImageHeader& header)
{
    // OpenImageIO counts an OpenEXR file's parts by the same name: those are
    // PartsNotWritten's to name.
    if (header.format != ImageFormat::Tiff)
        return std::string();
    const auto it = header.attributes.find(kImagesAttribute);
    const long images = it == header.attributes.end() ? 1 : std::strtol(it->second.c_str(), nullptr, 10);
    if (images < 2)
        return std::string();
    const long later = images - 1;
    return "its " + std::to_string(later) +
           (later == 1 ? " later image (a thumbnail or page) is" : " later images (thumbnails or pages) are") +
           " not written: the output holds its first image alone";
}

std::string TagsNotCarried(const ImageHeader& header, ImageFormat output)
{
    if (header.format != ImageFormat::Tiff || output != ImageFormat::Tiff)
        return std::string();
    const auto it = header.attributes.find(kTagsNotCarriedAttribute);
    if (it == header.attributes.end() || it->second.empty())
        return std::string();
    const bool one = it->second.find(',') == std::string::npos;
    return std::string(one ? "its tag " : "its tags ") + it->second + (one ? " is" : " are") +
           " not carried where the output is written anew (another depth or compression, a tiled or planar "
           "input): sub-images, pointers to other tag directories and values of unknown types are not copied";
}

uint64_t KeptBytes(const ImageHeader& header, const OutputEncoding& output)
{
    uint64_t bytes = 0;
    for (const ImageCodec* codec : HostCodecs(header.format))
        if (codec->KeptBytes(header, output, bytes))
            return bytes;
    return 0;
}

bool NeedsImageModule(const std::string& path)
{
    InputFile file;
    Head head;
    ImageFormat format = ImageFormat::Png;
    return OpenKnownFormat(path, file, head, format) && RowOf(format).needsModule;
}

bool ProbeWithoutModule(const std::string& path, ImageHeader& header)
{
    InputFile file;
    Head head;
    ImageFormat format = ImageFormat::Png;
    if (!OpenKnownFormat(path, file, head, format))
        return false;
    header.format = format;
    std::string ignored;
    static const std::string firstPart;
    const ProbeJob job{path, file, format, head.bytes, head.size, false, firstPart};
    for (const ImageCodec* codec : HostCodecs(format)) {
        if (codec->NeedsModule())
            return false;
        switch (codec->Probe(job, header, ignored)) {
        case CodecAnswer::Done: return FrameSizeProblem(header.width, header.height).empty();
        case CodecAnswer::Failed: return false;
        case CodecAnswer::Passed: break;
        }
    }
    return false;
}

ModuleUse ModuleUseOfRun(const std::string& firstInput, ImageFormat output, const SampleType* samples, bool attributes)
{
    ModuleUse use;
    use.output = RowOf(output).needsModule;
    if (firstInput.empty())
        return use;
    // A run that a host codec of the output's format reads and writes alone
    // needs no module, though the format's row says it does.
    std::vector<const ImageCodec*> own;
    for (const ImageCodec* codec : HostCodecs(output))
        if (!codec->NeedsModule())
            own.push_back(codec);
    ImageHeader first;
    if (use.output && !attributes && !own.empty() && ProbeWithoutModule(firstInput, first))
        for (const ImageCodec* codec : own)
            if (codec->TakesRunAlone(first, output, samples))
                return ModuleUse();
    use.inputs = NeedsImageModule(firstInput);
    return use;
}

bool ProbeImage(const std::string& path, ImageHeader& header, std::string& problem, bool attributes,
                const std::string& part)
{
    InputFile file;
    Head head;
    if (!file.Open(path, problem) || !ReadHead(file, head, problem))
        return false;
    std::string other;
    header.hostReads = false;
    if (!FormatOfBytes(head.bytes, head.size, header.format, other)) {
        problem = other.empty() ? "not an image"
                                : "unsupported image format (" + other + "); " +
                                      FormatNames([](const FormatRow&) { return true; }) + " are read";
        return false;
    }
    const ProbeJob job{path, file, header.format, head.bytes, head.size, attributes, part};
    if (!FirstTaker(header.format, problem, "cannot read its header",
                    [&](const ImageCodec& codec) { return codec.Probe(job, header, problem); }))
        return false;
    problem = FrameSizeProblem(header.width, header.height);
    return problem.empty();
}

bool ReadImage(const std::string& path, const OutputEncoding& output, Pixel64* pixels, size_t capacity,
               FrameExtras& extras, uint32_t& width, uint32_t& height, std::string& problem)
{
    extras.BeginRead();
    InputFile file;
    Head head;
    if (!file.Open(path, problem) || !ReadHead(file, head, problem))
        return false;
    ImageFormat format;
    std::string other;
    if (!FormatOfBytes(head.bytes, head.size, format, other)) {
        problem = "changed since it was checked (no longer an image this host reads)";
        return false;
    }
    const ReadJob job{path, file, format, output, pixels, capacity};
    return FirstTaker(format, problem, "cannot read the frame", [&](const ImageCodec& codec) {
        const CodecAnswer answer = codec.Read(job, extras, width, height, problem);
        if (answer == CodecAnswer::Done)
            extras.SetReader(&codec);
        return answer;
    });
}

bool WriteImage(const std::string& path, const Pixel64* pixels, uint32_t width, uint32_t height,
                const OutputEncoding& encoding, FrameExtras& extras, std::string& problem, const CodecThreads& threads,
                const RowRanges* changed, const std::function<void()>& pixelsDone, const std::string& name)
{
    const WriteJob job{path, name, pixels, width, height, encoding, changed, threads, pixelsDone};
    return FirstTaker(encoding.format, problem, "cannot write",
                      [&](const ImageCodec& codec) { return codec.Write(job, extras, problem); });
}
