// The per-frame render: anchoring, then the text lines through a canvas.
#include <cmath>
#include <cstring>

#include "canvas/text_canvas.h"
#include "filter/text_overlay_filter.h"

namespace {

/// s + 0.5 truncated toward zero, formed in double; false when the result is not
/// finite or does not fit in 32 bits.
bool RoundToPixel(float s, int32_t& out)
{
    const double v = std::trunc(double(s) + 0.5);
    if (!std::isfinite(v) || v < double(INT32_MIN) || v > double(INT32_MAX))
        return false;
    out = int32_t(v);
    return true;
}

}  // namespace

int TextOverlayFilter::ProjectAnchorNode(const char* name, int32_t& xOut, int32_t& yOut)
{
    if (!name || name[0] == '\0')
        return 0;
    Bitmap* source = SourceBitmap();
    BitmapStorage* storage = source ? source->Storage() : nullptr;
    if (!storage)
        return 0;
    RenderInfo* ri = storage->GetRenderInfo();
    if (!ri)
        return 0;
    INode* node = Max()->FindNodeByName(name);
    if (!node)
        return 0;
    const Matrix3 tm = node->NodeWorldTransform(ri->renderTime, nullptr);
    const Point3 cam = tm.GetTrans() * ri->worldToCam;
    const Point2 s = ri->MapCamToScreen(cam);
    int32_t x, y;
    if (!RoundToPixel(s.x, x) || !RoundToPixel(s.y, y))
        return 0;
    xOut = x;
    yOut = y;
    return 1;
}

int TextOverlayFilter::RenderFrame(HWND window)
{
    Bitmap* source = SourceBitmap();
    if (!source)
        return 0;
    TextCanvas canvas(window, source);
    // A frame too large for its working copy, or one whose rows cannot all be
    // read, is not processed at all, so the settings stay as they were, as for
    // a frame without a source.
    if (!canvas.HasPixels())
        return 0;

    if (settings.nodeName[0] != '\0') {
        int32_t x, y;
        if (ProjectAnchorNode(settings.nodeName, x, y)) {
            settings.x = x;
            settings.y = y;
        }
    }
    settings.font.lfHeight = settings.size;

    for (int i = 0; i < kLineCount; ++i) {
        const char* line = settings.lines[i];
        if (line[0] == '\0')
            continue;
        canvas.SetColor(settings.color);
        canvas.SetFont(settings.font);
        const PixelCoord top = PixelCoord(settings.y) + PixelCoord(i) * settings.size;
        canvas.DrawString(settings.x, top, CStr(line));
    }
    return canvas.Commit() ? 1 : 0;
}
