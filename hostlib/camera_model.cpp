#include "hostlib/camera_model.h"

#include <algorithm>
#include <cmath>

namespace camera_model {

namespace {

Vec3 Sub(const Vec3& a, const Vec3& b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }

Vec3 Cross(const Vec3& a, const Vec3& b)
{
    return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Vec3 Normalize(const Vec3& a)
{
    const float len = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    return len > 0.0f ? Vec3{a.x / len, a.y / len, a.z / len} : a;
}

void SetRow(Transform& tm, int i, const Vec3& p)
{
    tm.m[i][0] = p.x;
    tm.m[i][1] = p.y;
    tm.m[i][2] = p.z;
}

Transform Identity()
{
    Transform r{};
    r.m[0][0] = r.m[1][1] = r.m[2][2] = 1.0f;
    return r;
}

bool Earlier(int t, const Key& k) { return t < k.time; }

}  // namespace

Vec3 Apply(const Vec3& p, const Transform& tm)
{
    return Vec3{p.x * tm.m[0][0] + p.y * tm.m[1][0] + p.z * tm.m[2][0] + tm.m[3][0],
                p.x * tm.m[0][1] + p.y * tm.m[1][1] + p.z * tm.m[2][1] + tm.m[3][1],
                p.x * tm.m[0][2] + p.y * tm.m[1][2] + p.z * tm.m[2][2] + tm.m[3][2]};
}

Transform LookAt(const Vec3& position, const Vec3& target)
{
    // The camera looks down its own -z, so its z axis points from the target
    // back to the camera.
    const Vec3 zAxis = Normalize(Sub(position, target));
    Vec3 up{0.0f, 0.0f, 1.0f};
    if (std::fabs(zAxis.x) < 1e-6f && std::fabs(zAxis.y) < 1e-6f)
        up = Vec3{0.0f, 1.0f, 0.0f};
    const Vec3 xAxis = Normalize(Cross(up, zAxis));
    const Vec3 yAxis = Cross(zAxis, xAxis);
    Transform tm{};
    SetRow(tm, 0, xAxis);
    SetRow(tm, 1, yAxis);
    SetRow(tm, 2, zAxis);
    SetRow(tm, 3, position);
    return tm;
}

Transform Inverse(const Transform& tm)
{
    const auto& m = tm.m;
    const double det = double(m[0][0]) * (double(m[1][1]) * m[2][2] - double(m[1][2]) * m[2][1]) -
                       double(m[0][1]) * (double(m[1][0]) * m[2][2] - double(m[1][2]) * m[2][0]) +
                       double(m[0][2]) * (double(m[1][0]) * m[2][1] - double(m[1][1]) * m[2][0]);
    if (det == 0.0 || !std::isfinite(det))
        return Identity();
    Transform r{};
    r.m[0][0] = float((double(m[1][1]) * m[2][2] - double(m[1][2]) * m[2][1]) / det);
    r.m[0][1] = float((double(m[0][2]) * m[2][1] - double(m[0][1]) * m[2][2]) / det);
    r.m[0][2] = float((double(m[0][1]) * m[1][2] - double(m[0][2]) * m[1][1]) / det);
    r.m[1][0] = float((double(m[1][2]) * m[2][0] - double(m[1][0]) * m[2][2]) / det);
    r.m[1][1] = float((double(m[0][0]) * m[2][2] - double(m[0][2]) * m[2][0]) / det);
    r.m[1][2] = float((double(m[0][2]) * m[1][0] - double(m[0][0]) * m[1][2]) / det);
    r.m[2][0] = float((double(m[1][0]) * m[2][1] - double(m[1][1]) * m[2][0]) / det);
    r.m[2][1] = float((double(m[0][1]) * m[2][0] - double(m[0][0]) * m[2][1]) / det);
    r.m[2][2] = float((double(m[0][0]) * m[1][1] - double(m[0][1]) * m[1][0]) / det);
    // Translation: -t * R^-1.
    Transform linear = r;
    SetRow(linear, 3, Vec3{0.0f, 0.0f, 0.0f});
    const Vec3 it = Apply(Vec3{m[3][0], m[3][1], m[3][2]}, linear);
    SetRow(r, 3, Vec3{-it.x, -it.y, -it.z});
    return r;
}

void MapToScreen(const Vec3& p, int width, int height, float fovRadians, float& x, float& y)
{
    const double w = width;
    const double h = height;
    const double f = (w / 2.0) / std::tan(double(fovRadians) / 2.0);
    const double depth = -double(p.z);
    x = float(w / 2.0 + f * p.x / depth);
    y = float(h / 2.0 - f * p.y / depth);
}

float FovRadians(float degrees) { return float(double(degrees) * 3.14159265358979323846 / 180.0); }

Vec3 PositionAt(const std::vector<Key>& keys, int t)
{
    if (keys.empty())
        return Vec3{0.0f, 0.0f, 0.0f};
    if (t <= keys.front().time)
        return keys.front().position;
    if (t >= keys.back().time)
        return keys.back().position;
    auto next = std::upper_bound(keys.begin(), keys.end(), t, Earlier);
    const Key& b = *next;
    const Key& a = *(next - 1);
    const double u = double(t - a.time) / double(b.time - a.time);
    auto mix = [u](float p, float q) { return float(p + (double(q) - p) * u); };
    return Vec3{mix(a.position.x, b.position.x), mix(a.position.y, b.position.y), mix(a.position.z, b.position.z)};
}

void InsertKey(std::vector<Key>& keys, const Key& key)
{
    keys.insert(std::upper_bound(keys.begin(), keys.end(), key.time, Earlier), key);
}

}  // namespace camera_model
