#include "batch/common/scene_description.h"

#include <climits>
#include <cmath>
#include <limits>
#include <map>

#include "batch/common/batch_error.h"
#include "batch/common/json_reading.h"
#include "batch/common/message_text.h"

namespace {

/// A coordinate as the host holds it, in single precision: a number beyond its
/// range is refused, never made infinite.
float ReadCoordinate(const JsonPlace& place)
{
    const double v = place.Number();
    if (std::fabs(v) > double(std::numeric_limits<float>::max()))
        place.Fail(place.Value().dump() + " is beyond the coordinates a scene can hold (at most 3.4e38 either way)");
    return float(v);
}

camera_model::Vec3 ReadPoint(const JsonPlace& place)
{
    const nlohmann::json& a = place.Array();
    if (a.size() != 3)
        place.Fail("expected [x, y, z], found " + std::to_string(a.size()) + " numbers");
    return camera_model::Vec3{ReadCoordinate(place.Item(0)), ReadCoordinate(place.Item(1)),
                              ReadCoordinate(place.Item(2))};
}

bool FitsTicks(double frame, double fps)
{
    const double ticks = std::round(frame * camera_model::kTicksPerSecond / fps);
    return ticks >= double(INT_MIN) && ticks <= double(INT_MAX);
}

int KeyTime(const JsonPlace& frame, double fps)
{
    const double f = frame.Number();
    if (!FitsTicks(f, fps))
        frame.Fail("frame " + frame.Value().dump() + " is out of range at this frame rate");
    return FrameTime(f, fps);
}

}  // namespace

int FrameTime(double frame, double fps) { return int(std::llround(frame * camera_model::kTicksPerSecond / fps)); }

void CheckFrameTimes(double fps, int first, int last, const std::string& name)
{
    for (const int frame : {first, last}) {
        if (!FitsTicks(frame, fps))
            throw BatchError("--frames: frame " + std::to_string(frame) + " is at " +
                             std::to_string(int64_t(std::round(double(frame) * camera_model::kTicksPerSecond / fps))) +
                             " ticks at " + name + "'s frame rate, " + "beyond the host's time range (at most " +
                             std::to_string(INT_MAX) + " ticks)");
    }
}

SceneDescription ParseSceneDescription(const std::string& text, const std::string& name)
{
    if (text.size() > kMaxSceneBytes)
        throw BatchError(name + ": too large: a scene file is at most " + std::to_string(kMaxSceneBytes >> 20) +
                         " MiB");
    const nlohmann::json doc = ParseJsonText(text, name);
    const JsonPlace top(name, doc);
    top.ExpectObject({"fps", "camera", "nodes"});

    SceneDescription result;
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
    if (result.camera.position.x == result.camera.target.x && result.camera.position.y == result.camera.target.y &&
        result.camera.position.z == result.camera.target.z)
        camera.Field("target").Fail("the camera's target is its own position");
    const JsonPlace fov = camera.Field("fov");
    const double given = fov.Number();
    const bool inRange = given > 0.0 && given < 180.0;
    // Held in single precision, where 179.99999999 is 180 and 1e-50 is 0.
    const float held = inRange ? float(given) : 0.0f;
    if (!(held > 0.0f && held < 180.0f))
        fov.Fail("expected a horizontal field of view in degrees, above 0 and below 180, found " + fov.Value().dump() +
                 (!inRange       ? ""
                  : held == 0.0f ? " (0 in single precision)"
                                 : " (180 in single precision)"));
    result.camera.fovDegrees = held;

    if (!top.Has("nodes"))
        return result;
    const JsonPlace nodes = top.Field("nodes");
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < nodes.Array().size(); ++i) {
        const JsonPlace node = nodes.Item(i);
        node.ExpectObject({"name", "position", "keys", "hidden", "frozen"});
        const JsonPlace nameField = node.Field("name");
        SceneNodeDescription d;
        d.name = nameField.String();
        if (d.name.empty())
            nameField.Fail("a node needs a name");
        if (seen.count(d.name))
            nameField.Fail(Quoted(d.name) + " is already the name of nodes[" + std::to_string(seen[d.name]) + "]");
        seen[d.name] = i;

        const bool hasPosition = node.Has("position");
        const bool hasKeys = node.Has("keys");
        if (hasPosition == hasKeys)
            node.Fail(hasKeys ? "give either position or keys, not both" : "missing field \"position\" or \"keys\"");
        if (hasPosition) {
            d.keys.push_back(camera_model::Key{0, ReadPoint(node.Field("position"))});
        } else {
            const JsonPlace keys = node.Field("keys");
            if (keys.Array().empty())
                keys.Fail("expected at least one key");
            std::map<int, size_t> times;
            for (size_t k = 0; k < keys.Array().size(); ++k) {
                const JsonPlace key = keys.Item(k);
                key.ExpectObject({"frame", "position"});
                const JsonPlace frame = key.Field("frame");
                const int t = KeyTime(frame, result.fps);
                if (times.count(t))
                    frame.Fail("keys[" + std::to_string(times[t]) + "] is at the same frame");
                times[t] = k;
                camera_model::InsertKey(d.keys, camera_model::Key{t, ReadPoint(key.Field("position"))});
            }
        }
        if (node.Has("hidden"))
            d.hidden = node.Field("hidden").Boolean();
        if (node.Has("frozen"))
            d.frozen = node.Field("frozen").Boolean();
        result.nodes.push_back(std::move(d));
    }
    return result;
}
