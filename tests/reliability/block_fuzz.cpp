// Seeded hostile settings blocks rendered by the built module onto frames
// between inaccessible pages. Each block is made from its own 64-bit seed
// (printed with every finding, replayed with --replay-block SEED): random
// bytes, or a real block mutated field by field (positions and sizes at the
// edges of their types, every LOGFONTA field, colours that are not finite,
// lines and names with and without their terminators, anchors that project
// anywhere or nowhere), on a frame of 1 x 1 pixels and up.
//
// The module's C runtime blocks (its working copy of the frame) and its
// global blocks (the glyph bitmaps) come from guarded memory too, so a read or
// write past any of them is counted where it happens. Checked for every block:
// no fault; nothing touched outside the frame, the working copy or a glyph
// block; every row request inside the frame; the answer the contract gives
// for the frame; every changed pixel set to the text colour at full alpha (an
// untouched frame when the answer is 0); every font, device context,
// selection, block and lock given back; the settings changed only where a
// render writes them; and the frame's time within kFrameTimeLimit. Every
// eighth block on a small frame is checked pixel for pixel against the
// platform's own glyphs.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/imagefilter.h"
#include "hostlib/hostlib.h"
#include "tests/reliability/campaign.h"
#include "tests/support/fault_watch.h"
#include "tests/support/glyph_oracle.h"
#include "tests/support/guarded_memory.h"
#include "tests/support/platform_ledger.h"

namespace campaign {
namespace {

constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();

const int32_t kEdgeInts[] = {0,       1,           -1,          2,          7,          -7,      10,       100,
                             -100,    255,         256,         1000,       -1000,      9999,    10000,    30000,
                             -30000,  32767,       -32768,      65535,      65536,      1000000, -1000000, kIntMax,
                             kIntMin, kIntMax - 1, kIntMin + 1, 0x40000000, -0x40000000};

const char* const kFaces[] = {"Arial",           "Times New Roman", "Courier New",   "Liberation Sans",
                              "Liberation Mono", "System",          "MS Sans Serif", "Symbol",
                              "Wingdings",       "Marlett",         "Tahoma",        "",
                              "No Such Face",    "@Arial",          "DejaVu Sans",   "Fixedsys"};

const char* const kNodeNames[] = {"ball", "tag", "on the camera", "behind", "far away", "not a number", "edge"};

float EdgeFloat(Rng& rng)
{
    const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            -0.0f,
                            0.0f,
                            1.0f,
                            0.5f,
                            1.5f,
                            -0.5f,
                            -1.0f,
                            1e38f,
                            -1e38f,
                            1e-45f,
                            65535.0f,
                            4294967296.0f,
                            0.999999f};
    if (rng.Percent(15)) {
        const uint32_t bits = uint32_t(rng.Next());
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    return rng.Pick(values);
}

/// Text of `length` bytes (no zero among them) of one of several kinds.
std::string Text(Rng& rng, size_t length)
{
    std::string t;
    const uint32_t kind = rng.Below(5);
    const char repeated = char(rng.Between(33, 126));
    for (size_t i = 0; i < length; ++i) {
        switch (kind) {
        case 0: t += char(rng.Between(32, 126)); break;    // printable
        case 1: t += char(rng.Between(1, 255)); break;     // any byte but zero
        case 2: t += ' '; break;                           // blanks only
        case 3: t += repeated; break;                      // one glyph over and over
        default: t += char(rng.Between(128, 255)); break;  // the upper half
        }
    }
    return t;
}

/// Writes `text` into a field of `width` bytes: terminated when it fits, the
/// whole field without a terminator when it is `width` long.
void PutText(char* field, size_t width, const std::string& text)
{
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(text.size(), width));
}

size_t TextLength(Rng& rng, size_t width)
{
    switch (rng.Below(6)) {
    case 0: return 0;
    case 1: return width;  // no room for the terminator
    case 2: return width - 1;
    case 3: return rng.Below(uint32_t(width) + 1);
    default: return rng.Below(24);
    }
}

std::vector<OverlaySettings> Corpus()
{
    std::vector<OverlaySettings> corpus;
    corpus.push_back(DefaultOverlaySettings());
    corpus.push_back(FiveLineBlock());

    OverlaySettings caption = DefaultOverlaySettings();
    std::strcpy(caption.lines[0], "Take 3");
    caption.x = 16;
    caption.y = 12;
    corpus.push_back(caption);

    OverlaySettings label = DefaultOverlaySettings();
    std::strcpy(label.lines[0], "Ball");
    std::strcpy(label.lines[1], "frame stamp");
    label.size = label.font.lfHeight = 16;
    label.color = Color(1.0f, 0.8f, 0.0f);
    std::strcpy(label.font.lfFaceName, "Courier New");
    std::strcpy(label.nodeName, "ball");
    corpus.push_back(label);

    OverlaySettings full = DefaultOverlaySettings();
    for (int i = 0; i < kLineCount; ++i)
        for (int j = 0; j < kLineBytes - 1; ++j)
            full.lines[i][j] = char(33 + (j * 7 + i * 41) % 223);
    full.size = full.font.lfHeight = 11;
    corpus.push_back(full);

    OverlaySettings rotated = DefaultOverlaySettings();
    std::strcpy(rotated.lines[0], "Hg4");
    std::strcpy(rotated.lines[2], "Wq");
    rotated.size = rotated.font.lfHeight = 40;
    rotated.font.lfEscapement = rotated.font.lfOrientation = 900;
    rotated.font.lfWeight = FW_BOLD;
    rotated.font.lfItalic = 1;
    std::strcpy(rotated.font.lfFaceName, "Times New Roman");
    rotated.x = 20;
    rotated.y = 60;
    corpus.push_back(rotated);

    OverlaySettings huge = DefaultOverlaySettings();
    std::strcpy(huge.lines[0], "W");
    huge.size = huge.font.lfHeight = 3000;
    huge.x = -500;
    huge.y = -1200;
    corpus.push_back(huge);

    OverlaySettings upwards = DefaultOverlaySettings();
    std::strcpy(upwards.lines[0], "one");
    std::strcpy(upwards.lines[3], "four");
    upwards.size = upwards.font.lfHeight = -24;
    upwards.y = 200;
    corpus.push_back(upwards);
    return corpus;
}

int32_t* IntField(OverlaySettings& s, uint32_t which)
{
    int32_t* fields[] = {&s.x,
                         &s.y,
                         &s.size,
                         reinterpret_cast<int32_t*>(&s.font.lfHeight),
                         reinterpret_cast<int32_t*>(&s.font.lfWidth),
                         reinterpret_cast<int32_t*>(&s.font.lfEscapement),
                         reinterpret_cast<int32_t*>(&s.font.lfOrientation),
                         reinterpret_cast<int32_t*>(&s.font.lfWeight)};
    return fields[which % 8];
}

BYTE* ByteField(OverlaySettings& s, uint32_t which)
{
    BYTE* fields[] = {&s.font.lfItalic,       &s.font.lfUnderline,     &s.font.lfStrikeOut, &s.font.lfCharSet,
                      &s.font.lfOutPrecision, &s.font.lfClipPrecision, &s.font.lfQuality,   &s.font.lfPitchAndFamily};
    return fields[which % 8];
}

void Mutate(OverlaySettings& s, Rng& rng)
{
    auto* bytes = reinterpret_cast<BYTE*>(&s);
    switch (rng.Below(12)) {
    case 0: bytes[4 + rng.Below(kSettingsBlockSize - 4)] ^= BYTE(1u << rng.Below(8)); break;
    case 1: bytes[4 + rng.Below(kSettingsBlockSize - 4)] = BYTE(rng.Next()); break;
    case 2: *IntField(s, rng.Below(8)) = rng.Percent(80) ? rng.Pick(kEdgeInts) : int32_t(rng.Next()); break;
    case 3: {
        // Sizes people use, and the position near the frame, so text shows.
        s.size = rng.Percent(70) ? rng.Between(-60, 300) : rng.Pick(kEdgeInts);
        s.font.lfHeight = s.size;
        break;
    }
    case 4: {
        const BYTE edges[] = {0, 1, 2, 3, 4, 8, 128, 129, 134, 136, 161, 177, 178, 186, 204, 222, 238, 255};
        *ByteField(s, rng.Below(8)) = rng.Percent(70) ? rng.Pick(edges) : BYTE(rng.Next());
        break;
    }
    case 5: {
        if (rng.Percent(80))
            PutText(s.font.lfFaceName, kFaceNameBytes, rng.Pick(kFaces));
        else
            PutText(s.font.lfFaceName, kFaceNameBytes, Text(rng, TextLength(rng, kFaceNameBytes)));
        break;
    }
    case 6: {
        float* channels[] = {&s.color.r, &s.color.g, &s.color.b};
        *channels[rng.Below(3)] = EdgeFloat(rng);
        break;
    }
    case 7:
    case 8: {
        const int i = int(rng.Below(kLineCount));
        PutText(s.lines[i], kLineBytes, Text(rng, TextLength(rng, kLineBytes)));
        if (rng.Percent(30))  // bytes after the terminator
            for (size_t j = std::strlen(s.lines[i]) + 1; j < size_t(kLineBytes); ++j)
                s.lines[i][j] = char(rng.Next());
        break;
    }
    case 9: {
        if (rng.Percent(70))
            PutText(s.nodeName, kNodeNameBytes, rng.Percent(85) ? rng.Pick(kNodeNames) : "");
        else
            PutText(s.nodeName, kNodeNameBytes, Text(rng, TextLength(rng, kNodeNameBytes)));
        break;
    }
    case 10: {
        const int32_t values[] = {0, -1, 5, -5000, 2000};
        s.x = rng.Percent(50) ? rng.Pick(values) : rng.Between(-400, 900);
        s.y = rng.Percent(50) ? rng.Pick(values) : rng.Between(-400, 700);
        break;
    }
    default: {
        const int32_t angles[] = {0, 450, 900, 1800, 2700, 3599, 3600, -900, 123, kIntMax, kIntMin};
        s.font.lfEscapement = rng.Pick(angles);
        s.font.lfOrientation = rng.Percent(70) ? s.font.lfEscapement : rng.Pick(angles);
        break;
    }
    }
}

enum class FrameKind { Pixels, NoStorage, ClaimsHuge };

struct FuzzCase {
    uint64_t seed = 0;
    OverlaySettings block{};
    FrameKind kind = FrameKind::Pixels;
    int width = 1;
    int height = 1;
    bool renderInfo = false;
    TimeValue time = 0;
    Point3 camera{0, -100, 20};
    Point3 target{0, 0, 0};
    float fov = 45.0f;
    Point3 nodes[7]{};  ///< positions of the nodes named in kNodeNames
    std::string origin;
};

FuzzCase MakeCase(uint64_t seed)
{
    static const std::vector<OverlaySettings> corpus = Corpus();
    Rng rng(seed);
    FuzzCase c;
    c.seed = seed;
    if (rng.Percent(12)) {
        auto* bytes = reinterpret_cast<BYTE*>(&c.block);
        for (DWORD i = 0; i < kSettingsBlockSize; ++i)
            bytes[i] = BYTE(rng.Next());
        c.origin = "random bytes";
        if (rng.Percent(60)) {
            // Text made shorter, so that some of it may show.
            for (auto& line : c.block.lines)
                line[rng.Below(40)] = '\0';
            c.block.size = rng.Between(-40, 200);
        }
    } else {
        const uint32_t from = rng.Below(uint32_t(corpus.size()));
        c.block = corpus[from];
        const uint32_t mutations = 1 + rng.Below(6);
        for (uint32_t m = 0; m < mutations; ++m)
            Mutate(c.block, rng);
        c.origin = "corpus block " + std::to_string(from) + " with " + std::to_string(mutations) + " mutations";
    }
    c.block.magic = rng.Percent(4) ? uint32_t(rng.Next()) : kSettingsMagic;

    const uint32_t shape = rng.Below(100);
    if (shape < 25) {
        c.width = rng.Between(1, 8);
        c.height = rng.Between(1, 8);
    } else if (shape < 65) {
        c.width = rng.Between(1, 200);
        c.height = rng.Between(1, 200);
    } else if (shape < 85) {
        c.width = rng.Between(1, 800);
        c.height = rng.Between(1, 600);
    } else if (shape < 93) {
        const int length = rng.Between(1, 4096);
        c.width = rng.Percent(50) ? 1 : length;
        c.height = c.width == 1 ? length : 1;
    } else if (shape < 97) {
        c.width = rng.Between(800, 2048);
        c.height = rng.Between(600, 1200);
    } else if (shape < 99) {
        c.kind = FrameKind::NoStorage;
        c.width = c.height = 0;
    } else {
        c.kind = FrameKind::ClaimsHuge;
        const int sizes[][2] = {{65535, 65535}, {65535, 1000}, {10000, 10000}, {8192, 8192}};
        const auto& s = rng.Pick(sizes);
        c.width = s[0];
        c.height = s[1];
    }
    if (rng.Percent(30)) {  // bring the text near the frame
        const int32_t reach = std::abs(c.block.size) < 4000 ? std::abs(c.block.size) * 2 + 1 : 4000;
        c.block.x = rng.Between(-reach, c.width + 1);
        c.block.y = rng.Between(-reach, c.height + 1);
    }

    c.renderInfo = rng.Percent(70);
    c.time = rng.Percent(80) ? rng.Between(0, 480000) : int32_t(rng.Next());
    c.camera = Point3{float(rng.Between(-300, 300)), float(rng.Between(-400, -50)), float(rng.Between(-50, 200))};
    c.target = rng.Percent(90) ? Point3{0, 0, 0} : c.camera;  // looking at itself: a degenerate camera
    const float fovs[] = {45.0f, 1.0f, 90.0f, 179.0f, 0.0f, 180.0f, -30.0f, std::numeric_limits<float>::quiet_NaN()};
    c.fov = rng.Percent(80) ? float(rng.Between(5, 120)) : rng.Pick(fovs);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    c.nodes[0] = Point3{float(rng.Between(-50, 50)), float(rng.Between(-50, 50)), float(rng.Between(0, 40))};
    c.nodes[1] = Point3{float(rng.Between(-200, 200)), float(rng.Between(-200, 200)), float(rng.Between(-20, 80))};
    c.nodes[2] = c.camera;  // on the camera plane
    c.nodes[3] = Point3{c.camera.x * 2, c.camera.y * 2, c.camera.z};
    c.nodes[4] = Point3{1e30f, -1e30f, 1e20f};
    c.nodes[5] = Point3{nan, 0, 0};
    c.nodes[6] = Point3{float(rng.Between(-5, 5)) * 1e-3f + c.camera.x, c.camera.y + 1e-4f, c.camera.z};
    return c;
}

/// The text colour a block draws in, as the canvas's contract gives it: each
/// channel times 65535 truncated toward zero, low 16 bits (0 when not
/// finite); alpha full.
BMM_Color_64 TextColour(const Color& c)
{
    auto channel = [](float v) -> WORD {
        if (!std::isfinite(v))
            return 0;
        double m = std::fmod(std::trunc(double(v) * 65535.0), 65536.0);
        if (m < 0)
            m += 65536.0;
        return WORD(m);
    };
    return BMM_Color_64{channel(c.r), channel(c.g), channel(c.b), 65535};
}

bool Terminated(const OverlaySettings& s)
{
    bool all = true;
    ForEachTextField(s, [&all](const char* field, size_t width) { all = all && std::memchr(field, 0, width); });
    return all;
}

/// The fields a render may change, put back to what they were.
OverlaySettings WithoutRenderWrites(OverlaySettings after, const OverlaySettings& before)
{
    after.x = before.x;
    after.y = before.y;
    after.font.lfHeight = before.font.lfHeight;
    return after;
}

std::string Describe(const FuzzCase& c, const OverlaySettings& loaded)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s; frame %s %d x %d%s; block: x %ld y %ld size %ld colour %g %g %g, face \"%.31s\" "
                  "height %ld width %ld escapement %ld orientation %ld weight %ld italic %u underline %u "
                  "strike-out %u charset %u precision %u/%u quality %u pitch %u, node \"%.40s\", lines of %u %u %u "
                  "%u %u bytes",
                  c.origin.c_str(),
                  c.kind == FrameKind::NoStorage    ? "without storage"
                  : c.kind == FrameKind::ClaimsHuge ? "claiming"
                                                    : "of",
                  c.width, c.height, c.renderInfo ? " with a camera" : "", long(loaded.x), long(loaded.y),
                  long(loaded.size), double(loaded.color.r), double(loaded.color.g), double(loaded.color.b),
                  loaded.font.lfFaceName, long(loaded.font.lfHeight), long(loaded.font.lfWidth),
                  long(loaded.font.lfEscapement), long(loaded.font.lfOrientation), long(loaded.font.lfWeight),
                  loaded.font.lfItalic, loaded.font.lfUnderline, loaded.font.lfStrikeOut, loaded.font.lfCharSet,
                  loaded.font.lfOutPrecision, loaded.font.lfClipPrecision, loaded.font.lfQuality,
                  loaded.font.lfPitchAndFamily, loaded.nodeName, unsigned(std::strlen(loaded.lines[0])),
                  unsigned(std::strlen(loaded.lines[1])), unsigned(std::strlen(loaded.lines[2])),
                  unsigned(std::strlen(loaded.lines[3])), unsigned(std::strlen(loaded.lines[4])));
    return text;
}

/// `from` with the five lines of `s` stamped at (x, y + i * size) from the
/// platform's own glyph bitmaps, as glyph_oracle's StampedLines does, except
/// that glyphs whose boxes lie outside the frame are not fetched (the platform
/// can take minutes over some of them). False when a glyph in view is longer
/// than 32767 pixels, which the platform cannot be trusted to fetch: no
/// oracle then.
bool ClippedStamp(const FramePixels& from, const OverlaySettings& s, FramePixels& out)
{
    out = from;
    LOGFONTA lf = s.font;
    lf.lfHeight = s.size;
    const BMM_Color_64 colour = TextColour(s.color);
    HFONT font = CreateFontIndirectA(&lf);
    HDC dc = GetDC(nullptr);
    HGDIOBJ previous = SelectObject(dc, font);
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    MAT2 identity{};
    identity.eM11.value = 1;
    identity.eM22.value = 1;
    bool ok = true;
    for (int i = 0; i < kLineCount && ok; ++i) {
        int64_t penX = s.x;
        int64_t penY = int64_t(s.y) + int64_t(i) * s.size;
        for (const char* p = s.lines[i]; *p && ok; ++p) {
            const UINT code = static_cast<unsigned char>(*p);
            GLYPHMETRICS gm{};
            const DWORD size = GetGlyphOutlineA(dc, code, GGO_BITMAP, &gm, 0, nullptr, &identity);
            const int64_t left = penX + gm.gmptGlyphOrigin.x;
            const int64_t top = penY + tm.tmAscent + tm.tmExternalLeading - gm.gmptGlyphOrigin.y;
            penX += gm.gmCellIncX;
            penY += gm.gmCellIncY;
            if (size == GDI_ERROR || size == 0 || left >= from.width || top >= from.height ||
                left + int64_t(gm.gmBlackBoxX) <= 0 || top + int64_t(gm.gmBlackBoxY) <= 0)
                continue;
            if (gm.gmBlackBoxX > 32767 || gm.gmBlackBoxY > 32767) {
                ok = false;
                break;
            }
            std::vector<BYTE> bits(size);
            GetGlyphOutlineA(dc, code, GGO_BITMAP, &gm, size, bits.data(), &identity);
            const size_t stride = ((size_t(gm.gmBlackBoxX) + 31) / 32) * 4;
            for (UINT r = 0; r < gm.gmBlackBoxY && (r + 1) * stride <= size; ++r)
                for (UINT c = 0; c < gm.gmBlackBoxX; ++c)
                    if (bits[r * stride + c / 8] & (0x80 >> (c % 8))) {
                        const int64_t x = left + c, y = top + r;
                        if (x >= 0 && x < from.width && y >= 0 && y < from.height)
                            out.at(int(x), int(y)) = colour;
                    }
        }
    }
    SelectObject(dc, previous);
    ReleaseDC(nullptr, dc);
    DeleteObject(font);
    return ok;
}

struct Totals {
    int64_t blocks = 0;
    int64_t refused = 0;
    int64_t faults = 0;
    int64_t outside = 0;
    int64_t refusedRows = 0;
    int64_t unbalanced = 0;
    int64_t wrong = 0;
    int64_t slow = 0;
    int64_t boxes = 0;
    int64_t exact = 0;
    int64_t glyphBlocks = 0;
    double slowest = 0;
};

/// The fuzzing set-up: guarded memory for the whole run, the module and one
/// filter made before any guard is laid on its imports.
class Fuzzer {
public:
    Fuzzer() : module_(LoadPlugin())
    {
        if (module_)
            filter_.reset(NewFilter(module_));
    }
    ~Fuzzer()
    {
        filter_.reset();
        if (module_)
            FreeLibrary(module_);
    }
    bool ok() const { return filter_ && memory_.ok(); }

    /// Renders one case; false with `problems` when a check failed.
    bool Run(const FuzzCase& c, Totals& t, std::string& problems, std::string* description);

private:
    FaultWatch watch_;  // first, so that the guard's handler is asked before it
    GuardedMemory memory_;
    HMODULE module_;
    std::unique_ptr<ImageFilter> filter_;
    OwnerWindow owner_;
};

bool Fuzzer::Run(const FuzzCase& c, Totals& t, std::string& problems, std::string* description)
{
    ImageFilter* f = filter_.get();
    Load(f, DefaultOverlaySettings());
    const bool taken = Load(f, c.block);
    const OverlaySettings loaded = Saved(f);
    if (description) {
        *description = Describe(c, loaded);
        for (int i = 0; i < kLineCount; ++i) {
            std::string escaped;
            for (const char* p = loaded.lines[i]; *p; ++p) {
                char hex[8];
                const unsigned char b = static_cast<unsigned char>(*p);
                std::snprintf(hex, sizeof hex, b >= 32 && b < 127 && b != '\\' ? "%c" : "\\x%02X", b);
                escaped += hex;
            }
            *description += "; line " + std::to_string(i) + " \"" + escaped + "\"";
        }
        std::printf("block seed %s: %s\n", Hex(c.seed).c_str(), description->c_str());
        std::fflush(stdout);
    }
    auto problem = [&problems](const std::string& p) { problems += "; " + p; };
    if (taken != (c.block.magic == kSettingsMagic))
        problem(std::string("LoadConfigure ") + (taken ? "took" : "refused") + " a block whose magic is " +
                Hex(c.block.magic));
    if (!taken) {
        ++t.refused;
        const OverlaySettings defaults = DefaultOverlaySettings();
        if (std::memcmp(&loaded, &defaults, sizeof loaded) != 0)
            problem("a refused block changed the settings");
    }

    Scene scene;
    for (size_t i = 0; i < sizeof c.nodes / sizeof c.nodes[0]; ++i)
        if (SceneNode* node = scene.AddNode(kNodeNames[i]))
            node->AddKey(0, c.nodes[i]);
    SetHostInterface(&scene);
    RenderInfo info = MakeRenderInfo(c.time, c.camera, c.target, c.fov, c.width, c.height);

    const int storageWidth = c.kind == FrameKind::NoStorage ? 0 : c.width;
    const int storageHeight = c.kind == FrameKind::NoStorage ? 0 : c.height;
    GuardedStorage storage(memory_, c.kind == FrameKind::ClaimsHuge ? 0 : storageWidth,
                           c.kind == FrameKind::ClaimsHuge ? 0 : storageHeight, c.renderInfo ? &info : nullptr);
    // A storage that claims more than it holds: its size, and no row.
    class Claiming : public BitmapStorage {
    public:
        Claiming(int w, int h, RenderInfo* ri) : w_(WORD(w)), h_(WORD(h)), ri_(ri) {}
        WORD Width() override { return w_; }
        WORD Height() override { return h_; }
        int ReadPixelRow(int, int, int, BMM_Color_64*) override { return ++requests, 0; }
        int WritePixelRow(int, int, int, const BMM_Color_64*) override { return ++requests, 0; }
        RenderInfo* GetRenderInfo() override { return ri_; }
        int requests = 0;

    private:
        WORD w_, h_;
        RenderInfo* ri_;
    } claiming(c.width, c.height, c.renderInfo ? &info : nullptr);

    Bitmap bitmap(c.kind == FrameKind::NoStorage    ? nullptr
                  : c.kind == FrameKind::ClaimsHuge ? static_cast<BitmapStorage*>(&claiming)
                                                    : &storage);
    FramePixels before;
    if (c.kind == FrameKind::Pixels) {
        if (!storage.HasPixels()) {
            problem("the test could not have the frame's memory");
            return false;
        }
        before = PatternFrame(c.width, c.height);
        std::copy(before.pixels.begin(), before.pixels.end(), storage.Pixels());
    }
    f->SetSource(&bitmap);

    memory_.ResetCounts();
    const int faultsBefore = watch_.Faults();
    int answer;
    double seconds;
    size_t boxes;
    {
        PlatformLedger ledger(module_);
        GuardedHeap heap(module_, memory_);
        if (!ledger.Installed() || !heap.ok()) {
            problem("the module's imports could not be watched");
            return false;
        }
        const double start = Now();
        answer = f->RenderFrame(owner_.window);
        seconds = Now() - start;
        boxes = ledger.messageBoxes.size();
        t.glyphBlocks += heap.globalAllocs;
        if (!ledger.AllReleased() || heap.LiveBlocks() != 0 || heap.LiveLocks() != 0 || heap.unmatchedUnlocks ||
            heap.freedWhileLocked) {
            ++t.unbalanced;
            problem("not all given back: " + ledger.Describe() + "; guarded blocks live " +
                    std::to_string(heap.LiveBlocks()) + ", locks live " + std::to_string(heap.LiveLocks()) +
                    ", unlocks without a lock " + std::to_string(heap.unmatchedUnlocks) + ", freed while locked " +
                    std::to_string(heap.freedWhileLocked));
        }
    }
    f->SetSource(nullptr);
    SetHostInterface(nullptr);
    ++t.blocks;
    t.boxes += int64_t(boxes);

    if (watch_.Faults() != faultsBefore) {
        ++t.faults;
        problem(std::to_string(watch_.Faults() - faultsBefore) + " faults raised");
    }
    const int outside = memory_.Writes() + memory_.Reads() + memory_.DamagedSlack();
    if (outside) {
        ++t.outside;
        problem(std::to_string(memory_.Writes()) + " writes and " + std::to_string(memory_.Reads()) +
                " reads outside the guarded blocks, " + std::to_string(memory_.DamagedSlack()) +
                " blocks written before their start (first: " + memory_.FirstHit() + ")");
    }
    if (storage.refusedRequests || claiming.requests) {
        ++t.refusedRows;
        problem(std::to_string(storage.refusedRequests + claiming.requests) + " row requests outside the frame");
    }
    if (seconds > t.slowest)
        t.slowest = seconds;
    if (seconds > kFrameTimeLimit) {
        ++t.slow;
        char text[64];
        std::snprintf(text, sizeof text, "the frame took %.2f s", seconds);
        problem(text);
    }

    const int expectedAnswer = c.kind == FrameKind::ClaimsHuge ? 0 : 1;
    bool wrong = answer != expectedAnswer;
    if (wrong)
        problem("answered " + std::to_string(answer) + ", " + std::to_string(expectedAnswer) + " expected");
    if (c.kind == FrameKind::Pixels) {
        if (storage.rowsRead != c.height || storage.rowsWritten != (answer ? c.height : 0)) {
            wrong = true;
            problem(std::to_string(storage.rowsRead) + " rows read and " + std::to_string(storage.rowsWritten) +
                    " written of " + std::to_string(c.height));
        }
        const BMM_Color_64 colour = TextColour(loaded.color);
        int64_t strays = 0;
        int64_t firstStray = -1;
        for (size_t i = 0; i < before.pixels.size(); ++i) {
            const BMM_Color_64& p = storage.Pixels()[i];
            if (p == before.pixels[i] || (answer == 1 && p == colour))
                continue;
            if (strays++ == 0)
                firstStray = int64_t(i);
        }
        if (strays) {
            wrong = true;
            problem(std::to_string(strays) + " pixels neither as they were nor the text colour, the first at (" +
                    std::to_string(firstStray % c.width) + ", " + std::to_string(firstStray / c.width) + ")");
        }
        // Pixel for pixel against the platform's glyphs, where that is quick.
        const bool small = int64_t(c.width) * c.height <= 256 * 256 && std::abs(loaded.size) <= 256;
        const bool plainColour = loaded.color.r >= 0 && loaded.color.r <= 1 && loaded.color.g >= 0 &&
                                 loaded.color.g <= 1 && loaded.color.b >= 0 && loaded.color.b <= 1;
        FramePixels expected;
        if ((c.seed % 8 == 0 || description) && small && plainColour && boxes == 0 && answer == 1 &&
            ClippedStamp(before, Saved(f), expected)) {
            ++t.exact;
            const std::string diff = FirstDifferences(expected, storage.Pixels(), 3);
            if (!diff.empty()) {
                wrong = true;
                problem("the frame differs from the platform's glyphs: " + diff);
            }
        }
    }
    if (wrong)
        ++t.wrong;

    const OverlaySettings after = Saved(f);
    const OverlaySettings unwritten = WithoutRenderWrites(after, loaded);
    if (after.magic != kSettingsMagic || !Terminated(after) || std::memcmp(&loaded, &unwritten, sizeof after) != 0)
        problem("the render changed the settings beyond the position and the font height");
    if (answer == 1 && c.kind != FrameKind::ClaimsHuge && after.font.lfHeight != loaded.size)
        problem("the font height is not the size after the render");
    if (loaded.nodeName[0] == '\0' && (after.x != loaded.x || after.y != loaded.y))
        problem("a block without an anchor moved");
    return problems.empty();
}

}  // namespace

uint64_t FuzzBlockSeed(uint64_t runSeed, int64_t index)
{
    Rng rng(runSeed ^ (uint64_t(index) * 0xD1B54A32D192ED03ull));
    return rng.Next();
}

int RunBlockFuzz(const WorkOrder& order)
{
    Fuzzer fuzzer;
    if (!fuzzer.ok()) {
        ReportFinding("block fuzz: VELMARK.FLT cannot be loaded, or the guard cannot be laid");
        return 1;
    }
    double slowest = 0;
    for (int64_t i = order.from; i < order.to; ++i) {
        // The regression blocks first, then the run's own.
        const int64_t regressions = int64_t(kFuzzRegressionSeeds.size());
        const uint64_t seed =
            i < regressions ? kFuzzRegressionSeeds[size_t(i)] : FuzzBlockSeed(order.seed, i - regressions);
        ReportCase(i, "block seed " + Hex(seed));
        Totals t;
        std::string problems;
        if (!fuzzer.Run(MakeCase(seed), t, problems, nullptr))
            ReportFinding("block fuzz: block seed " + Hex(seed) + " (replay: --replay-block " + Hex(seed) +
                          "):" + problems.substr(1));
        ReportTally({{"blocks", t.blocks},
                     {"refused", t.refused},
                     {"faults", t.faults},
                     {"outside", t.outside},
                     {"rowsoutside", t.refusedRows},
                     {"unbalanced", t.unbalanced},
                     {"wrong", t.wrong},
                     {"slow", t.slow},
                     {"boxes", t.boxes},
                     {"exact", t.exact},
                     {"glyphblocks", t.glyphBlocks}});
        if (t.slowest > slowest) {
            slowest = t.slowest;
            ReportSlowest(t.slowest, "block seed " + Hex(seed));
        }
    }
    return 0;
}

int ReplayFuzzBlock(uint64_t blockSeed)
{
    Fuzzer fuzzer;
    if (!fuzzer.ok()) {
        std::printf("VELMARK.FLT cannot be loaded, or the guard cannot be laid\n");
        return 2;
    }
    Totals t;
    std::string problems, description;
    const bool ok = fuzzer.Run(MakeCase(blockSeed), t, problems, &description);
    std::printf("%s in %.3f s\n", ok ? "every check held" : ("failed:" + problems.substr(1)).c_str(), t.slowest);
    return ok ? 0 : 1;
}

}  // namespace campaign
