// Fuzz target: scene files as both batch programs read them
// (ParseSceneDescription). The input is a scene file's text. It is refused
// with one BatchError line (status 2) that starts with the file's name and
// goes on to say what is wrong, or it gives a description within the scene's
// contract: a frame rate above 0 and at most 10000; a camera of finite
// coordinates that does not sit on its target, its field of view above 0 and
// below 180 degrees as it is stored; every node of the file, in file order,
// named (not empty, unique), with each of its keys (a fixed node one key at
// 0) at finite positions, in ascending time, each time the key's frame at the
// scene's rate rounded to the nearest tick.
#include <cmath>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "batch/common/batch_error.h"
#include "batch/common/message_text.h"
#include "batch/common/scene_description.h"
#include "fuzz/fuzz_target.h"
#include "hostlib/camera_model.h"

namespace {

const char kName[] = "shot.json";

bool Finite(const camera_model::Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

void CheckRefusal(const BatchError& e)
{
    const std::string prefix = std::string(kName) + ": ";
    FUZZ_CHECK(e.status() == kExitUsage);
    FUZZ_CHECK(e.Lines().size() == 1);
    const std::string line = e.what();
    FUZZ_CHECK(line.compare(0, prefix.size(), prefix) == 0);
    CheckClearReason(line.substr(prefix.size()));
    // As the console prints it: one line, whatever names the document holds.
    FUZZ_CHECK(EscapeControls(line).find('\n') == std::string::npos);
}

void CheckDescription(const SceneDescription& d, const nlohmann::json& doc)
{
    FUZZ_CHECK(std::isfinite(d.fps) && d.fps > 0.0 && d.fps <= 10000.0);
    FUZZ_CHECK(Finite(d.camera.position) && Finite(d.camera.target));
    FUZZ_CHECK(!(d.camera.position.x == d.camera.target.x && d.camera.position.y == d.camera.target.y &&
                 d.camera.position.z == d.camera.target.z));
    FUZZ_CHECK(d.camera.fovDegrees > 0.0f && d.camera.fovDegrees < 180.0f);

    // The file as the JSON library reads it: every node kept, in its order.
    const size_t count = doc.contains("nodes") ? doc["nodes"].size() : 0;
    FUZZ_CHECK(d.nodes.size() == count);
    std::set<std::string> names;
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        const SceneNodeDescription& node = d.nodes[i];
        const nlohmann::json& given = doc["nodes"][i];
        FUZZ_CHECK(!node.name.empty() && node.name == given["name"].get<std::string>());
        FUZZ_CHECK(names.insert(node.name).second);
        FUZZ_CHECK(!node.keys.empty());
        if (given.contains("position")) {
            FUZZ_CHECK(node.keys.size() == 1 && node.keys[0].time == 0);
        } else {
            FUZZ_CHECK(node.keys.size() == given["keys"].size());
            for (const nlohmann::json& key : given["keys"]) {
                const double ticks = std::round(key["frame"].get<double>() * camera_model::kTicksPerSecond / d.fps);
                bool found = false;
                for (const camera_model::Key& k : node.keys)
                    found = found || double(k.time) == ticks;
                FUZZ_CHECK(found);
            }
        }
        for (size_t k = 0; k < node.keys.size(); ++k) {
            FUZZ_CHECK(Finite(node.keys[k].position));
            FUZZ_CHECK(k == 0 || node.keys[k - 1].time < node.keys[k].time);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    SceneDescription d;
    try {
        d = ParseSceneDescription(text, kName);
    } catch (const BatchError& e) {
        CheckRefusal(e);
        return 0;
    }
    // Taken: then it is JSON, and the library reads it alone.
    CheckDescription(d, nlohmann::json::parse(text));
    return 0;
}
