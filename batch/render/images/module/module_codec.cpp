#include "batch/render/images/module/module_codec.h"

#include <dlfcn.h>

#include <atomic>
#include <new>
#include <mutex>
#include <thread>

#include "batch/render/images/formats.h"
#include "batch/render/servers/frame_server_client.h"

namespace {

struct ModuleState {
    std::once_flag once;
    const VmImagesApi* api = nullptr;
    std::string problem;              ///< set once a load failed
    std::atomic<bool> failed{false};  ///< set, after `problem`, when a load failed
    VmImagesEntry linked = nullptr;
    std::mutex threadMutex;
    std::thread loader;

    /// A load started and not waited for ends before the program does.
    ~ModuleState()
    {
        if (loader.joinable())
            loader.join();
    }
};

ModuleState& State()
{
    static ModuleState state;
    return state;
}

/// dlerror's text without the path it starts with (the line names it already).
std::string Reason(const std::string& path, const char* error)
{
    std::string why = error ? error : "no reason given";
    if (why.compare(0, path.size() + 2, path + ": ") == 0)
        why.erase(0, path.size() + 2);
    return why;
}

void Load(ModuleState& s)
{
    if (s.linked) {
        s.api = s.linked();
        return;
    }
    const std::string path = ProgramDirectory() + "/" + kImageModuleName;
    const std::string line = path + ": cannot load the image module for " +
                             FormatNames([](const FormatRow& r) { return r.needsModule; }) + " (";
    // Never unloaded: OpenImageIO's libraries stay until the program ends.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        s.problem = line + Reason(path, dlerror()) + ")";
        s.failed.store(true, std::memory_order_release);
        return;
    }
    const auto entry = reinterpret_cast<VmImagesEntry>(dlsym(module, VM_IMAGES_ENTRY));
    const VmImagesApi* api = entry ? entry() : nullptr;
    if (!api) {
        s.problem = line + "it has no " + VM_IMAGES_ENTRY + ")";
        s.failed.store(true, std::memory_order_release);
    } else if (api->interface != VM_IMAGES_INTERFACE) {
        s.problem = line + "its interface is version " + std::to_string(api->interface) + "; this vmrender takes " +
                    std::to_string(VM_IMAGES_INTERFACE) + ")";
        s.failed.store(true, std::memory_order_release);
    } else {
        s.api = api;
    }
}

}  // namespace

void StartLoadingImageModule()
{
    ModuleState& s = State();
    std::lock_guard<std::mutex> lock(s.threadMutex);
    if (s.loader.joinable())
        return;
    try {
        s.loader = std::thread([&s] { std::call_once(s.once, Load, std::ref(s)); });
    } catch (const std::system_error&) {
        // No thread: the first use loads it.
    }
}

const VmImagesApi* ImageModule(std::string& problem)
{
    ModuleState& s = State();
    std::call_once(s.once, Load, std::ref(s));
    if (!s.api)
        problem = s.problem;
    return s.api;
}

bool ImageModuleFailed(std::string& problem)
{
    ModuleState& s = State();
    if (!s.failed.load(std::memory_order_acquire))
        return false;
    problem = s.problem;
    return true;
}

void UseLinkedImageModule(VmImagesEntry entry) { State().linked = entry; }

ImageModuleFrame::~ImageModuleFrame()
{
    if (frame_)
        api_->frameFree(frame_);
}

ImageModuleFrame::ImageModuleFrame(ImageModuleFrame&& other) noexcept : api_(other.api_), frame_(other.frame_)
{
    other.frame_ = nullptr;
}

ImageModuleFrame& ImageModuleFrame::operator=(ImageModuleFrame&& other) noexcept
{
    if (this != &other) {
        if (frame_)
            api_->frameFree(frame_);
        api_ = other.api_;
        frame_ = other.frame_;
        other.frame_ = nullptr;
    }
    return *this;
}

VmImagesFrame* ImageModuleFrame::Get(const VmImagesApi& api)
{
    if (!frame_) {
        api_ = &api;
        frame_ = api.frameNew();
    }
    return frame_;
}

VmImagesText TextInto(std::string& to)
{
    return VmImagesText{&to, [](void* sink, const char* text, size_t bytes) {
                            std::string& s = *static_cast<std::string*>(sink);
                            try {
                                s.assign(text, bytes);
                            } catch (...) {
                                s.clear();
                            }
                        }};
}

// ---------------------------------------------------------------------------
// The module as a codec of the host's.

namespace {

/// The module's frame holder of a slot; `current` once a read or a PNG
/// input's metadata put this frame's input in it.
struct ModuleFrame : CodecFrame {
    ImageModuleFrame holder;
    bool current = false;
    void Reset() override { current = false; }
};

VmImagesEncoding EncodingFor(const OutputEncoding& e)
{
    return VmImagesEncoding{int(e.format), int(e.samples), e.fileCompression.c_str(), e.part.c_str()};
}

/// A probe's header as the module fills it in.
struct HeaderItems {
    ImageHeader& header;
    bool outOfMemory = false;
};

/// What a probe in the module found beyond the header's numbers.
void PutHeaderItem(void* to, int kind, const char* name, size_t nameBytes, const char* value, size_t valueBytes)
{
    HeaderItems& items = *static_cast<HeaderItems*>(to);
    try {
        if (kind == VM_IMAGES_COMPRESSION)
            items.header.compression.assign(value, valueBytes);
        else if (kind == VM_IMAGES_EXTRA_CHANNEL)
            items.header.extraChannels.emplace_back(value, valueBytes);
        else if (kind == VM_IMAGES_PART)
            items.header.parts.emplace_back(value, valueBytes);
        else if (kind == VM_IMAGES_DRAWN_PART)
            items.header.part.assign(value, valueBytes);
        else if (kind == VM_IMAGES_NOT_KEPT)
            items.header.notKept.assign(value, valueBytes);
        else if (kind == VM_IMAGES_ATTRIBUTE)
            items.header.attributes[std::string(name, nameBytes)].assign(value, valueBytes);
    } catch (...) {
        items.outOfMemory = true;  // thrown once the module has answered
    }
}

/// The module and the slot's frame holder in it; false with `problem` set
/// when the module cannot be had (std::bad_alloc when the holder cannot be made).
bool Holder(FrameExtras& extras, const ImageCodec& codec, const VmImagesApi*& api, ModuleFrame*& frame,
            std::string& problem)
{
    api = ImageModule(problem);
    if (!api)
        return false;
    frame = &extras.Of<ModuleFrame>(codec);
    if (!frame->holder.Get(*api))
        throw std::bad_alloc();
    return true;
}

}  // namespace

std::unique_ptr<CodecFrame> ModuleImageCodec::NewFrame() const { return std::make_unique<ModuleFrame>(); }

CodecAnswer ModuleImageCodec::Probe(const ProbeJob& job, ImageHeader& header, std::string& problem) const
{
    const VmImagesApi* api = ImageModule(problem);
    if (!api)
        return CodecAnswer::Failed;
    VmImagesHeader numbers{};
    HeaderItems items{header};
    const bool probed =
        api->probe(job.path.c_str(), job.file.Descriptor(), job.file.Size(), int(job.format), job.part.c_str(),
                   &numbers, VmImagesItems{&items, PutHeaderItem}, TextInto(problem)) != 0;
    if (items.outOfMemory)
        throw std::bad_alloc();
    if (!probed)
        return CodecAnswer::Failed;
    header.width = numbers.width;
    header.height = numbers.height;
    header.floatSamples = numbers.floatSamples != 0;
    header.samples = SampleType(numbers.samples);
    header.storedPixelBytes = numbers.storedPixelBytes;
    header.otherPartBytes = numbers.otherPartBytes;
    header.shownX = numbers.shownX;
    header.shownY = numbers.shownY;
    header.shownWidth = numbers.shownWidth;
    header.shownHeight = numbers.shownHeight;
    return CodecAnswer::Done;
}

CodecAnswer ModuleImageCodec::Read(const ReadJob& job, FrameExtras& extras, uint32_t& width, uint32_t& height,
                                   std::string& problem) const
{
    const VmImagesApi* api = nullptr;
    ModuleFrame* frame = nullptr;
    if (!Holder(extras, *this, api, frame, problem))
        return CodecAnswer::Failed;
    const VmImagesEncoding encoding = EncodingFor(job.output);
    frame->current = api->read(job.path.c_str(), job.file.Descriptor(), job.file.Size(), int(job.format), &encoding,
                               job.pixels, job.capacity, frame->holder.Made(), &width, &height, TextInto(problem)) != 0;
    return frame->current ? CodecAnswer::Done : CodecAnswer::Failed;
}

CodecAnswer ModuleImageCodec::Write(const WriteJob& job, FrameExtras& extras, std::string& problem) const
{
    // What the module holds of this frame's input: none without a read, or
    // with a read the host did itself.
    const ModuleFrame* const frame = extras.Made<ModuleFrame>(*this);
    VmImagesFrame* const held = frame && frame->current ? frame->holder.Made() : nullptr;
    const VmImagesApi* api = ImageModule(problem);
    if (!api)
        return CodecAnswer::Failed;
    thread_local std::vector<VmImagesRows> rows;
    rows.clear();
    if (job.changed)
        for (const frame_protocol::RowRange& r : *job.changed)
            rows.push_back(VmImagesRows{r.first, r.count});
    const VmImagesEncoding e = EncodingFor(job.encoding);
    return api->write(job.path.c_str(), job.name.empty() ? job.path.c_str() : job.name.c_str(), job.pixels, job.width,
                      job.height, &e, held, job.changed ? rows.data() : nullptr, rows.size(), TextInto(problem)) != 0
               ? CodecAnswer::Done
               : CodecAnswer::Failed;
}

bool ModuleImageCodec::KeptBytes(const ImageHeader& header, const OutputEncoding& output, uint64_t& bytes) const
{
    bytes = StoredSamplesKept(header, output);
    return true;
}

CodecAnswer ModuleImageCodec::GiveMetadata(FrameExtras& extras, CarriedMetadata& metadata, std::string& problem) const
{
    const VmImagesApi* api = ImageModule(problem);
    const ModuleFrame* const frame = extras.Made<ModuleFrame>(*this);
    VmImagesFrame* const held = frame && frame->current ? frame->holder.Made() : nullptr;
    VmImagesPngMetadata m{};
    if (!api || !held || !api->toPng(held, &m, TextInto(problem)))
        return CodecAnswer::Failed;
    metadata = CarriedMetadata();
    for (size_t i = 0; i < m.textCount; ++i)
        metadata.text.push_back(CarriedMetadata::Text{std::string_view(m.text[i].keyword, m.text[i].keywordBytes),
                                                      std::string_view(m.text[i].text, m.text[i].textBytes)});
    metadata.icc = m.icc;
    metadata.iccBytes = m.iccBytes;
    metadata.exif = m.exif;
    metadata.exifBytes = m.exifBytes;
    metadata.hasPhysical = m.hasPhysical != 0;
    metadata.pixelsPerUnitX = m.pixelsPerUnitX;
    metadata.pixelsPerUnitY = m.pixelsPerUnitY;
    metadata.perMetre = m.perMetre != 0;
    metadata.modified = m.modified;
    return CodecAnswer::Done;
}

CodecAnswer ModuleImageCodec::TakeMetadata(FrameExtras& extras, const CarriedMetadata& metadata,
                                           std::string& problem) const
{
    const VmImagesApi* api = nullptr;
    ModuleFrame* frame = nullptr;
    if (!Holder(extras, *this, api, frame, problem))
        return CodecAnswer::Failed;
    thread_local std::vector<VmImagesPngText> text;
    text.clear();
    for (const CarriedMetadata::Text& t : metadata.text)
        text.push_back(VmImagesPngText{t.keyword.data(), t.keyword.size(), t.text.data(), t.text.size()});
    VmImagesPngMetadata m{};
    m.text = text.data();
    m.textCount = text.size();
    m.icc = metadata.icc;
    m.iccBytes = metadata.iccBytes;
    m.exif = metadata.exif;
    m.exifBytes = metadata.exifBytes;
    m.hasPhysical = metadata.hasPhysical ? 1 : 0;
    m.pixelsPerUnitX = metadata.pixelsPerUnitX;
    m.pixelsPerUnitY = metadata.pixelsPerUnitY;
    m.perMetre = metadata.perMetre ? 1 : 0;
    m.modified = metadata.modified;
    frame->current = api->fromPng(frame->holder.Made(), &m, TextInto(problem)) != 0;
    return frame->current ? CodecAnswer::Done : CodecAnswer::Failed;
}

const ModuleImageCodec& TheModuleCodec()
{
    static const ModuleImageCodec codec;
    return codec;
}
