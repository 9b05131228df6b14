// The host's bitmaps and per-frame render information.
#pragma once

#include "host/geom.h"
#include "host/scene.h"

/// What the renderer knows of one frame: its time and its camera.
///
/// Camera space has x to the right, y up, and the camera looking down -z.
/// `worldToCam` takes world points into camera space (p * worldToCam).
class HOSTAPI RenderInfo {
public:
    TimeValue renderTime;  ///< the frame's render time, ticks
    Matrix3 worldToCam;    ///< world to camera space
    int devWidth;          ///< frame width, pixels
    int devHeight;         ///< frame height, pixels
    float fieldOfView;     ///< horizontal field of view, radians

    /// The pixel position of camera-space point p: with f = (W/2)/tan(fov/2),
    /// (W/2 + f*p.x/(-p.z), H/2 - f*p.y/(-p.z)). Points on the camera plane
    /// (p.z == 0) give infinities or NaNs; nothing is clamped.
    Point2 MapCamToScreen(const Point3& p) const;
};

/// The pixels of a bitmap, rows numbered from the top of the frame.
class HOSTAPI BitmapStorage {
public:
    BitmapStorage();
    virtual ~BitmapStorage();
    /// Width and height in pixels.
    virtual WORD Width() = 0;
    virtual WORD Height() = 0;
    /// Copies `count` pixels of row y from column x into `pixels`; nonzero when done.
    virtual int ReadPixelRow(int x, int y, int count, BMM_Color_64* pixels) = 0;
    /// Stores `count` pixels into row y from column x; nonzero when done.
    virtual int WritePixelRow(int x, int y, int count, const BMM_Color_64* pixels) = 0;
    /// The frame's render information, or null when the frame has none.
    virtual RenderInfo* GetRenderInfo();

    BitmapStorage(const BitmapStorage&) = delete;
    BitmapStorage& operator=(const BitmapStorage&) = delete;
};

/// A host bitmap: a handle on its storage, which it does not own.
class HOSTAPI Bitmap {
public:
    explicit Bitmap(BitmapStorage* storage);
    virtual ~Bitmap();

    /// The bitmap's storage, or null when it has none.
    BitmapStorage* Storage() const { return storage_; }
    /// Width and height in pixels, 0 without storage.
    WORD Width() const;
    WORD Height() const;
    /// Stores `count` pixels into row y from column x; nonzero when done, 0
    /// without storage.
    int PutPixels(int x, int y, int count, const BMM_Color_64* pixels);

    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

private:
    BitmapStorage* storage_;
};
