// A scene file as the host's scene: the description (batch/common/
// scene_description.h) with its nodes made host nodes, named in the host's
// code page, for the filters' Max().
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "batch/common/scene_description.h"
#include "hostlib/hostlib.h"

struct SceneFile {
    double fps = kDefaultFps;  ///< frames a second, > 0
    SceneCamera camera;
    std::unique_ptr<Scene> scene;  ///< the nodes; never null

    /// The render information of frame `frame` of width x height pixels.
    RenderInfo RenderInfoOf(int frame, int width, int height) const;
};

/// Parses a scene from JSON text, its node names converted into `codePage`
/// (the host's); `name` is the file name used in messages. Throws BatchError
/// "name: place: problem" (ParseSceneDescription's, and "nodes[i].name: the
/// name has characters outside code page 932").
SceneFile ParseScene(const std::string& text, const std::string& name, uint32_t codePage);
/// Reads and parses a scene file; throws BatchError naming the path.
SceneFile LoadScene(const std::string& path, uint32_t codePage);
