// vmrender's side of its image module (image_module.h): found beside the
// running program, loaded once and only when a run needs it, and the codec
// that forwards to its table every format whose row says it needs the module
// (formats.h). A call of that codec that cannot have the module fails with
// the module's line.
#pragma once

#include <string>

#include "batch/render/images/image_codec.h"
#include "batch/render/images/module/image_module.h"

/// The module's file name; it sits beside vmrender-main.
constexpr const char* kImageModuleName = "vmrender-images.so";

/// Starts loading the module on a thread of its own, unless it is loaded or
/// loading; whoever needs it first then waits for that load.
void StartLoadingImageModule();

/// The module's table, loading it (or waiting for the load under way) the
/// first time; null when it cannot be had, with `problem` set to one line
/// that names the module's path and why ("/x/vmrender-images.so: cannot load
/// the image module (...)"). Thread-safe.
const VmImagesApi* ImageModule(std::string& problem);

/// True (with `problem` set as ImageModule sets it) when a load of the module
/// was tried and failed; starts no load.
bool ImageModuleFailed(std::string& problem);

/// For a program that links the module's code itself (the fuzz targets): its
/// entry, taken instead of loading the module. Before the first ImageModule.
void UseLinkedImageModule(VmImagesEntry entry);

/// A module frame holder (VmImagesFrame), made the first time it is asked
/// for and freed with its owner.
class ImageModuleFrame {
public:
    ImageModuleFrame() = default;
    ~ImageModuleFrame();
    ImageModuleFrame(ImageModuleFrame&& other) noexcept;
    ImageModuleFrame& operator=(ImageModuleFrame&& other) noexcept;
    ImageModuleFrame(const ImageModuleFrame&) = delete;
    ImageModuleFrame& operator=(const ImageModuleFrame&) = delete;

    /// The frame, made on the first call; null when out of memory.
    VmImagesFrame* Get(const VmImagesApi& api);
    /// The frame made so far; null: none.
    VmImagesFrame* Made() const { return frame_; }

private:
    const VmImagesApi* api_ = nullptr;
    VmImagesFrame* frame_ = nullptr;
};

/// A text sink that assigns to a std::string (`to`); never throws across
/// the module (a failing assignment leaves the string empty).
VmImagesText TextInto(std::string& to);

/// The image module as one codec of the host's: what it keeps of a frame is
/// the module's frame holder (made the first time the slot needs it), which
/// holds the input's header, samples and metadata as the module read them,
/// or a PNG input's metadata given to it.
class ModuleImageCodec : public ImageCodec {
public:
    std::unique_ptr<CodecFrame> NewFrame() const override;
    CodecAnswer Probe(const ProbeJob& job, ImageHeader& header, std::string& problem) const override;
    CodecAnswer Read(const ReadJob& job, FrameExtras& extras, uint32_t& width, uint32_t& height,
                     std::string& problem) const override;
    CodecAnswer Write(const WriteJob& job, FrameExtras& extras, std::string& problem) const override;
    /// Its samples as stored where the 16-bit frame cannot reproduce what the
    /// output keeps of them (half or float colour into half or float output,
    /// or extra channels into a format that holds them); else 0.
    bool KeptBytes(const ImageHeader& header, const OutputEncoding& output, uint64_t& bytes) const override;
    CodecAnswer GiveMetadata(FrameExtras& extras, CarriedMetadata& metadata, std::string& problem) const override;
    CodecAnswer TakeMetadata(FrameExtras& extras, const CarriedMetadata& metadata, std::string& problem) const override;
    bool NeedsModule() const override { return true; }
};

const ModuleImageCodec& TheModuleCodec();
