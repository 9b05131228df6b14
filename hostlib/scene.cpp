#include <algorithm>
#include <cstring>

#include "hostlib/camera_types.h"
#include "hostlib/select_by_name_dialog.h"
#include "hostlib/hostlib.h"

SceneNode::SceneNode(const char* name) : name_(name ? name : "") {}
SceneNode::~SceneNode() = default;

const char* SceneNode::NodeName() { return name_.c_str(); }

bool SceneNode::AddKey(TimeValue t, const Point3& position)
{
    try {
        camera_model::InsertKey(keys_, camera_model::Key{t, ToVec(position)});
        return true;
    } catch (...) {
        return false;
    }
}

Point3 SceneNode::PositionAt(TimeValue t) const { return FromVec(camera_model::PositionAt(keys_, t)); }

Matrix3 SceneNode::NodeWorldTransform(TimeValue t, Interval* valid)
{
    if (valid) {
        valid->start = t;
        valid->end = t;
    }
    Matrix3 tm = Matrix3::Identity();
    tm.SetTrans(PositionAt(t));
    return tm;
}

Scene::Scene() = default;

Scene::~Scene()
{
    for (SceneNode* node : nodes_)
        delete node;
}

INode* Scene::FindNodeByName(const char* name)
{
    if (!name)
        return nullptr;
    for (SceneNode* node : nodes_)
        if (std::strcmp(node->NodeName(), name) == 0)
            return node;
    return nullptr;
}

int Scene::SelectByNameDialog(SelectByNameCallback* callback)
{
    return callback ? RunSelectByNameDialog(*this, *callback) : 0;
}

SceneNode* Scene::AddNode(const char* name)
{
    SceneNode* node = nullptr;
    try {
        node = new SceneNode(name);
        nodes_.push_back(node);
        return node;
    } catch (...) {
        delete node;
        return nullptr;
    }
}

namespace {

Interface* g_hostInterface = nullptr;

}  // namespace

void SetHostInterface(Interface* ip) { g_hostInterface = ip; }

Interface* HostInterface()
{
    static Scene emptyScene;
    return g_hostInterface ? g_hostInterface : &emptyScene;
}
