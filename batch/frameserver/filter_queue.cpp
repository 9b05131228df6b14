#include "batch/frameserver/filter_queue.h"

#include <algorithm>
#include <cstring>

#include "batch/common/batch_error.h"
#include "batch/common/command_line.h"
#include "batch/frameserver/settings_block.h"
#include "batch/frameserver/text.h"

int FrameView::ReadPixelRow(int x, int y, int count, BMM_Color_64* pixels) noexcept
{
    if (y < 0 || y >= height_ || x < 0 || count < 0 || count > width_ - x)
        return 0;
    std::copy_n(pixels_ + size_t(y) * size_t(width_) + size_t(x), count, pixels);
    return 1;
}

int FrameView::WritePixelRow(int x, int y, int count, const BMM_Color_64* pixels) noexcept
{
    if (y < 0 || y >= height_ || x < 0 || count < 0 || count > width_ - x)
        return 0;
    std::copy_n(pixels, count, pixels_ + size_t(y) * size_t(width_) + size_t(x));
    return 1;
}

namespace {

/// The nodes a label's block may name: closest names offered for one it does not have.
constexpr size_t kClosestNodeNames = 3;

/// Why a block that follows `node` cannot run over `scene`, named `sceneName`;
/// "" when it can. Without a scene the label stays where its block puts it,
/// with a warning in `warnings`.
std::string NodeProblem(const std::string& source, const OverlaySettings& s, const SceneFile* scene,
                        const std::string& sceneName, uint32_t codePage, std::vector<std::string>& warnings)
{
    const std::string node = TextOfField(s.nodeName, sizeof s.nodeName, codePage);
    if (node.empty())
        return std::string();
    if (!scene) {
        warnings.push_back(source + ": follows node " + Quoted(node) + " but no --scene was given; the label stays at (" +
                           std::to_string(s.x) + ", " + std::to_string(s.y) + ")");
        return std::string();
    }
    if (scene->scene->FindNodeByName(s.nodeName))
        return std::string();
    std::vector<std::string> names;
    for (int i = 0; i < scene->scene->NodeCount(); ++i) {
        const char* name = scene->scene->NodeAt(i)->NodeName();
        std::string text;
        Utf8FromCodePage(name, std::strlen(name), codePage, text);
        names.push_back(text);
    }
    const std::string missing = source + ": follows node " + Quoted(node) + ", which " + sceneName + " does not have";
    if (names.empty())
        return missing + " (it has no nodes)";
    std::string closest;
    for (const std::string& name : ClosestNames(node, names, kClosestNodeNames))
        closest += (closest.empty() ? "" : ", ") + Quoted(name);
    return missing + "; its closest names there: " + closest;
}

}  // namespace

FilterQueue::FilterQueue(const std::string& pluginPath, const std::vector<SourcedBlock>& blocks,
                         const SceneFile* scene, const std::string& sceneName, uint32_t codePage,
                         std::vector<std::string>& warnings)
    : scene_(scene), plugin_(pluginPath)
{
    if (blocks.empty())
        entries_.push_back(Entry{plugin_.CreateFilter(), "the plug-in's defaults"});
    // Every block's problem in one refusal, in the order given: the block the
    // filter refuses, or the node its label follows that the scene lacks (a
    // typed name that is not there would stamp every frame at the block's place).
    std::vector<std::string> refused;
    for (const SourcedBlock& block : blocks) {
        Entry e{plugin_.CreateFilter(), block.second};
        try {
            LoadBlock(*e.filter, block.first, block.second);
        } catch (const BatchError& error) {
            refused.push_back(error.what());
            continue;
        }
        const std::string problem = NodeProblem(e.source, SaveBlock(*e.filter), scene, sceneName, codePage, warnings);
        if (!problem.empty())
            refused.push_back(problem);
        entries_.push_back(std::move(e));
    }
    if (!refused.empty())
        throw BatchError(refused);
    SetHostInterface(scene ? scene->scene.get() : nullptr);
    window_ = std::make_unique<HostWindow>();
    boxes_ = std::make_unique<MessageBoxGuard>();
}

FilterQueue::~FilterQueue()
{
    boxes_.reset();
    window_.reset();
    entries_.clear();
    SetHostInterface(nullptr);
}

bool FilterQueue::Run(int frame, BMM_Color_64* pixels, int width, int height,
                      std::vector<std::string>& problems)
{
    RenderInfo info{};
    if (scene_)
        info = scene_->RenderInfoOf(frame, width, height);
    FrameView view(pixels, width, height, scene_ ? &info : nullptr);
    Bitmap bitmap(&view);
    const std::string label = FramePrefix(frame);
    bool ok = true;
    for (size_t k = 0; k < entries_.size(); ++k) {
        ImageFilter& filter = *entries_[k].filter;
        const std::string who = "filter " + std::to_string(k + 1) + " (" + entries_[k].source + ")";
        filter.SetSource(&bitmap);
        const int processed = filter.RenderFrame(window_->Handle());
        filter.SetSource(nullptr);
        for (const MessageBoxGuard::Box& box : boxes_->TakeBoxes()) {
            problems.push_back(label + who + " showed a message box, answered: " + Quoted(box.caption) +
                               ": " + box.text);
            ok = false;
        }
        if (!processed) {
            problems.push_back(label + who + " could not process the frame");
            ok = false;
        }
    }
    return ok;
}
