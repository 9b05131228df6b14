// The stand-in host: what the batch host and the tests use of the host library
// beyond the host's own plug-in interface.
//
// The camera model, a contract for the batch host's scene files and its users,
// is camera_model.h's: the render information and the scene's nodes answer
// with it.
#pragma once

#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/scene.h"
#include "hostlib/camera_model.h"
#include "hostlib/select_by_name_ids.h"

/// A bitmap storage of W x H 64-bit pixels held in memory, zero-filled, with an
/// optional render information that it does not own.
///
/// No operation of this library throws: one that cannot get its memory answers
/// a failure value instead (an empty storage, a null node, false).
class HOSTAPI MemoryStorage : public BitmapStorage {
public:
    /// W and H clamped to 0..65535; a storage whose pixels cannot be had is
    /// 0 x 0 (HasPixels() answers false).
    MemoryStorage(int width, int height);
    ~MemoryStorage() override;

    WORD Width() override;
    WORD Height() override;
    /// Rows or columns outside the bitmap are not touched; answers 0 then.
    int ReadPixelRow(int x, int y, int count, BMM_Color_64* pixels) override;
    int WritePixelRow(int x, int y, int count, const BMM_Color_64* pixels) override;
    RenderInfo* GetRenderInfo() override;

    void SetRenderInfo(RenderInfo* info) { renderInfo_ = info; }
    /// False when the pixels asked for could not be had.
    bool HasPixels() const { return !pixels_.empty(); }
    /// Row-major pixels, Width() per row.
    BMM_Color_64* Pixels() { return pixels_.data(); }
    BMM_Color_64& At(int x, int y) { return pixels_[size_t(y) * width_ + x]; }

private:
    int width_;
    int height_;
    std::vector<BMM_Color_64> pixels_;
    RenderInfo* renderInfo_;
};

/// A scene node whose position is keyed in time: linear between keys, held before
/// the first and after the last. Its world transform is a pure translation.
class HOSTAPI SceneNode : public INode {
public:
    explicit SceneNode(const char* name);
    virtual ~SceneNode();

    const char* NodeName() override;
    Matrix3 NodeWorldTransform(TimeValue t, Interval* valid) override;

    /// Adds a key; keys may come in any order. A node without keys sits at the
    /// origin. False, the node unchanged, when there is no memory for the key.
    bool AddKey(TimeValue t, const Point3& position);
    Point3 PositionAt(TimeValue t) const;

    bool hidden = false;
    bool frozen = false;

private:
    std::string name_;
    std::vector<camera_model::Key> keys_;  ///< ascending by time
};

/// The host interface over a list of named nodes. Names are compared exactly;
/// the first node of a name wins.
class HOSTAPI Scene : public Interface {
public:
    Scene();
    virtual ~Scene();

    INode* FindNodeByName(const char* name) override;
    /// The stand-in's select-by-name dialog over the scene's nodes (see
    /// kSelectByNameDialogId); nonzero when the user confirmed.
    int SelectByNameDialog(SelectByNameCallback* callback) override;

    /// A new node owned by the scene; null when there is no memory for it.
    SceneNode* AddNode(const char* name);
    int NodeCount() const { return int(nodes_.size()); }
    SceneNode* NodeAt(int i) { return nodes_[i]; }

    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

private:
    std::vector<SceneNode*> nodes_;
};

/// Custom-control interfaces handed out by the Get... functions of
/// host/custctrl.h and not yet given back, all kinds together.
HOSTAPI int CustomControlInterfacesHeld();
/// Nonzero while the host's keyboard shortcuts are on: the state that the last
/// DisableAccelerators or EnableAccelerators left; on at load.
HOSTAPI BOOL AcceleratorsEnabled();

/// The stand-in's select-by-name dialog (Scene::SelectByNameDialog): a modal
/// dialog of VMHOST.DLL over the active window, titled with the callback's
/// DialogTitle, listing the scene's nodes by name in scene order in list box
/// kSelectByNameList (single choice when the callback's SingleSelect answers
/// nonzero, else extended choice), with IDOK showing the callback's ButtonText
/// and IDCANCEL. Hidden and frozen nodes are listed only when the callback's
/// ShowHiddenAndFrozen answers nonzero.
constexpr int kSelectByNameDialogId = VM_SELECT_BY_NAME_DIALOG;
constexpr int kSelectByNameList = VM_SELECT_BY_NAME_LIST;

/// The interface that ImageFilter::Max() answers. Not owned; null restores the
/// host's own empty scene, so Max() never answers null.
HOSTAPI void SetHostInterface(Interface* ip);
HOSTAPI Interface* HostInterface();

/// The world transform of a camera at `position` looking at `target`, Z-up
/// world: its rows are camera x, y, z axes in world space and its position.
/// Looking straight up or down picks world y as the up direction.
HOSTAPI Matrix3 LookAtTransform(const Point3& position, const Point3& target);
/// The inverse of an affine transform; the identity when tm is singular.
HOSTAPI Matrix3 InverseTransform(const Matrix3& tm);
/// Render information for a frame of width x height pixels at time t, seen
/// from a camera at `position` looking at `target` with a horizontal field of
/// view of `fovDegrees`.
HOSTAPI RenderInfo MakeRenderInfo(TimeValue t, const Point3& position, const Point3& target, float fovDegrees,
                                  int width, int height);
