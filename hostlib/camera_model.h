// The stand-in host's camera model and keyed positions, in standard C++ only:
// VMHOST.DLL answers the host interface with it (geometry.cpp, scene.cpp), and
// the native tools that draw or plan what the plug-in will see compile the same
// definition.
//
//   - The world is Z-up. Camera space has x to the right, y up, and the camera
//     looks down its -z.
//   - A camera at `position` looking at `target` has the world transform whose
//     rows are its x, y, z axes in world space and its position, z pointing
//     from the target back to the camera, x = normalize(world up x z), y = z x x;
//     looking straight up or down takes world y as up. World-to-camera is its
//     inverse.
//   - With W x H the frame size and f = (W/2) / tan(fov/2) for the horizontal
//     field of view fov, camera point p lands on the pixel
//     (W/2 + f*p.x/(-p.z), H/2 - f*p.y/(-p.z)); nothing is clamped, and a
//     point on the camera plane (p.z == 0) gives infinities or NaNs.
//   - Time is in ticks, kTicksPerSecond a second.
#pragma once

#include <vector>

namespace camera_model {

constexpr int kTicksPerSecond = 4800;

/// A 3D point or vector: three 32-bit floats, laid out as the host's Point3.
struct Vec3 {
    float x;
    float y;
    float z;
};

/// A 4 x 3 affine transform laid out as the host's Matrix3: rows 0-2 the
/// linear part, row 3 the translation; points are row vectors, p' = p * M.
struct Transform {
    float m[4][3];
};

/// p * tm, translation included.
Vec3 Apply(const Vec3& p, const Transform& tm);
/// The world transform of a camera at `position` looking at `target`.
Transform LookAt(const Vec3& position, const Vec3& target);
/// The inverse of an affine transform; the identity when tm is singular.
Transform Inverse(const Transform& tm);
/// The pixel position of camera-space point `p` on a frame of `width` x
/// `height` pixels seen with a horizontal field of view of `fovRadians`.
void MapToScreen(const Vec3& p, int width, int height, float fovRadians, float& x, float& y);
/// Degrees to the radians the render information carries.
float FovRadians(float degrees);

/// A keyed position: at `time` ticks the node is at `position`.
struct Key {
    int time;
    Vec3 position;
};
/// Where a node with `keys` (ascending by time, as InsertKey keeps them) is
/// at time t: linear between keys, held before the first and after the last;
/// the origin without keys.
Vec3 PositionAt(const std::vector<Key>& keys, int t);
/// Adds a key in time order, after any key of the same time. Throws what
/// vector insertion throws.
void InsertKey(std::vector<Key>& keys, const Key& key);

}  // namespace camera_model
