// Scene files: the frame rate, the camera and the nodes that labels follow.
//
//   {
//     "fps": 24,
//     "camera": {"position": [0, -10, 2], "target": [0, 0, 0], "fov": 45},
//     "nodes": [
//       {"name": "ball", "keys": [{"frame": 0, "position": [-3, 0, 0]},
//                                 {"frame": 47, "position": [3, 0, 0]}]},
//       {"name": "post", "position": [0, 4, 0], "hidden": true}
//     ]
//   }
//
// World units are the user's; the world is Z-up and the camera model is the
// stand-in host's (hostlib/hostlib.h).
#pragma once

#include <memory>
#include <string>

#include "hostlib/hostlib.h"

constexpr double kDefaultFps = 30.0;

/// The render time of frame `frame` at `fps` frames a second: frame * 4800 / fps
/// ticks, rounded to the nearest tick.
TimeValue FrameTime(double frame, double fps);

struct SceneCamera {
    Point3 position{0.0f, 0.0f, 0.0f};
    Point3 target{0.0f, 0.0f, -1.0f};
    float fovDegrees = 45.0f;  ///< horizontal field of view, degrees, 0 < fov < 180
};

/// A scene as a batch run uses it.
struct SceneFile {
    double fps = kDefaultFps;  ///< frames a second, > 0
    SceneCamera camera;
    std::unique_ptr<Scene> scene;  ///< the nodes; never null after parsing

    /// The render information of frame `frame` of width x height pixels.
    RenderInfo RenderInfoOf(int frame, int width, int height) const;
};

/// Throws BatchError (status 2) when a frame of first..last (ascending) has a
/// render time beyond the host's 32-bit tick range at the scene's frame rate;
/// `name` names the scene.
void CheckFrameTimes(const SceneFile& scene, int first, int last, const std::string& name);
/// Parses a scene from JSON text; `name` is the file name used in messages.
/// Throws BatchError "name: place: problem" (e.g. "scene.json:
/// nodes[1].keys[0].frame: expected a number, found a string").
SceneFile ParseScene(const std::string& text, const std::string& name);
/// Reads and parses a scene file; throws BatchError naming the path.
SceneFile LoadScene(const std::string& path);
