/*
 * Builds a complete worked example in one directory: a scene with three moving balls, a plate
 * drawn for each frame, settings blocks for a caption and one label per ball, the stamped frames
 * and a contact sheet. RunDemo runs the steps in order, because each reads files that an earlier
 * one wrote: the scene is loaded back before drawing, the render takes plates, scene and settings
 * from disk, and the sheet reads the finished frames. The table kBalls ties it together, since the
 * scene nodes, ball colours, label texts and settings file names come from it.
 */
#include "batch/frameserver/demo.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/common/batch_error.h"
#include "batch/frameserver/files.h"
#include "batch/frameserver/plugin_host.h"
#include "batch/frameserver/png_codec.h"
#include "batch/frameserver/scene_file.h"
#include "batch/frameserver/settings_block.h"
#include "batch/common/worker_pool.h"

namespace {

constexpr double kFps = 24.0;
constexpr float kBallRadius = 0.6f;
const char* const kPlatePattern = "plates/plate_%04d.png";
const char* const kFramePattern = "frames/frame_%04d.png";
/// Contact sheet: every kSheetStep-th frame at half size, kSheetColumns across.
constexpr int kSheetStep = 4;
constexpr int kSheetColumns = 4;
constexpr int kSheetGap = 8;

// Components run from 0 to 1 as shown on screen, but shading may go above 1 until the value is
// clamped on its way into a pixel.
struct Rgb {
    double r, g, b;
};

// The name does several jobs: it is the scene node's name, the key by which DrawPlate finds the
// colour, and the stem of the tag node and the settings file. The table's order matters too, as
// BallKeys chooses a path by index.
struct BallLook {
    const char* name;
    const char* label;
    Rgb color;
    Rgb labelColor;
};

const BallLook kBalls[] = {
    {"red", "red ball", {0.85, 0.18, 0.15}, {1.0, 0.55, 0.5}},
    {"green", "green ball", {0.2, 0.7, 0.3}, {0.6, 1.0, 0.6}},
    {"blue", "blue ball", {0.2, 0.35, 0.9}, {0.6, 0.75, 1.0}},
};

/// Where a label sits relative to its ball, world units: up and to the right.
const Point3 kLabelOffset{0.55f, 0.0f, 0.75f};

/// `text` as a POSIX shell word, quoted only when it needs to be.
std::string ShellWord(const std::string& text)
{
    // An empty string counts as not plain, since unquoted it would vanish from the command line.
    const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                              "abcdefghijklmnopqrstuvwxyz"
                                                              "0123456789_./%+=:,@-") == std::string::npos;
    if (plain)
        return text;
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

nlohmann::json Position(double x, double y, double z) { return nlohmann::json::array({x, y, z}); }

/// The keys of ball b: a list of (frame, position).
std::vector<std::pair<int, Point3>> BallKeys(int b)
{
    std::vector<std::pair<int, Point3>> keys;
    const int last = kDemoFrames - 1;
    switch (b) {
    case 0:  // rolls across the front
        keys.push_back({0, Point3{-4.5f, 0.0f, kBallRadius}});
        keys.push_back({last, Point3{4.0f, 0.5f, kBallRadius}});
        break;
    case 1:  // circles at the back right
        for (int n = 0; n <= last; n += 6) {
            // The angle goes from 0 at frame 0 to a full turn at the last frame, so the ball ends
            // where it began.
            const double a = 2.0 * 3.14159265358979 * n / last;
            keys.push_back({n, Point3{float(3.0 + 1.8 * std::cos(a)), float(6.0 + 1.8 * std::sin(a)),
                                      kBallRadius}});
        }
        // Steps of 6 may miss the last frame. The added key is the point at angle 0, 3.0 + 1.8 =
        // 4.8 across and 6.0 deep, which closes the circle.
        if (keys.back().first != last)
            keys.push_back({last, Point3{4.8f, 6.0f, kBallRadius}});
        break;
    default:  // bounces along the back left
        // The height alternates with each key: 0.6 at frame 0, 2.4 at frame 8, 0.6 again at frame
        // 16. Meanwhile x moves evenly from -5 towards -1.
        for (int n = 0; n <= last; n += 8)
            keys.push_back({n, Point3{float(-5.0 + 4.0 * n / last), 4.0f, (n / 8) % 2 ? 2.4f : kBallRadius}});
        keys.push_back({last, Point3{-1.0f, 4.0f, 1.5f}});
        break;
    }
    return keys;
}

nlohmann::json SceneJson()
{
    nlohmann::json nodes = nlohmann::json::array();
    // Each ball yields two nodes with keys at the same frames: the ball itself and a tag moved by
    // kLabelOffset. The count must match kBalls and the cases of BallKeys.
    for (int b = 0; b < 3; ++b) {
        nlohmann::json keys = nlohmann::json::array(), tagKeys = nlohmann::json::array();
        for (const auto& k : BallKeys(b)) {
            const Point3& p = k.second;
            keys.push_back({{"frame", k.first}, {"position", Position(p.x, p.y, p.z)}});
            tagKeys.push_back({{"frame", k.first},
                               {"position", Position(p.x + kLabelOffset.x, p.y + kLabelOffset.y,
                                                     p.z + kLabelOffset.z)}});
        }
        nodes.push_back({{"name", kBalls[b].name}, {"keys", keys}});
        // The tag is hidden, so DrawPlate paints no ball for it; it exists to give the label a
        // place to follow.
        nodes.push_back({{"name", std::string(kBalls[b].name) + " tag"}, {"keys", tagKeys}, {"hidden", true}});
    }
    return {{"fps", kFps},
            {"camera", {{"position", Position(0, -10, 3)}, {"target", Position(0, 2, 0.6)}, {"fov", 60}}},
            {"nodes", nodes}};
}

uint16_t Channel(double v)
{
    // Clamping comes first, so the cast cannot wrap around. 0.5 gives 32767.5, which lround takes
    // up to 32768.
    v = std::min(1.0, std::max(0.0, v));
    return uint16_t(std::lround(v * 65535.0));
}

/// A ball as one frame sees it.
struct VisibleBall {
    // The world position is kept beside the screen one because Background places shadows on the
    // ground, while the ball itself is painted in pixels.
    Point3 world;
    Point2 screen;
    double depth;   ///< distance in front of the camera, world units
    double radius;  ///< pixels
    Rgb color;
};

/// The sky or the checkered ground (with the balls' shadows and fog) seen along
/// the camera-space direction (u, v, -1); cx, cy, cz are the camera's axes.
Rgb Background(const Point3& eye, const Point3& cx, const Point3& cy, const Point3& cz,
               const std::vector<VisibleBall>& balls, double u, double v)
{
    // The direction in world axes. It is not of unit length, so len is needed wherever a real
    // distance or slope is wanted.
    const double dx = u * cx.x + v * cy.x - cz.x, dy = u * cx.y + v * cy.y - cz.y,
                 dz = u * cx.z + v * cy.z - cz.z;
    const double len = std::sqrt(dx * dx + dy * dy + dz * dz);
    const double up = dz / len;
    const Rgb sky{0.55 - 0.3 * up, 0.65 - 0.25 * up, 0.85 - 0.1 * up};
    // A ray that is level or rising does not meet the ground ahead of the eye. Returning here also
    // keeps dz = 0 out of the division below.
    if (dz >= 0)
        return sky;
    // The ground is the plane z = 0. With the eye above it and dz negative, t is positive and the
    // point lies in front of the camera.
    const double t = -eye.z / dz;
    const double gx = eye.x + t * dx, gy = eye.y + t * dy;
    // Squares are one world unit wide. floor keeps them even across zero: x = -0.5, y = 0.5 gives
    // -1 + 0, which is odd and therefore dark, whereas truncation would merge the squares on both
    // sides of zero.
    const bool dark = (int(std::floor(gx)) + int(std::floor(gy))) & 1;
    Rgb c = dark ? Rgb{0.32, 0.3, 0.28} : Rgb{0.55, 0.52, 0.48};
    for (const VisibleBall& b : balls) {
        const double d = std::hypot(gx - b.world.x, gy - b.world.y) / kBallRadius;
        // A higher ball casts a weaker shadow: 0.55 when it rests on the ground, and 0.55 * (1 -
        // 1.8 / 2.5) = 0.154 at height 2.4.
        const double strength = 0.55 * (1.0 - std::min(1.0, (b.world.z - kBallRadius) / 2.5));
        if (d < 1.2) {
            // d is measured in ball radii. The shadow has full strength up to 0.9 and fades to
            // nothing at 1.2.
            const double s = strength * std::min(1.0, (1.2 - d) / 0.3);
            c = Rgb{c.r * (1 - s), c.g * (1 - s), c.b * (1 - s)};
        }
    }
    // The ground blends into the sky colour with distance along the ray and is lost in it from 40
    // units on, which hides the checkers where they would be too fine to draw.
    const double fog = std::min(1.0, t * len / 40.0);
    return Rgb{c.r + (sky.r - c.r) * fog, c.g + (sky.g - c.g) * fog, c.b + (sky.b - c.b) * fog};
}

/// One plate: sky, a checkered ground with the balls' shadows, shaded balls.
void DrawPlate(const SceneFile& scene, int frame, std::vector<BMM_Color_64>& pixels)
{
    // Paints the whole background first, then the balls over it. The scene is only read and the
    // result goes to the caller's buffer, so RunDemo can draw several frames at once from one
    // scene.
    const int W = kDemoWidth, H = kDemoHeight;
    const RenderInfo ri = scene.RenderInfoOf(frame, W, H);
    const Matrix3 camToWorld = LookAtTransform(scene.camera.position, scene.camera.target);
    const Point3 cx = camToWorld.GetRow(0), cy = camToWorld.GetRow(1), cz = camToWorld.GetRow(2);
    const Point3 eye = scene.camera.position;
    // Focal length in pixels: it turns pixel offsets into ray slopes and world sizes into pixel
    // sizes. A field of 60 degrees gives about 0.87 * W.
    const double f = (W / 2.0) / std::tan(double(ri.fieldOfView) / 2.0);

    std::vector<VisibleBall> balls;
    for (int i = 0; i < scene.scene->NodeCount(); ++i) {
        SceneNode* node = scene.scene->NodeAt(i);
        if (node->hidden)
            continue;
        VisibleBall v;
        v.world = node->PositionAt(ri.renderTime);
        const Point3 cam = v.world * ri.worldToCam;
        v.depth = -double(cam.z);
        // The camera looks along negative z, so depth is positive in front. Balls behind or almost
        // at the eye are dropped before the division by depth; they then cast no shadow either.
        if (v.depth <= 0.1)
            continue;
        v.screen = ri.MapCamToScreen(cam);
        v.radius = kBallRadius * f / v.depth;
        v.color = Rgb{0.8, 0.8, 0.8};
        // A visible node whose name is not in the table keeps the grey set above.
        for (const BallLook& look : kBalls)
            if (std::strcmp(look.name, node->NodeName()) == 0)
                v.color = look.color;
        balls.push_back(v);
    }
    // Farthest first, so that nearer balls are painted over those behind them.
    std::sort(balls.begin(), balls.end(), [](const VisibleBall& a, const VisibleBall& b) { return a.depth > b.depth; });

    pixels.assign(size_t(W) * H, BMM_Color_64{0, 0, 0, 65535});
    for (int py = 0; py < H; ++py) {
        for (int px = 0; px < W; ++px) {
            Rgb sum{0.0, 0.0, 0.0};
            // Averages four rays per pixel, at offsets 0.25 and 0.75 each way, to soften the
            // checker edges. The vertical term is negated because rows count downwards while v
            // points up.
            for (int sample = 0; sample < 4; ++sample) {
                const Rgb c = Background(eye, cx, cy, cz, balls,
                                         (px + 0.25 + 0.5 * (sample % 2) - W / 2.0) / f,
                                         -(py + 0.25 + 0.5 * (sample / 2) - H / 2.0) / f);
                sum = Rgb{sum.r + c.r / 4, sum.g + c.g / 4, sum.b + c.b / 4};
            }
            const Rgb c = sum;
            pixels[size_t(py) * W + px] = BMM_Color_64{Channel(c.r), Channel(c.g), Channel(c.b), 65535};
        }
    }
    // The direction towards the light in view terms: x right, y up, z towards the viewer. Its
    // length is already close to 1, so the diffuse term does not normalise it.
    const double lx = -0.45, ly = 0.6, lz = 0.66;
    for (const VisibleBall& b : balls) {
        // The box around the ball, with two spare pixels for the soft rim, cut to the image. For a
        // ball wholly outside, the first index passes the last and nothing is drawn.
        const int x0 = std::max(0, int(b.screen.x - b.radius - 2)), x1 = std::min(W - 1, int(b.screen.x + b.radius + 2));
        const int y0 = std::max(0, int(b.screen.y - b.radius - 2)), y1 = std::min(H - 1, int(b.screen.y + b.radius + 2));
        for (int py = y0; py <= y1; ++py) {
            for (int px = x0; px <= x1; ++px) {
                const double nx = (px + 0.5 - b.screen.x) / b.radius, ny = -(py + 0.5 - b.screen.y) / b.radius;
                const double r = std::sqrt(nx * nx + ny * ny);
                // Fades the rim over one pixel: with a radius of 20, a pixel centre on the rim (r
                // = 1) gets 0.5, r = 0.975 gets 1 and r = 1.025 gets 0.
                const double coverage = std::min(1.0, std::max(0.0, (1.0 - r) * b.radius + 0.5));
                if (coverage <= 0.0)
                    continue;
                // Rim pixels can have r slightly above 1; the clamp keeps the square root off a
                // negative number and gives them a normal facing sideways.
                const double nz = std::sqrt(std::max(0.0, 1.0 - std::min(1.0, r * r)));
                const double diffuse = std::max(0.0, nx * lx + ny * ly + nz * lz);
                // The vector halfway between the light and the viewer, who is taken to be straight
                // ahead at (0, 0, 1). hl brings it to unit length for the highlight.
                const double hx = lx, hy = ly, hz = lz + 1.0, hl = std::sqrt(hx * hx + hy * hy + hz * hz);
                const double highlight = std::pow(std::max(0.0, (nx * hx + ny * hy + nz * hz) / hl), 40.0);
                const Rgb shade{b.color.r * (0.2 + 0.8 * diffuse) + 0.6 * highlight,
                                b.color.g * (0.2 + 0.8 * diffuse) + 0.6 * highlight,
                                b.color.b * (0.2 + 0.8 * diffuse) + 0.6 * highlight};
                BMM_Color_64& p = pixels[size_t(py) * W + px];
                // The highlight can push a channel above 1, so it is capped before blending;
                // otherwise partly covered rim pixels would come out too bright.
                auto mix = [coverage](uint16_t under, double over) {
                    return Channel(under / 65535.0 * (1.0 - coverage) + std::min(1.0, over) * coverage);
                };
                p = BMM_Color_64{mix(p.r, shade.r), mix(p.g, shade.g), mix(p.b, shade.b), 65535};
            }
        }
    }
}

void WriteSettings(const std::string& path, OverlaySettings s)
{
    WriteSettingsFile(path, s);
}

OverlaySettings Label(const OverlaySettings& defaults, const BallLook& look)
{
    OverlaySettings s = defaults;
    // Clears the defaults' own text first, so that only the one line set below is stamped.
    std::memset(s.lines, 0, sizeof s.lines);
    SetTextField(s.lines[0], sizeof s.lines[0], look.label, "label");
    // Must match the tag's name in SceneJson, including the space, for the label to find its node.
    SetTextField(s.nodeName, sizeof s.nodeName, std::string(look.name) + " tag", "node");
    s.color = Color(float(look.labelColor.r), float(look.labelColor.g), float(look.labelColor.b));
    s.size = 16;
    // The font's height is kept equal to the size field, here and in the caption.
    s.font.lfHeight = s.size;
    return s;
}

void WriteContactSheet(const std::string& dir, Console& console)
{
    const int tw = kDemoWidth / 2, th = kDemoHeight / 2;
    // Rounds up, so a last partial step still counts: 10 frames at a step of 4 give 3 pictures, of
    // frames 0, 4 and 8. Rows are rounded up likewise.
    const int count = (kDemoFrames + kSheetStep - 1) / kSheetStep;
    const int rows = (count + kSheetColumns - 1) / kSheetColumns;
    // There is one gap more than there are columns, which leaves a margin on both outer sides.
    const int sw = kSheetColumns * tw + (kSheetColumns + 1) * kSheetGap;
    const int sh = rows * th + (rows + 1) * kSheetGap;
    std::vector<BMM_Color_64> sheet(size_t(sw) * sh, BMM_Color_64{9000, 9000, 9000, 65535});
    const FramePattern frames = FramePattern::Parse(JoinPath(dir, kFramePattern), "frames");
    for (int k = 0; k < count; ++k) {
        const std::string path = frames.PathOf(k * kSheetStep);
        std::vector<uint8_t> bytes;
        std::string problem;
        std::vector<BMM_Color_64> frame;
        int fw = 0, fh = 0;
        // The decoder reports the picture's size through the callback, which allocates the buffer
        // and notes the size for the check below.
        const bool ok = ReadWholeFile(path, bytes, problem) &&
                        DecodePng(bytes.data(), bytes.size(),
                                  [&](int w, int h) {
                                      fw = w;
                                      fh = h;
                                      frame.resize(size_t(w) * h);
                                      return frame.data();
                                  },
                                  problem);
        // A frame that is missing, unreadable or of another size only costs its own cell, which
        // stays in the background grey. The size check also keeps the sampling below inside the
        // buffer.
        if (!ok || fw != kDemoWidth || fh != kDemoHeight) {
            console.Warning(path + ": left out of the contact sheet: " + (ok ? "unexpected size" : problem));
            continue;
        }
        // Cells fill row by row: picture 5 goes to column 1 of row 1, counting from 0.
        const int ox = kSheetGap + (k % kSheetColumns) * (tw + kSheetGap);
        const int oy = kSheetGap + (k / kSheetColumns) * (th + kSheetGap);
        for (int y = 0; y < th; ++y) {
            for (int x = 0; x < tw; ++x) {
                uint32_t r = 0, g = 0, b = 0;
                // Each sheet pixel is the mean of a 2 by 2 block, j / 2 choosing the row and j % 2
                // the column. Adding 2 before dividing rounds to nearest: a sum of 7 gives 2. The
                // sums need 32 bits, as four full channels reach 262140.
                for (int j = 0; j < 4; ++j) {
                    const BMM_Color_64& p = frame[size_t(2 * y + j / 2) * fw + 2 * x + j % 2];
                    r += p.r;
                    g += p.g;
                    b += p.b;
                }
                sheet[size_t(oy + y) * sw + ox + x] =
                    BMM_Color_64{uint16_t((r + 2) / 4), uint16_t((g + 2) / 4), uint16_t((b + 2) / 4), 65535};
            }
        }
    }
    std::vector<uint8_t> png;
    std::string problem;
    const std::string path = JoinPath(dir, "contact_sheet.png");
    if (!EncodePng(sheet.data(), sw, sh, PngEncoding{8, 6}, png, problem) ||
        !WriteFileAtomically(path, png.data(), png.size(), problem))
        throw BatchError(path + ": " + problem);
}

}  // namespace

// Failures in preparing the demo or writing the contact sheet are thrown as BatchError, while the
// outcome of stamping comes back as the return value.
int RunDemo(const DemoRequest& request, Console& console)
{
    const std::string& dir = request.dir;
    for (const std::string& sub : {dir, JoinPath(dir, "plates"), JoinPath(dir, "frames")}) {
        std::string problem;
        if (!MakeDirectories(sub, problem))
            throw BatchError(sub + ": " + problem);
    }

    const std::string scenePath = JoinPath(dir, "scene.json");
    const std::string sceneText = SceneJson().dump(2) + "\n";
    std::string problem;
    if (!WriteFileAtomically(scenePath, sceneText.data(), sceneText.size(), problem))
        throw BatchError(scenePath + ": " + problem);
    // The scene is read back from the file just written, so the plates are drawn from the same
    // data that the render is given.
    const SceneFile scene = LoadScene(scenePath);

    // The plates, drawn and encoded on the pool.
    const FramePattern plates = FramePattern::Parse(JoinPath(dir, kPlatePattern), "plates");
    {
        // Declared before the pool, because the tasks refer to these three: locals are destroyed
        // in reverse order, so the pool joins its threads while they still exist, even when an
        // exception leaves the block.
        std::atomic<bool> failed{false};
        std::mutex problemMutex;
        std::string plateProblem;
        WorkerPool pool(request.jobs > 0 ? request.jobs : MachineCores());
        for (int n = 0; n < kDemoFrames; ++n) {
            // The frame number is copied, since the loop changes n while tasks are still waiting;
            // everything else is shared by reference.
            pool.Submit([&, n] {
                std::vector<BMM_Color_64> pixels;
                DrawPlate(scene, n, pixels);
                std::vector<uint8_t> png;
                std::string why;
                const std::string path = plates.PathOf(n);
                if (!EncodePng(pixels.data(), kDemoWidth, kDemoHeight, PngEncoding{16, 6}, png, why) ||
                    !WriteFileAtomically(path, png.data(), png.size(), why)) {
                    std::lock_guard<std::mutex> lock(problemMutex);
                    // Only the first failure is kept. Later ones find the flag already set, and
                    // the remaining plates are still attempted.
                    if (!failed.exchange(true))
                        plateProblem = path + ": " + why;
                }
            });
        }
        // After this no task is running, so plateProblem can be read without its mutex.
        pool.WaitIdle();
        if (failed)
            throw BatchError(plateProblem);
    }

    // The filter queue: a caption at a fixed place, then one label per ball.
    RenderRequest render;
    {
        // The module is needed only for its defaults and is destroyed at the end of this block,
        // before RunRender gets the same path.
        PluginModule plugin(request.pluginPath);
        const OverlaySettings defaults = plugin.DefaultSettings();
        OverlaySettings caption = defaults;
        std::memset(caption.lines, 0, sizeof caption.lines);
        SetTextField(caption.lines[0], sizeof caption.lines[0], "Vellumark demo", "caption");
        SetTextField(caption.lines[1], sizeof caption.lines[1], "text stamped by VELMARK.FLT", "caption");
        caption.x = 16;
        caption.y = 12;
        caption.size = 20;
        caption.font.lfHeight = caption.size;
        const std::string captionPath = JoinPath(dir, "caption.vmset");
        WriteSettings(captionPath, caption);
        // The caption goes in first and the labels follow in the order of kBalls; the printed
        // command repeats this order.
        render.settingsFiles.push_back(captionPath);
        for (const BallLook& look : kBalls) {
            const std::string path = JoinPath(dir, std::string("label_") + look.name + ".vmset");
            WriteSettings(path, Label(defaults, look));
            render.settingsFiles.push_back(path);
        }
    }

    render.in = plates.Text();
    render.out = JoinPath(dir, kFramePattern);
    render.sceneFile = scenePath;
    render.framesGiven = true;
    // The last frame is included, hence the - 1.
    render.frames = FrameRange{0, kDemoFrames - 1};
    render.pluginPath = request.pluginPath;
    render.jobs = request.jobs;
    render.progress = request.progress;
    const RenderOutcome outcome = RunRender(render, console);
    // Has to follow the render, as it reads the stamped frames from disk. Frames that failed there
    // show up here as warnings.
    WriteContactSheet(dir, console);

    const FramePattern frames = FramePattern::Parse(render.out, "frames");
    std::string settingsList;
    std::string settingsArgs;
    for (const std::string& s : render.settingsFiles) {
        settingsList += (settingsList.empty() ? "" : ", ") + s;
        // Two forms of the same list: plain paths for reading, and quoted ones that can be pasted
        // into a shell even when the directory name holds spaces.
        settingsArgs += " --settings " + ShellWord(s);
    }
    console.Output("Vellumark demo: " + std::to_string(kDemoFrames) + " frames of " +
                   std::to_string(kDemoWidth) + " x " + std::to_string(kDemoHeight) +
                   ", 16-bit, stamped by VELMARK.FLT through " + std::to_string(render.settingsFiles.size()) +
                   " filters (" + std::to_string(outcome.written) + " written)\n"
                   "  preview:  " + JoinPath(dir, "contact_sheet.png") + "\n"
                   "  frames:   " + frames.PathOf(0) + " to " + frames.PathOf(kDemoFrames - 1) + "\n"
                   "  plates:   " + plates.PathOf(0) + " to " + plates.PathOf(kDemoFrames - 1) +
                   " (before stamping)\n"
                   "  scene:    " + scenePath + "\n"
                   "  settings: " + settingsList + "\n"
                   "Stamp the plates again with:\n"
                   "  ./vellumark render --in " + ShellWord(plates.Text()) + " --out " + ShellWord(render.out) +
                   " --frames 0-" + std::to_string(kDemoFrames - 1) + " --scene " + ShellWord(scenePath) +
                   settingsArgs + "\n");
    // The render's own status; pictures left out of the contact sheet do not change it.
    return outcome.status;
}
