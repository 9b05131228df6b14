// The queue of filters a run stamps every frame with, as the host runs it: one
// filter per settings block, made once and kept through the run, run one after
// another on the calling thread, each over the previous one's output.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "batch/common/frame_protocol.h"
#include "filter/overlay_settings.h"
#include "batch/frameserver/plugin_host.h"
#include "batch/common/frame_protocol.h"
#include "batch/frameserver/scene_file.h"

/// A frame the filters work on in place: `width` x `height` pixels, row-major,
/// owned by the caller, with the frame's render information (or none).
class FrameView : public BitmapStorage {
public:
    FrameView(BMM_Color_64* pixels, int width, int height, RenderInfo* info)
        : pixels_(pixels), width_(width), height_(height), info_(info)
    {
    }
    // Called from the plug-in's code: none of them throws.
    WORD Width() noexcept override { return WORD(width_); }
    WORD Height() noexcept override { return WORD(height_); }
    /// Rows or columns outside the frame are not touched; answers 0 then.
    int ReadPixelRow(int x, int y, int count, BMM_Color_64* pixels) noexcept override;
    /// Also notes the row as changed when what is written differs from what it held.
    int WritePixelRow(int x, int y, int count, const BMM_Color_64* pixels) noexcept override;
    RenderInfo* GetRenderInfo() noexcept override { return info_; }

    /// The rows whose pixels a write changed, as ranges in order.
    std::vector<frame_protocol::RowRange> ChangedRows() const;

private:
    BMM_Color_64* pixels_;
    int width_;
    int height_;
    RenderInfo* info_;
    std::vector<char> changed_ = std::vector<char>(size_t(height_ > 0 ? height_ : 0), 0);
};

/// A settings block and where it came from ("label.vmset").
using SourcedBlock = std::pair<OverlaySettings, std::string>;

class FilterQueue {
public:
    /// Loads the module at `pluginPath` (empty: VELMARK.FLT beside the program)
    /// and makes one filter per block (none: one with the plug-in's defaults),
    /// each given its block. `scene` (may be null, not owned, must outlive the
    /// queue) answers the filters' Max(); `sceneName` names it in messages.
    /// The blocks' text is in `codePage`, the code page the process runs in.
    /// Without a scene, a warning for each label that follows a node goes to
    /// `warnings`. Throws BatchError (status 2) naming the module, or with a
    /// line for each block the filter refuses and each block that follows a
    /// node the scene does not have (with the scene's closest names).
    FilterQueue(const std::string& pluginPath, const std::vector<SourcedBlock>& blocks, const SceneFile* scene,
                const std::string& sceneName, uint32_t codePage, std::vector<std::string>& warnings);
    ~FilterQueue();

    /// Stamps frame `frame` in place through every filter in order. True when
    /// each filter processed it without a message box; otherwise false with one
    /// line for each problem ("frame 12: filter 2 (label.vmset) showed a message
    /// box, answered: ...") appended to `problems`.
    /// `changed`, when not null, gets the rows the filters changed (see
    /// FrameView::ChangedRows), whatever the answer.
    bool Run(int frame, BMM_Color_64* pixels, int width, int height, std::vector<std::string>& problems,
             std::vector<frame_protocol::RowRange>* changed = nullptr);

    /// True when no filter's settings can change from frame to frame: none
    /// follows a node, or there is no scene to project one through. Each
    /// frame is then stamped alike by any queue made from the same blocks.
    bool FramesIndependent() const { return independent_; }

    /// Brings the anchored filters to the state that `frames` (left out of this
    /// run, the nearest first) would have given them, as the host gives it: the
    /// position each filter's node projected on the nearest of them where it
    /// projects at all. Each filter's projection is asked of the filter itself,
    /// on a frame of one pixel with the frame's render information. Calls until
    /// the next Run take up where the last left off. True with `done` set
    /// when every anchored filter has found its frame (later frames of the
    /// kind change nothing). False with `problem` set ("filter 1
    /// (label.vmset) could not process the probe of frame 12, ...") when a
    /// filter answers that it could not process a probe; throws BatchError
    /// ("filter 1 (label.vmset) failed over the probe of frame 12 (...)")
    /// when a probe throws (a block the filter refuses). Either way that
    /// filter keeps its block as it was, and what it found tells nothing of
    /// the run's state.
    bool Warm(const std::vector<frame_protocol::WarmFrame>& frames, bool& done, std::string& problem);

    /// Each filter of the queue, in order, with where its block came from.
    std::vector<std::pair<ImageFilter*, std::string>> Filters() const;

    FilterQueue(const FilterQueue&) = delete;
    FilterQueue& operator=(const FilterQueue&) = delete;

private:
    struct Entry {
        FilterPtr filter;
        std::string source;  ///< the settings file, or "the plug-in's defaults"
    };
    const SceneFile* scene_;
    PluginModule plugin_;
    std::vector<Entry> entries_;
    std::unique_ptr<HostWindow> window_;
    std::unique_ptr<MessageBoxGuard> boxes_;
    bool independent_ = true;
    bool warming_ = false;       ///< a Warm since the last Run
    std::vector<bool> settled_;  ///< in that warm-up, by entry: its state is found
};
