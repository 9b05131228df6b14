// vmrender's image module (image_module.h): its table, each function in C
// terms over the module's codecs (oiio/oiio_format.h), answering 0 and a
// problem for any exception. What image_io.h says of samples, metadata and
// exactness is done by those codecs for the formats the module reads.
#include "batch/render/images/module/image_module.h"

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "batch/render/images/image_codec.h"
#include "batch/render/images/oiio/oiio_codec.h"
#include "batch/render/images/oiio/oiio_format.h"
#include "batch/render/posix/posix_files.h"

/// A frame holder: every module codec's frame of one slot, and the spans of
/// what toPng last gave out.
struct VmImagesFrame {
    FrameExtras extras;
    std::vector<VmImagesPngText> text;
};

namespace {

void Put(VmImagesText sink, const std::string& text)
{
    if (sink.put)
        sink.put(sink.to, text.data(), text.size());
}

/// What an exception in a read or a write is reported as: the texts the
/// render pipeline gives an exception of its own.
struct ExceptionTexts {
    const char* outOfMemory;  ///< std::bad_alloc
    const char* withReason;   ///< another std::exception: this, " (", its text, ")"
    const char* other;        ///< anything else
};
constexpr ExceptionTexts kReading = {"out of memory while reading the frame", "cannot read the frame",
                                     "cannot read the frame"};
constexpr ExceptionTexts kWriting = {"out of memory while writing the frame", "cannot write", "cannot write"};

/// Runs `work` (which sets `problem` when it answers false); 1 when it
/// succeeds, else 0 with the problem given to `sink`, an exception's as `texts` say.
template <typename Work>
int Guarded(VmImagesText sink, const ExceptionTexts& texts, Work&& work) noexcept
{
    try {
        std::string problem;
        try {
            if (work(problem))
                return 1;
        } catch (const std::bad_alloc&) {
            problem = texts.outOfMemory;
        } catch (const std::exception& e) {
            problem = std::string(texts.withReason) + " (" + e.what() + ")";
        } catch (...) {
            problem = texts.other;
        }
        Put(sink, problem);
    } catch (...) {
        Put(sink, std::string());  // out of memory even for the text: the answer still says it failed
    }
    return 0;
}

OutputEncoding EncodingOf(const VmImagesEncoding& e)
{
    OutputEncoding out;
    out.format = ImageFormat(e.format);
    out.samples = SampleType(e.samples);
    out.fileCompression = e.fileCompression ? e.fileCompression : "";
    out.part = e.part ? e.part : "";
    return out;
}

/// The answer of the first of `format`'s codecs that does not pass; `step`
/// asks one (false with `problem` set when every one passes).
template <typename Step>
bool FirstTaker(ImageFormat format, std::string& problem, Step&& step)
{
    for (const ImageCodec* codec : ModuleCodecs(format)) {
        switch (step(*codec)) {
        case CodecAnswer::Done: return true;
        case CodecAnswer::Failed: return false;
        case CodecAnswer::Passed: break;
        }
    }
    problem = std::string("cannot read ") + FormatName(format) + " (no codec of the image module takes it)";
    return false;
}

VmImagesFrame* FrameNew() { return new (std::nothrow) VmImagesFrame; }

void FrameFree(VmImagesFrame* frame) { delete frame; }

int ProbeEntry(const char* path, int fd, uint64_t fileBytes, int format, const char* part, VmImagesHeader* out,
               VmImagesItems items, VmImagesText problem)
{
    return Guarded(problem, kReading, [&](std::string& why) {
        const InputFile file(fd, fileBytes);
        uint8_t head[64];
        const ssize_t got = file.ReadAt(head, sizeof head, 0);
        if (got < 0) {
            why = "unreadable (" + ErrorText(errno) + ")";
            return false;
        }
        ImageHeader header;
        const std::string name = path;
        const std::string partName = part ? part : "";
        const ProbeJob job{name, file, ImageFormat(format), head, size_t(got), true, partName};
        if (!FirstTaker(job.format, why, [&](const ImageCodec& codec) { return codec.Probe(job, header, why); }))
            return false;
        out->width = header.width;
        out->height = header.height;
        out->floatSamples = header.floatSamples ? 1 : 0;
        out->samples = int(header.samples);
        out->storedPixelBytes = header.storedPixelBytes;
        out->otherPartBytes = header.otherPartBytes;
        out->shownX = header.shownX;
        out->shownY = header.shownY;
        out->shownWidth = header.shownWidth;
        out->shownHeight = header.shownHeight;
        const auto put = [&](int kind, const std::string& itemName, const std::string& value) {
            items.put(items.to, kind, itemName.data(), itemName.size(), value.data(), value.size());
        };
        put(VM_IMAGES_COMPRESSION, std::string(), header.compression);
        for (const std::string& c : header.extraChannels)
            put(VM_IMAGES_EXTRA_CHANNEL, std::string(), c);
        for (const std::string& p : header.parts)
            put(VM_IMAGES_PART, std::string(), p);
        if (!header.part.empty())
            put(VM_IMAGES_DRAWN_PART, std::string(), header.part);
        if (!header.notKept.empty())
            put(VM_IMAGES_NOT_KEPT, std::string(), header.notKept);
        for (const auto& [attribute, value] : header.attributes)
            put(VM_IMAGES_ATTRIBUTE, attribute, value);
        return true;
    });
}

int ReadEntry(const char* path, int fd, uint64_t fileBytes, int format, const VmImagesEncoding* output, void* pixels,
              size_t capacity, VmImagesFrame* frame, uint32_t* width, uint32_t* height, VmImagesText problem)
{
    return Guarded(problem, kReading, [&](std::string& why) {
        FrameExtras& extras = frame->extras;
        extras.BeginRead();
        const InputFile file(fd, fileBytes);
        const std::string name = path;
        const OutputEncoding encoding = EncodingOf(*output);
        const ReadJob job{name, file, ImageFormat(format), encoding, static_cast<Pixel64*>(pixels), capacity};
        return FirstTaker(job.format, why, [&](const ImageCodec& codec) {
            const CodecAnswer answer = codec.Read(job, extras, *width, *height, why);
            if (answer == CodecAnswer::Done)
                extras.SetReader(&codec);
            return answer;
        });
    });
}

int FromPngEntry(VmImagesFrame* frame, const VmImagesPngMetadata* metadata, VmImagesText problem)
{
    return Guarded(problem, kReading, [&](std::string& why) {
        frame->extras.BeginRead();
        CarriedMetadata carried;
        for (size_t i = 0; i < metadata->textCount; ++i)
            carried.text.push_back(
                CarriedMetadata::Text{std::string_view(metadata->text[i].keyword, metadata->text[i].keywordBytes),
                                      std::string_view(metadata->text[i].text, metadata->text[i].textBytes)});
        carried.icc = metadata->icc;
        carried.iccBytes = metadata->iccBytes;
        carried.exif = metadata->exif;
        carried.exifBytes = metadata->exifBytes;
        carried.hasPhysical = metadata->hasPhysical != 0;
        carried.pixelsPerUnitX = metadata->pixelsPerUnitX;
        carried.pixelsPerUnitY = metadata->pixelsPerUnitY;
        carried.perMetre = metadata->perMetre != 0;
        carried.modified = metadata->modified;
        return TheOiioCodec().TakeMetadata(frame->extras, carried, why) == CodecAnswer::Done;
    });
}

int ToPngEntry(VmImagesFrame* frame, VmImagesPngMetadata* metadata, VmImagesText problem)
{
    return Guarded(problem, kWriting, [&](std::string& why) {
        CarriedMetadata carried;
        if (TheOiioCodec().GiveMetadata(frame->extras, carried, why) != CodecAnswer::Done)
            return false;
        frame->text.clear();
        for (const CarriedMetadata::Text& t : carried.text)
            frame->text.push_back(VmImagesPngText{t.keyword.data(), t.keyword.size(), t.text.data(), t.text.size()});
        *metadata = VmImagesPngMetadata();
        metadata->text = frame->text.data();
        metadata->textCount = frame->text.size();
        metadata->icc = carried.icc;
        metadata->iccBytes = carried.iccBytes;
        metadata->exif = carried.exif;
        metadata->exifBytes = carried.exifBytes;
        metadata->hasPhysical = carried.hasPhysical ? 1 : 0;
        metadata->pixelsPerUnitX = carried.pixelsPerUnitX;
        metadata->pixelsPerUnitY = carried.pixelsPerUnitY;
        metadata->perMetre = carried.perMetre ? 1 : 0;
        metadata->modified = carried.modified;
        return true;
    });
}

int WriteEntry(const char* path, const char* name, const void* pixels, uint32_t width, uint32_t height,
               const VmImagesEncoding* encoding, VmImagesFrame* frame, const VmImagesRows* changed, size_t changedCount,
               VmImagesText problem)
{
    return Guarded(problem, kWriting, [&](std::string& why) {
        thread_local RowRanges rows;
        rows.clear();
        for (size_t i = 0; changed && i < changedCount; ++i)
            rows.push_back(frame_protocol::RowRange{changed[i].first, changed[i].count});
        FrameExtras none;
        FrameExtras& extras = frame ? frame->extras : none;
        const std::string file = path;
        const std::string output = name ? name : path;
        const OutputEncoding e = EncodingOf(*encoding);
        static const CodecThreads one;
        static const std::function<void()> noCall;
        const WriteJob job{file,   output, static_cast<const Pixel64*>(pixels), width,
                           height, e,      changed ? &rows : nullptr,           one,
                           noCall};
        return FirstTaker(e.format, why, [&](const ImageCodec& codec) { return codec.Write(job, extras, why); });
    });
}

const VmImagesApi kApi = {
    VM_IMAGES_INTERFACE, FrameNew, FrameFree, ProbeEntry, ReadEntry, FromPngEntry, ToPngEntry, WriteEntry,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VmImagesApi* vellumark_images_module(void) { return &kApi; }
