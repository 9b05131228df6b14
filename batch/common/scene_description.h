// Scene files as both batch programs read them: the frame rate, the camera and
// the nodes that labels follow, parsed into plain values (standard C++ only).
// The frame server turns a description into the host's scene
// (batch/frameserver/scene_file.h); vmrender's demo draws its plates from one.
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
// stand-in host's (hostlib/camera_model.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "hostlib/camera_model.h"

constexpr double kDefaultFps = 30.0;

/// The largest scene file either program takes, bytes: one larger is refused,
/// never cut. The frame server is sent it whole, in one message of at most
/// frame_protocol::kMaxPayload.
constexpr size_t kMaxSceneBytes = 32u << 20;

/// The render time of frame `frame` at `fps` frames a second: frame * 4800 / fps
/// ticks, rounded to the nearest tick. The caller has checked that it fits
/// (CheckFrameTimes, or a key's own check).
int FrameTime(double frame, double fps);

struct SceneCamera {
    camera_model::Vec3 position{0.0f, 0.0f, 0.0f};
    camera_model::Vec3 target{0.0f, 0.0f, -1.0f};
    float fovDegrees = 45.0f;  ///< horizontal field of view, degrees, 0 < fov < 180
};

struct SceneNodeDescription {
    std::string name;                     ///< UTF-8, unique in the scene, not empty
    std::vector<camera_model::Key> keys;  ///< ascending by time; a fixed node has one key at 0
    bool hidden = false;
    bool frozen = false;
};

struct SceneDescription {
    double fps = kDefaultFps;  ///< frames a second, > 0
    SceneCamera camera;
    std::vector<SceneNodeDescription> nodes;  ///< in file order: node i is nodes[i] of the file
};

/// Parses a scene from JSON text; `name` is the file name used in messages.
/// Throws BatchError "name: place: problem" (e.g. "scene.json:
/// nodes[1].keys[0].frame: expected a number, found a string"), and for text
/// of more than kMaxSceneBytes "name: too large: a scene file is at most 32 MiB".
SceneDescription ParseSceneDescription(const std::string& text, const std::string& name);

/// Throws BatchError (status 2) when a frame of first..last (ascending) has a
/// render time beyond the host's 32-bit tick range at the scene's frame rate;
/// `name` names the scene.
void CheckFrameTimes(double fps, int first, int last, const std::string& name);
