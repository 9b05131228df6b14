#include <algorithm>
#include <cstring>

#include "hostlib/select_by_name_dialog.h"
#include "hostlib/hostlib.h"

SceneNode::SceneNode(const char* name) : name_(name ? name : "") {}
SceneNode::~SceneNode() = default;

const char* SceneNode::NodeName() { return name_.c_str(); }

bool SceneNode::AddKey(TimeValue t, const Point3& position)
{
    try {
        auto at = std::upper_bound(keys_.begin(), keys_.end(), t,
                                   [](TimeValue v, const Key& k) { return v < k.time; });
        keys_.insert(at, Key{t, position});
        return true;
    } catch (...) {
        return false;
    }
}

Point3 SceneNode::PositionAt(TimeValue t) const
{
    if (keys_.empty())
        return Point3{0.0f, 0.0f, 0.0f};
    if (t <= keys_.front().time)
        return keys_.front().position;
    if (t >= keys_.back().time)
        return keys_.back().position;
    auto next = std::upper_bound(keys_.begin(), keys_.end(), t,
                                 [](TimeValue v, const Key& k) { return v < k.time; });
    const Key& b = *next;
    const Key& a = *(next - 1);
    const double u = double(t - a.time) / double(b.time - a.time);
    auto mix = [u](float p, float q) { return float(p + (double(q) - p) * u); };
    return Point3{mix(a.position.x, b.position.x), mix(a.position.y, b.position.y),
                  mix(a.position.z, b.position.z)};
}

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
