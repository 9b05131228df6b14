// Geometry, colour and the stand-in's camera model.
#include <cmath>

#include "host/bitmap.h"
#include "host/geom.h"
#include "hostlib/hostlib.h"

Point3 operator*(const Point3& p, const Matrix3& tm)
{
    return Point3{p.x * tm.m[0][0] + p.y * tm.m[1][0] + p.z * tm.m[2][0] + tm.m[3][0],
                  p.x * tm.m[0][1] + p.y * tm.m[1][1] + p.z * tm.m[2][1] + tm.m[3][1],
                  p.x * tm.m[0][2] + p.y * tm.m[1][2] + p.z * tm.m[2][2] + tm.m[3][2]};
}

Color::Color(DWORD packedRgb)
    : r(float(packedRgb & 0xFF) / 255.0f),
      g(float((packedRgb >> 8) & 0xFF) / 255.0f),
      b(float((packedRgb >> 16) & 0xFF) / 255.0f)
{
}

Point2 RenderInfo::MapCamToScreen(const Point3& p) const
{
    const double w = devWidth;
    const double h = devHeight;
    const double f = (w / 2.0) / std::tan(double(fieldOfView) / 2.0);
    const double depth = -double(p.z);
    return Point2{float(w / 2.0 + f * p.x / depth), float(h / 2.0 - f * p.y / depth)};
}

namespace {

Point3 Sub(const Point3& a, const Point3& b) { return Point3{a.x - b.x, a.y - b.y, a.z - b.z}; }

Point3 Cross(const Point3& a, const Point3& b)
{
    return Point3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Point3 Normalize(const Point3& a)
{
    const float len = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    return len > 0.0f ? Point3{a.x / len, a.y / len, a.z / len} : a;
}

}  // namespace

Matrix3 LookAtTransform(const Point3& position, const Point3& target)
{
    // The camera looks down its own -z, so its z axis points from the target
    // back to the camera.
    const Point3 zAxis = Normalize(Sub(position, target));
    Point3 up{0.0f, 0.0f, 1.0f};
    if (std::fabs(zAxis.x) < 1e-6f && std::fabs(zAxis.y) < 1e-6f)
        up = Point3{0.0f, 1.0f, 0.0f};
    const Point3 xAxis = Normalize(Cross(up, zAxis));
    const Point3 yAxis = Cross(zAxis, xAxis);
    Matrix3 tm{};
    tm.SetRow(0, xAxis);
    tm.SetRow(1, yAxis);
    tm.SetRow(2, zAxis);
    tm.SetTrans(position);
    return tm;
}

Matrix3 InverseTransform(const Matrix3& tm)
{
    const auto& m = tm.m;
    const double det = double(m[0][0]) * (double(m[1][1]) * m[2][2] - double(m[1][2]) * m[2][1]) -
                       double(m[0][1]) * (double(m[1][0]) * m[2][2] - double(m[1][2]) * m[2][0]) +
                       double(m[0][2]) * (double(m[1][0]) * m[2][1] - double(m[1][1]) * m[2][0]);
    if (det == 0.0 || !std::isfinite(det))
        return Matrix3::Identity();
    Matrix3 r{};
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
    const Point3 t = tm.GetTrans();
    Matrix3 linear = r;
    linear.SetTrans(Point3{0.0f, 0.0f, 0.0f});
    const Point3 it = t * linear;
    r.SetTrans(Point3{-it.x, -it.y, -it.z});
    return r;
}

RenderInfo MakeRenderInfo(TimeValue t, const Point3& position, const Point3& target,
                          float fovDegrees, int width, int height)
{
    RenderInfo ri{};
    ri.renderTime = t;
    ri.worldToCam = InverseTransform(LookAtTransform(position, target));
    ri.devWidth = width;
    ri.devHeight = height;
    ri.fieldOfView = float(double(fovDegrees) * 3.14159265358979323846 / 180.0);
    return ri;
}
