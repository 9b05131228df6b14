#include "batch/render/images/module/module_codec.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "batch/render/images/formats.h"
#include "batch/render/servers/frame_server_client.h"

namespace {

struct ModuleState {
    std::once_flag once;
    const VmImagesApi* api = nullptr;
    std::string problem;  ///< set once a load failed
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

void UseLinkedImageModule(VmImagesEntry entry)
{
    State().linked = entry;
}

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
