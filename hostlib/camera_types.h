// The host's geometry types and the camera model's, which share their layout.
#pragma once

#include <cstring>

#include "host/scene.h"
#include "hostlib/camera_model.h"

static_assert(sizeof(Point3) == sizeof(camera_model::Vec3), "one layout");
static_assert(sizeof(Matrix3) == sizeof(camera_model::Transform), "one layout");

inline camera_model::Vec3 ToVec(const Point3& p) { return camera_model::Vec3{p.x, p.y, p.z}; }
inline Point3 FromVec(const camera_model::Vec3& v) { return Point3{v.x, v.y, v.z}; }

inline camera_model::Transform ToTransform(const Matrix3& tm)
{
    camera_model::Transform t;
    std::memcpy(t.m, tm.m, sizeof t.m);
    return t;
}

inline Matrix3 FromTransform(const camera_model::Transform& t)
{
    Matrix3 tm;
    std::memcpy(tm.m, t.m, sizeof tm.m);
    return tm;
}

static_assert(camera_model::kTicksPerSecond == kTicksPerSecond, "one tick rate");
