#include "batch/frameserver/scene_file.h"

#include <climits>
#include <cmath>
#include <map>
#include <new>
#include <vector>

#include "batch/common/batch_error.h"
#include "batch/frameserver/files.h"
#include "batch/frameserver/json_reading.h"
#include "batch/frameserver/text.h"

namespace {

Point3 ReadPoint(const JsonPlace& place)
{
    const nlohmann::json& a = place.Array();
    if (a.size() != 3)
        place.Fail("expected [x, y, z], found " + std::to_string(a.size()) + " numbers");
    return Point3{float(place.Item(0).Number()), float(place.Item(1).Number()),
                  float(place.Item(2).Number())};
}

TimeValue KeyTime(const JsonPlace& frame, double fps)
{
    const double f = frame.Number();
    const double ticks = std::round(f * kTicksPerSecond / fps);
    if (!(ticks >= double(INT_MIN) && ticks <= double(INT_MAX)))
        frame.Fail("frame " + frame.Value().dump() + " is out of range at this frame rate");
    return FrameTime(f, fps);
}

}  // namespace

TimeValue FrameTime(double frame, double fps)
{
    return TimeValue(std::llround(frame * kTicksPerSecond / fps));
}

void CheckFrameTimes(const SceneFile& scene, int first, int last, const std::string& name)
{
    for (const int frame : {first, last}) {
        const double ticks = std::round(double(frame) * kTicksPerSecond / scene.fps);
        if (!(ticks >= double(INT_MIN) && ticks <= double(INT_MAX)))
            throw BatchError("--frames: frame " + std::to_string(frame) + " is at " +
                             std::to_string(int64_t(ticks)) + " ticks at " + name + "'s frame rate, " +
                             "beyond the host's time range (at most " + std::to_string(INT_MAX) + " ticks)");
    }
}

RenderInfo SceneFile::RenderInfoOf(int frame, int width, int height) const
{
    return MakeRenderInfo(FrameTime(frame, fps), camera.position, camera.target, camera.fovDegrees,
                          width, height);
}

SceneFile ParseScene(const std::string& text, const std::string& name)
{
    const nlohmann::json doc = ParseJsonText(text, name);
    const JsonPlace top(name, doc);
    top.ExpectObject({"fps", "camera", "nodes"});

    SceneFile result;
    if (top.Has("fps")) {
        const JsonPlace fps = top.Field("fps");
        result.fps = fps.Number();
        if (result.fps <= 0.0 || result.fps > 10000.0)
            fps.Fail("expected a frame rate above 0 and at most 10000, found " + fps.Value().dump());
    }

    const JsonPlace camera = top.Field("camera");
    camera.ExpectObject({"position", "target", "fov"});
    result.camera.position = ReadPoint(camera.Field("position"));
    result.camera.target = ReadPoint(camera.Field("target"));
    if (result.camera.position.x == result.camera.target.x &&
        result.camera.position.y == result.camera.target.y &&
        result.camera.position.z == result.camera.target.z)
        camera.Field("target").Fail("the camera's target is its own position");
    const JsonPlace fov = camera.Field("fov");
    const double fovDegrees = fov.Number();
    if (!(fovDegrees > 0.0 && fovDegrees < 180.0))
        fov.Fail("expected a horizontal field of view in degrees, above 0 and below 180, found " +
                 fov.Value().dump());
    result.camera.fovDegrees = float(fovDegrees);

    result.scene = std::make_unique<Scene>();
    if (!top.Has("nodes"))
        return result;
    const JsonPlace nodes = top.Field("nodes");
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < nodes.Array().size(); ++i) {
        const JsonPlace node = nodes.Item(i);
        node.ExpectObject({"name", "position", "keys", "hidden", "frozen"});
        const JsonPlace nameField = node.Field("name");
        const std::string nodeName = nameField.String();
        if (nodeName.empty())
            nameField.Fail("a node needs a name");
        std::string hostName;
        if (!HostTextFromUtf8(nodeName, hostName))
            nameField.Fail("the name has characters outside the host's code page");
        if (seen.count(hostName))
            nameField.Fail(Quoted(nodeName) + " is already the name of nodes[" +
                           std::to_string(seen[hostName]) + "]");
        seen[hostName] = i;

        const bool hasPosition = node.Has("position");
        const bool hasKeys = node.Has("keys");
        if (hasPosition == hasKeys)
            node.Fail(hasKeys ? "give either position or keys, not both"
                              : "missing field \"position\" or \"keys\"");

        SceneNode* sceneNode = result.scene->AddNode(hostName.c_str());
        if (!sceneNode)
            throw std::bad_alloc();
        if (hasPosition) {
            if (!sceneNode->AddKey(0, ReadPoint(node.Field("position"))))
                throw std::bad_alloc();
        } else {
            const JsonPlace keys = node.Field("keys");
            if (keys.Array().empty())
                keys.Fail("expected at least one key");
            std::map<TimeValue, size_t> times;
            for (size_t k = 0; k < keys.Array().size(); ++k) {
                const JsonPlace key = keys.Item(k);
                key.ExpectObject({"frame", "position"});
                const JsonPlace frame = key.Field("frame");
                const TimeValue t = KeyTime(frame, result.fps);
                if (times.count(t))
                    frame.Fail("keys[" + std::to_string(times[t]) + "] is at the same frame");
                times[t] = k;
                if (!sceneNode->AddKey(t, ReadPoint(key.Field("position"))))
                    throw std::bad_alloc();
            }
        }
        if (node.Has("hidden"))
            sceneNode->hidden = node.Field("hidden").Boolean();
        if (node.Has("frozen"))
            sceneNode->frozen = node.Field("frozen").Boolean();
    }
    return result;
}

SceneFile LoadScene(const std::string& path)
{
    std::vector<uint8_t> data;
    std::string problem;
    if (!ReadWholeFile(path, data, problem))
        throw BatchError(path + ": " + problem);
    return ParseScene(std::string(data.begin(), data.end()), path);
}
