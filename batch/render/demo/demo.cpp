#include "batch/render/demo/demo.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/common/batch_error.h"
#include "batch/common/frame_pattern.h"
#include "batch/common/scene_description.h"
#include "batch/common/worker_pool.h"
#include "batch/render/run/frame_pipeline.h"
#include "batch/render/servers/frame_server_client.h"
#include "batch/render/images/image_io.h"
#include "batch/render/posix/posix_files.h"
#include "batch/render/run/render_command.h"

namespace {

using camera_model::Vec3;

constexpr double kFps = 24.0;
constexpr float kBallRadius = 0.6f;
const char* const kPlatePattern = "plates/plate_%04d.png";
const char* const kFramePattern = "frames/frame_%04d.png";
/// Contact sheet: every kSheetStep-th frame at half size, kSheetColumns across.
constexpr int kSheetStep = 4;
constexpr int kSheetColumns = 4;
constexpr int kSheetGap = 8;

struct Rgb {
    double r, g, b;
};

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
const Vec3 kLabelOffset{0.55f, 0.0f, 0.75f};

/// `text` as a POSIX shell word, quoted only when it needs to be.
std::string ShellWord(const std::string& text)
{
    const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "abcdefghijklmnopqrstuvwxyz"
                                                               "0123456789_./%+=:,@-") == std::string::npos;
    if (plain)
        return text;
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

nlohmann::json Position(double x, double y, double z) { return nlohmann::json::array({x, y, z}); }

/// The keys of ball b: a list of (frame, position).
std::vector<std::pair<int, Vec3>> BallKeys(int b)
{
    std::vector<std::pair<int, Vec3>> keys;
    const int last = kDemoFrames - 1;
    switch (b) {
    case 0:  // rolls across the front
        keys.push_back({0, Vec3{-4.5f, 0.0f, kBallRadius}});
        keys.push_back({last, Vec3{4.0f, 0.5f, kBallRadius}});
        break;
    case 1:  // circles at the back right
        for (int n = 0; n <= last; n += 6) {
            const double a = 2.0 * 3.14159265358979 * n / last;
            keys.push_back({n, Vec3{float(3.0 + 1.8 * std::cos(a)), float(6.0 + 1.8 * std::sin(a)), kBallRadius}});
        }
        if (keys.back().first != last)
            keys.push_back({last, Vec3{4.8f, 6.0f, kBallRadius}});
        break;
    default:  // bounces along the back left
        for (int n = 0; n <= last; n += 8)
            keys.push_back({n, Vec3{float(-5.0 + 4.0 * n / last), 4.0f, (n / 8) % 2 ? 2.4f : kBallRadius}});
        keys.push_back({last, Vec3{-1.0f, 4.0f, 1.5f}});
        break;
    }
    return keys;
}

nlohmann::json SceneJson()
{
    nlohmann::json nodes = nlohmann::json::array();
    for (int b = 0; b < 3; ++b) {
        nlohmann::json keys = nlohmann::json::array(), tagKeys = nlohmann::json::array();
        for (const auto& k : BallKeys(b)) {
            const Vec3& p = k.second;
            keys.push_back({{"frame", k.first}, {"position", Position(p.x, p.y, p.z)}});
            // The sums in double: exact for two floats, whatever the compiler keeps in registers.
            tagKeys.push_back({{"frame", k.first},
                               {"position", Position(double(p.x) + kLabelOffset.x, double(p.y) + kLabelOffset.y,
                                                     double(p.z) + kLabelOffset.z)}});
        }
        nodes.push_back({{"name", kBalls[b].name}, {"keys", keys}});
        nodes.push_back({{"name", std::string(kBalls[b].name) + " tag"}, {"keys", tagKeys}, {"hidden", true}});
    }
    return {{"fps", kFps},
            {"camera", {{"position", Position(0, -10, 3)}, {"target", Position(0, 2, 0.6)}, {"fov", 60}}},
            {"nodes", nodes}};
}

uint16_t Channel(double v)
{
    v = std::min(1.0, std::max(0.0, v));
    return uint16_t(std::lround(v * 65535.0));
}

/// A ball as one frame sees it.
struct VisibleBall {
    Vec3 world;
    float sx, sy;   ///< its centre on the frame, pixels
    double depth;   ///< distance in front of the camera, world units
    double radius;  ///< pixels
    Rgb color;
};

/// The sky or the checkered ground (with the balls' shadows and fog) seen along
/// the camera-space direction (u, v, -1); cx, cy, cz are the camera's axes.
Rgb Background(const Vec3& eye, const Vec3& cx, const Vec3& cy, const Vec3& cz, const std::vector<VisibleBall>& balls,
               double u, double v)
{
    const double dx = u * cx.x + v * cy.x - cz.x, dy = u * cx.y + v * cy.y - cz.y, dz = u * cx.z + v * cy.z - cz.z;
    const double len = std::sqrt(dx * dx + dy * dy + dz * dz);
    const double up = dz / len;
    const Rgb sky{0.55 - 0.3 * up, 0.65 - 0.25 * up, 0.85 - 0.1 * up};
    if (dz >= 0)
        return sky;
    const double t = -eye.z / dz;
    const double gx = eye.x + t * dx, gy = eye.y + t * dy;
    const bool dark = (int(std::floor(gx)) + int(std::floor(gy))) & 1;
    Rgb c = dark ? Rgb{0.32, 0.3, 0.28} : Rgb{0.55, 0.52, 0.48};
    for (const VisibleBall& b : balls) {
        const double d = std::hypot(gx - b.world.x, gy - b.world.y) / kBallRadius;
        const double strength = 0.55 * (1.0 - std::min(1.0, (b.world.z - kBallRadius) / 2.5));
        if (d < 1.2) {
            const double s = strength * std::min(1.0, (1.2 - d) / 0.3);
            c = Rgb{c.r * (1 - s), c.g * (1 - s), c.b * (1 - s)};
        }
    }
    const double fog = std::min(1.0, t * len / 40.0);
    return Rgb{c.r + (sky.r - c.r) * fog, c.g + (sky.g - c.g) * fog, c.b + (sky.b - c.b) * fog};
}

/// One plate: sky, a checkered ground with the balls' shadows, shaded balls,
/// seen through the stand-in host's camera model as the filters will see it.
void DrawPlate(const SceneDescription& scene, int frame, std::vector<Pixel64>& pixels)
{
    const int W = kDemoWidth, H = kDemoHeight;
    const int time = FrameTime(frame, scene.fps);
    const camera_model::Transform camToWorld = camera_model::LookAt(scene.camera.position, scene.camera.target);
    const camera_model::Transform worldToCam = camera_model::Inverse(camToWorld);
    const float fov = camera_model::FovRadians(scene.camera.fovDegrees);
    const auto row = [&](int i) { return Vec3{camToWorld.m[i][0], camToWorld.m[i][1], camToWorld.m[i][2]}; };
    const Vec3 cx = row(0), cy = row(1), cz = row(2);
    const Vec3 eye = scene.camera.position;
    const double f = (W / 2.0) / std::tan(double(fov) / 2.0);

    std::vector<VisibleBall> balls;
    for (const SceneNodeDescription& node : scene.nodes) {
        if (node.hidden)
            continue;
        VisibleBall v;
        v.world = camera_model::PositionAt(node.keys, time);
        const Vec3 cam = camera_model::Apply(v.world, worldToCam);
        v.depth = -double(cam.z);
        if (v.depth <= 0.1)
            continue;
        camera_model::MapToScreen(cam, W, H, fov, v.sx, v.sy);
        v.radius = kBallRadius * f / v.depth;
        v.color = Rgb{0.8, 0.8, 0.8};
        for (const BallLook& look : kBalls)
            if (node.name == look.name)
                v.color = look.color;
        balls.push_back(v);
    }
    std::sort(balls.begin(), balls.end(), [](const VisibleBall& a, const VisibleBall& b) { return a.depth > b.depth; });

    pixels.assign(size_t(W) * H, Pixel64{0, 0, 0, 65535});
    for (int py = 0; py < H; ++py) {
        for (int px = 0; px < W; ++px) {
            Rgb sum{0.0, 0.0, 0.0};
            for (int sample = 0; sample < 4; ++sample) {
                const Rgb c = Background(eye, cx, cy, cz, balls, (px + 0.25 + 0.5 * (sample % 2) - W / 2.0) / f,
                                         -(py + 0.25 + 0.5 * (sample / 2) - H / 2.0) / f);
                sum = Rgb{sum.r + c.r / 4, sum.g + c.g / 4, sum.b + c.b / 4};
            }
            pixels[size_t(py) * W + px] = Pixel64{Channel(sum.r), Channel(sum.g), Channel(sum.b), 65535};
        }
    }
    const double lx = -0.45, ly = 0.6, lz = 0.66;
    for (const VisibleBall& b : balls) {
        const int x0 = std::max(0, int(b.sx - b.radius - 2)), x1 = std::min(W - 1, int(b.sx + b.radius + 2));
        const int y0 = std::max(0, int(b.sy - b.radius - 2)), y1 = std::min(H - 1, int(b.sy + b.radius + 2));
        for (int py = y0; py <= y1; ++py) {
            for (int px = x0; px <= x1; ++px) {
                const double nx = (px + 0.5 - b.sx) / b.radius, ny = -(py + 0.5 - b.sy) / b.radius;
                const double r = std::sqrt(nx * nx + ny * ny);
                const double coverage = std::min(1.0, std::max(0.0, (1.0 - r) * b.radius + 0.5));
                if (coverage <= 0.0)
                    continue;
                const double nz = std::sqrt(std::max(0.0, 1.0 - std::min(1.0, r * r)));
                const double diffuse = std::max(0.0, nx * lx + ny * ly + nz * lz);
                const double hx = lx, hy = ly, hz = lz + 1.0, hl = std::sqrt(hx * hx + hy * hy + hz * hz);
                const double highlight = std::pow(std::max(0.0, (nx * hx + ny * hy + nz * hz) / hl), 40.0);
                const Rgb shade{b.color.r * (0.2 + 0.8 * diffuse) + 0.6 * highlight,
                                b.color.g * (0.2 + 0.8 * diffuse) + 0.6 * highlight,
                                b.color.b * (0.2 + 0.8 * diffuse) + 0.6 * highlight};
                Pixel64& p = pixels[size_t(py) * W + px];
                auto mix = [coverage](uint16_t under, double over) {
                    return Channel(under / 65535.0 * (1.0 - coverage) + std::min(1.0, over) * coverage);
                };
                p = Pixel64{mix(p.r, shade.r), mix(p.g, shade.g), mix(p.b, shade.b), 65535};
            }
        }
    }
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::string problem;
    if (!WriteFileAtomically(path, bytes.data(), bytes.size(), problem))
        throw BatchError(path + ": " + problem);
}

std::string Number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

/// A settings block made by the Windows side's `settings new`, as a user makes one.
void MakeSettings(const std::string& path, std::vector<std::string> options, const std::string& pluginPath)
{
    std::vector<std::string> args = {"settings", "new", "-o", path};
    args.insert(args.end(), options.begin(), options.end());
    if (!pluginPath.empty()) {
        args.push_back("--plugin");
        args.push_back(pluginPath);
    }
    std::string problem;
    if (!RunWindowsCommand(ServerCommandFromEnvironment(), args, problem))
        throw BatchError(path + ": cannot make the settings block (" + problem + ")");
}

void WriteContactSheet(const std::string& dir, Console& console)
{
    const int tw = kDemoWidth / 2, th = kDemoHeight / 2;
    const int count = (kDemoFrames + kSheetStep - 1) / kSheetStep;
    const int rows = (count + kSheetColumns - 1) / kSheetColumns;
    const int sw = kSheetColumns * tw + (kSheetColumns + 1) * kSheetGap;
    const int sh = rows * th + (rows + 1) * kSheetGap;
    std::vector<Pixel64> sheet(size_t(sw) * sh, Pixel64{9000, 9000, 9000, 65535});
    const FramePattern frames = FramePattern::Parse(JoinPath(dir, kFramePattern), "frames");
    std::vector<Pixel64> frame(size_t(kDemoWidth) * kDemoHeight);
    const OutputEncoding sheetEncoding;  // 16-bit PNG: the frames keep nothing beside their pixels
    for (int k = 0; k < count; ++k) {
        const std::string path = frames.PathOf(k * kSheetStep);
        uint32_t fw = 0, fh = 0;
        std::string problem;
        FrameExtras extras;
        const bool ok = ReadImage(path, sheetEncoding, frame.data(), frame.size(), extras, fw, fh, problem);
        if (!ok || fw != uint32_t(kDemoWidth) || fh != uint32_t(kDemoHeight)) {
            console.Warning(path + ": left out of the contact sheet: " + (ok ? "unexpected size" : problem));
            continue;
        }
        const int ox = kSheetGap + (k % kSheetColumns) * (tw + kSheetGap);
        const int oy = kSheetGap + (k / kSheetColumns) * (th + kSheetGap);
        for (int y = 0; y < th; ++y) {
            for (int x = 0; x < tw; ++x) {
                uint32_t r = 0, g = 0, b = 0;
                for (int j = 0; j < 4; ++j) {
                    const Pixel64& p = frame[size_t(2 * y + j / 2) * fw + 2 * x + j % 2];
                    r += p.r;
                    g += p.g;
                    b += p.b;
                }
                sheet[size_t(oy + y) * sw + ox + x] =
                    Pixel64{uint16_t((r + 2) / 4), uint16_t((g + 2) / 4), uint16_t((b + 2) / 4), 65535};
            }
        }
    }
    std::vector<uint8_t> png;
    std::string problem;
    const std::string path = JoinPath(dir, "contact_sheet.png");
    if (!EncodePng(sheet.data(), uint32_t(sw), uint32_t(sh), 8, 6, png, problem) ||
        !WriteFileAtomically(path, png.data(), png.size(), problem))
        throw BatchError(path + ": " + problem);
}

}  // namespace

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
    WriteFile(scenePath, sceneText);
    const SceneDescription scene = ParseSceneDescription(sceneText, scenePath);

    // The plates, drawn and encoded on the pool.
    const FramePattern plates = FramePattern::Parse(JoinPath(dir, kPlatePattern), "plates");
    {
        std::mutex problemMutex;
        std::string plateProblem;
        WorkerPool pool(request.jobs > 0 ? request.jobs : MachineCores());
        for (int n = 0; n < kDemoFrames; ++n) {
            pool.Submit([&, n] {
                std::string why;
                const std::string path = plates.PathOf(n);
                bool ok = false;
                try {
                    std::vector<Pixel64> pixels;
                    DrawPlate(scene, n, pixels);
                    std::vector<uint8_t> png;
                    ok = EncodePng(pixels.data(), kDemoWidth, kDemoHeight, 16, 6, png, why) &&
                         WriteFileAtomically(path, png.data(), png.size(), why);
                } catch (const std::exception& e) {
                    why = e.what();
                }
                if (!ok) {
                    std::lock_guard<std::mutex> lock(problemMutex);
                    if (plateProblem.empty())
                        plateProblem = path + ": " + why;
                }
            });
        }
        pool.WaitIdle();
        if (!plateProblem.empty())
            throw BatchError(plateProblem);
    }

    // The filter queue: a caption at a fixed place, then one label per ball.
    NativeRenderRequest render;
    const std::string captionPath = JoinPath(dir, "caption.vmset");
    MakeSettings(captionPath,
                 {"--line", "Vellumark demo", "--line", "text stamped by VELMARK.FLT", "--line",
                  "frame {frame:04}  {timecode}", "--x", "16", "--y", "12", "--size", "20"},
                 request.pluginPath);
    render.settingsFiles.push_back(captionPath);
    for (const BallLook& look : kBalls) {
        const std::string path = JoinPath(dir, std::string("label_") + look.name + ".vmset");
        const Rgb& c = look.labelColor;
        MakeSettings(path,
                     {"--line", look.label, "--node", std::string(look.name) + " tag", "--color",
                      Number(c.r) + "," + Number(c.g) + "," + Number(c.b), "--size", "16"},
                     request.pluginPath);
        render.settingsFiles.push_back(path);
    }

    render.in = plates.Text();
    render.out = JoinPath(dir, kFramePattern);
    render.sceneFile = scenePath;
    render.framesGiven = true;
    render.frames = FrameList::Range(0, kDemoFrames - 1);
    render.pluginPath = request.pluginPath;
    render.jobs = request.jobs;
    render.progress = request.progress;
    render.tokens = true;
    const int status = RunNativeRender(render, console);
    WriteContactSheet(dir, console);

    const FramePattern frames = FramePattern::Parse(render.out, "frames");
    std::string settingsList;
    std::string settingsArgs;
    for (const std::string& s : render.settingsFiles) {
        settingsList += (settingsList.empty() ? "" : ", ") + s;
        settingsArgs += " --settings " + ShellWord(s);
    }
    console.Output("Vellumark demo: " + std::to_string(kDemoFrames) + " frames of " + std::to_string(kDemoWidth) +
                   " x " + std::to_string(kDemoHeight) + ", 16-bit, stamped by VELMARK.FLT through " +
                   std::to_string(render.settingsFiles.size()) + " filters (" + std::to_string(gFramesWritten) +
                   " written)\n"
                   "  preview:  " +
                   JoinPath(dir, "contact_sheet.png") +
                   "\n"
                   "  frames:   " +
                   frames.PathOf(0) + " to " + frames.PathOf(kDemoFrames - 1) +
                   "\n"
                   "  plates:   " +
                   plates.PathOf(0) + " to " + plates.PathOf(kDemoFrames - 1) +
                   " (before stamping)\n"
                   "  scene:    " +
                   scenePath +
                   "\n"
                   "  settings: " +
                   settingsList +
                   "\n"
                   "Stamp the plates again with:\n"
                   "  ./vellumark render --in " +
                   ShellWord(plates.Text()) + " --out " + ShellWord(render.out) + " --frames 0-" +
                   std::to_string(kDemoFrames - 1) + " --scene " + ShellWord(scenePath) + settingsArgs + " --tokens\n");
    return status;
}
