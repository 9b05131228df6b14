// Geometry and colour types of the host.
#pragma once

#include "host/hostapi.h"

/// A position in frame pixels (from the host's projection), or any 2D point.
struct Point2 {
    float x;
    float y;
};

/// A 3D point or vector, three 32-bit floats.
struct Point3 {
    float x;
    float y;
    float z;
};

/// The host's 4 x 3 affine transform: rows 0-2 are the linear part, row 3
/// the translation. Points are row vectors: p' = p * M, translation included.
class Matrix3 {
public:
    float m[4][3];

    /// Row i (0..3) as a point; row 3 is the translation.
    Point3 GetRow(int i) const { return Point3{m[i][0], m[i][1], m[i][2]}; }
    void SetRow(int i, const Point3& p)
    {
        m[i][0] = p.x;
        m[i][1] = p.y;
        m[i][2] = p.z;
    }
    Point3 GetTrans() const { return GetRow(3); }
    void SetTrans(const Point3& p) { SetRow(3, p); }

    /// The identity transform.
    static Matrix3 Identity()
    {
        Matrix3 r{};
        r.m[0][0] = r.m[1][1] = r.m[2][2] = 1.0f;
        return r;
    }
};

/// Transforms point p by tm as a row vector, translation included.
HOSTAPI Point3 operator*(const Point3& p, const Matrix3& tm);

/// The host's colour: three 32-bit floats, nominally 0 to 1 per channel.
class Color {
public:
    float r;
    float g;
    float b;

    Color() : r(0.0f), g(0.0f), b(0.0f) {}
    Color(float red, float green, float blue) : r(red), g(green), b(blue) {}
    /// From packed RGB (red in bits 0-7, green 8-15, blue 16-23): each byte / 255.
    HOSTAPI explicit Color(DWORD packedRgb);
};

/// The host's 64-bit pixel: four unsigned 16-bit channels, 65535 is full.
struct BMM_Color_64 {
    WORD r;
    WORD g;
    WORD b;
    WORD a;
};
