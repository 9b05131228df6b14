/*
 * Turns a parsed scene description into host objects that filters can query. LoadScene reads the
 * file and passes its text to ParseScene, which builds nodes with their keys; RenderInfoOf later
 * derives a frame's view from the stored rate and camera.
 */
#include "batch/frameserver/scene_file.h"

#include <new>
#include <vector>

#include "batch/common/batch_error.h"
#include "batch/frameserver/files.h"
#include "batch/frameserver/text.h"
#include "hostlib/camera_types.h"

// Only the time depends on the frame number; the camera's position, target and field of view are
// the same for all frames.
RenderInfo SceneFile::RenderInfoOf(int frame, int width, int height) const
{
    return MakeRenderInfo(FrameTime(frame, fps), FromVec(camera.position), FromVec(camera.target), camera.fovDegrees,
                          width, height);
}

SceneFile ParseScene(const std::string& text, const std::string& name, uint32_t codePage)
{
    const SceneDescription d = ParseSceneDescription(text, name);
    SceneFile result;
    result.fps = d.fps;
    result.camera = d.camera;
    result.scene = std::make_unique<Scene>();
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        const SceneNodeDescription& node = d.nodes[i];
        std::string hostName;
        // The index in the message counts from 0, as in the file's list.
        if (!CodePageFromUtf8(node.name, codePage, hostName))
            throw BatchError(name + ": nodes[" + std::to_string(i) +
                             "].name: the name has characters outside code page " + std::to_string(codePage));
        SceneNode* sceneNode = result.scene->AddNode(hostName.c_str());
        // A null node or a refused key is treated as lack of memory, so a scene is not returned
        // with parts missing.
        if (!sceneNode)
            throw std::bad_alloc();
        for (const camera_model::Key& k : node.keys)
            if (!sceneNode->AddKey(k.time, FromVec(k.position)))
                throw std::bad_alloc();
        sceneNode->hidden = node.hidden;
        sceneNode->frozen = node.frozen;
    }
    return result;
}

SceneFile LoadScene(const std::string& path, uint32_t codePage)
{
    std::vector<uint8_t> data;
    std::string problem;
    // One byte past the limit is enough to refuse a larger file.
    if (!ReadFileHead(path, kMaxSceneBytes + 1, data, problem))
        throw BatchError(path + ": " + problem);
    return ParseScene(std::string(data.begin(), data.end()), path, codePage);
}
