// Geometry, colour and the stand-in's camera model, over the host's types;
// the model itself is camera_model.h's.
#include <cstring>

#include "host/bitmap.h"
#include "host/geom.h"
#include "hostlib/camera_types.h"
#include "hostlib/hostlib.h"

Point3 operator*(const Point3& p, const Matrix3& tm) { return FromVec(camera_model::Apply(ToVec(p), ToTransform(tm))); }

Color::Color(DWORD packedRgb)
    : r(float(packedRgb & 0xFF) / 255.0f), g(float((packedRgb >> 8) & 0xFF) / 255.0f),
      b(float((packedRgb >> 16) & 0xFF) / 255.0f)
{
}

Point2 RenderInfo::MapCamToScreen(const Point3& p) const
{
    Point2 s;
    camera_model::MapToScreen(ToVec(p), devWidth, devHeight, fieldOfView, s.x, s.y);
    return s;
}

Matrix3 LookAtTransform(const Point3& position, const Point3& target)
{
    return FromTransform(camera_model::LookAt(ToVec(position), ToVec(target)));
}

Matrix3 InverseTransform(const Matrix3& tm) { return FromTransform(camera_model::Inverse(ToTransform(tm))); }

RenderInfo MakeRenderInfo(TimeValue t, const Point3& position, const Point3& target, float fovDegrees, int width,
                          int height)
{
    RenderInfo ri{};
    ri.renderTime = t;
    ri.worldToCam = InverseTransform(LookAtTransform(position, target));
    ri.devWidth = width;
    ri.devHeight = height;
    ri.fieldOfView = camera_model::FovRadians(fovDegrees);
    return ri;
}
