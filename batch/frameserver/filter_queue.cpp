#include "batch/frameserver/filter_queue.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include "batch/common/batch_error.h"
#include "batch/common/command_line.h"
#include "batch/common/frame_limits.h"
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
    BMM_Color_64* row = pixels_ + size_t(y) * size_t(width_) + size_t(x);
    if (std::memcmp(row, pixels, size_t(count) * sizeof(BMM_Color_64)) != 0) {
        std::copy_n(pixels, count, row);
        changed_[size_t(y)] = 1;
    }
    return 1;
}

std::vector<frame_protocol::RowRange> FrameView::ChangedRows() const
{
    std::vector<frame_protocol::RowRange> ranges;
    for (size_t y = 0; y < changed_.size(); ++y) {
        if (!changed_[y])
            continue;
        if (!ranges.empty() && ranges.back().first + ranges.back().count == y)
            ++ranges.back().count;
        else
            ranges.push_back(frame_protocol::RowRange{uint32_t(y), 1});
    }
    return ranges;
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
        warnings.push_back(source + ": follows node " + Quoted(node) +
                           " but no --scene was given; the label stays at (" + std::to_string(s.x) + ", " +
                           std::to_string(s.y) + ")");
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

FilterQueue::FilterQueue(const std::string& pluginPath, const std::vector<SourcedBlock>& blocks, const SceneFile* scene,
                         const std::string& sceneName, uint32_t codePage, std::vector<std::string>& warnings)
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
        const OverlaySettings loaded = SaveBlock(*e.filter);
        // A label that follows a node of a scene moves with it from frame to frame.
        independent_ = independent_ && !(scene && loaded.nodeName[0] != '\0');
        const std::string problem = NodeProblem(e.source, loaded, scene, sceneName, codePage, warnings);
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

std::vector<std::pair<ImageFilter*, std::string>> FilterQueue::Filters() const
{
    std::vector<std::pair<ImageFilter*, std::string>> filters;
    for (const Entry& e : entries_)
        filters.emplace_back(e.filter.get(), e.source);
    return filters;
}

namespace {

/// Positions no projection gives, to tell whether the filter wrote one: a
/// filter keeps its position when its node does not project.
constexpr int32_t kUnmovedA = INT32_MIN;
constexpr int32_t kUnmovedB = INT32_MAX;

/// Whether `filter`'s node projects on the frame of `info` (`projects`), and
/// where (`x`, `y`): its block (from `source`) is given the position
/// `unmoved`, it renders a one-pixel frame, and the position it saves is the
/// answer unless it is still `unmoved`. False when the filter answers that it
/// could not process the frame: then nothing is known. Throws BatchError when
/// the filter refuses the probe's block.
bool ProjectsAt(ImageFilter& filter, const OverlaySettings& block, const std::string& source, RenderInfo& info,
                int32_t unmoved, HWND window, bool& projects, int32_t& x, int32_t& y)
{
    OverlaySettings probe = block;
    probe.x = unmoved;
    probe.y = unmoved;
    LoadBlock(filter, probe, source);
    BMM_Color_64 pixel{0, 0, 0, 0};
    FrameView view(&pixel, 1, 1, &info);
    Bitmap bitmap(&view);
    filter.SetSource(&bitmap);
    const int processed = filter.RenderFrame(window);
    filter.SetSource(nullptr);
    const OverlaySettings after = SaveBlock(filter);
    x = after.x;
    y = after.y;
    projects = !(after.x == unmoved && after.y == unmoved);
    return processed != 0;
}

/// Gives `filter` back `block`, the one it had before its probes, after a
/// probe failed. One it refuses now leaves it as the last probe did: the run
/// stops at the warm-up's failure before any frame is stamped from that.
void RestoreBlock(ImageFilter& filter, const OverlaySettings& block, const std::string& source)
{
    try {
        LoadBlock(filter, block, source);
    } catch (const std::exception&) {
    }
}

}  // namespace

bool FilterQueue::Warm(const std::vector<frame_protocol::WarmFrame>& frames, bool& done, std::string& problem)
{
    done = false;
    problem.clear();
    if (!warming_) {
        warming_ = true;
        settled_.assign(entries_.size(), false);
        for (size_t k = 0; k < entries_.size(); ++k)
            settled_[k] = !scene_ || SaveBlock(*entries_[k].filter).nodeName[0] == '\0';
    }
    for (size_t k = 0; k < entries_.size(); ++k) {
        if (settled_[k])
            continue;
        ImageFilter& filter = *entries_[k].filter;
        const std::string& source = entries_[k].source;
        const std::string who = "filter " + std::to_string(k + 1) + " (" + source + ")";
        const OverlaySettings block = SaveBlock(filter);
        int number = 0;
        try {
            for (const frame_protocol::WarmFrame& f : frames) {
                if (f.width == 0 || f.height == 0 || f.width > kMaxFrameSide || f.height > kMaxFrameSide)
                    continue;
                number = f.number;
                RenderInfo info = scene_->RenderInfoOf(f.number, int(f.width), int(f.height));
                int32_t x = 0, y = 0;
                bool projects = false;
                // A projection onto the first mark itself shows as a failure: the
                // second mark tells the two apart.
                const bool processed =
                    ProjectsAt(filter, block, source, info, kUnmovedA, window_->Handle(), projects, x, y) &&
                    (projects || ProjectsAt(filter, block, source, info, kUnmovedB, window_->Handle(), projects, x, y));
                if (!processed) {
                    problem = who + " could not process the probe of frame " + std::to_string(f.number) +
                              ", a frame of one pixel";
                    break;
                }
                if (projects) {
                    settled_[k] = true;
                    OverlaySettings moved = block;
                    moved.x = x;
                    moved.y = y;
                    LoadBlock(filter, moved, source);
                    break;
                }
            }
            if (!settled_[k] && problem.empty())
                LoadBlock(filter, block, source);
        } catch (...) {
            const std::string why = CurrentErrorLines().front();
            RestoreBlock(filter, block, source);
            boxes_->TakeBoxes();
            throw BatchError(who + " failed over the probe of frame " + std::to_string(number) + " (" + why + ")");
        }
        if (!problem.empty())
            RestoreBlock(filter, block, source);
        boxes_->TakeBoxes();  // a probe's message box concerns no frame of the run
        if (!problem.empty())
            return false;
    }
    done = true;
    for (bool s : settled_)
        done = done && s;
    return true;
}

bool FilterQueue::Run(int frame, BMM_Color_64* pixels, int width, int height, std::vector<std::string>& problems,
                      std::vector<frame_protocol::RowRange>* changed)
{
    warming_ = false;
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
            problems.push_back(label + who + " showed a message box, answered: " + Quoted(box.caption) + ": " +
                               box.text);
            ok = false;
        }
        if (!processed) {
            problems.push_back(label + who + " could not process the frame");
            ok = false;
        }
    }
    if (changed)
        *changed = view.ChangedRows();
    return ok;
}
