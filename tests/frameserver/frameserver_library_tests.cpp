// The frame server's readers in-process: scene files, settings JSON, text of a
// code page and frame patterns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "batch/common/batch_error.h"
#include "batch/common/code_page.h"
#include "batch/common/frame_pattern.h"
#include "batch/common/json_reading.h"
#include "batch/frameserver/scene_file.h"
#include "batch/frameserver/settings_block.h"
#include "batch/frameserver/text.h"
#include "hostlib/hostlib.h"

namespace {

/// The message of the BatchError that `f` throws, "" when it throws none.
template <class F>
std::string ErrorOf(F f)
{
    try {
        f();
    } catch (const BatchError& e) {
        return e.what();
    }
    return "";
}

const char* const kCamera = R"("camera": {"position": [0, -10, 0], "target": [0, 0, 0], "fov": 60})";

std::string SceneWith(const std::string& nodes) { return std::string("{") + kCamera + ", \"nodes\": " + nodes + "}"; }

TEST(SceneFile, ErrorsNameTheFileAndThePlace)
{
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"[1, 2]", "s.json: expected an object, found an array"},
        {R"({"fps": 24})", "s.json: missing field \"camera\""},
        {R"({"fps": 0, )" + std::string(kCamera) + "}", "s.json: fps: expected a frame rate above 0"},
        {R"({"camera": {"position": [0, 0], "target": [0, 1, 0], "fov": 60}})",
         "s.json: camera.position: expected [x, y, z], found 2 numbers"},
        {R"({"camera": {"position": [0, 1, 0], "target": [0, 1, 0], "fov": 60}})",
         "s.json: camera.target: the camera's target is its own position"},
        {R"({"camera": {"position": [0, 0, 0], "target": [0, 1, 0], "fov": 180}})",
         "s.json: camera.fov: expected a horizontal field of view in degrees"},
        // The camera and the nodes are held in single precision: what it cannot hold is refused, not
        // made infinite, 0 or 180.
        {R"({"camera": {"position": [0, -1e39, 0], "target": [0, 1, 0], "fov": 60}})",
         "s.json: camera.position[1]: -1e+39 is beyond the coordinates a scene can hold"},
        {R"({"camera": {"position": [0, 0, 0], "target": [0, 1, 0], "fov": 179.99999999}})",
         "s.json: camera.fov: expected a horizontal field of view in degrees, above 0 and below 180, found "
         "179.99999999 (180 in single precision)"},
        {R"({"camera": {"position": [0, 0, 0], "target": [0, 1, 0], "fov": 1e-50}})",
         "s.json: camera.fov: expected a horizontal field of view in degrees, above 0 and below 180, found "
         "1e-50 (0 in single precision)"},
        {SceneWith(R"([{"name": "a", "keys": [{"frame": 1, "position": [0, 0, 3.5e38]}]}])"),
         "s.json: nodes[0].keys[0].position[2]: 3.5e+38 is beyond the coordinates a scene can hold"},
        {R"({"camera": {"position": [0, 0, 0], "target": [0, 1, 0], "fov": "wide"}})",
         "s.json: camera.fov: expected a number, found a string"},
        {R"({"camera": {"position": [0, 0, 0], "target": [0, 1, 0], "fov": 60, "roll": 0}})",
         "s.json: camera: unknown field \"roll\""},
        {SceneWith(R"([{"position": [0, 0, 0]}])"), "s.json: nodes[0]: missing field \"name\""},
        {SceneWith(R"([{"name": "", "position": [0, 0, 0]}])"), "s.json: nodes[0].name: a node needs a name"},
        {SceneWith(R"([{"name": "a"}])"), "s.json: nodes[0]: missing field \"position\" or \"keys\""},
        {SceneWith(R"([{"name": "a", "position": [0, 0, 0], "keys": []}])"),
         "s.json: nodes[0]: give either position or keys, not both"},
        {SceneWith(R"([{"name": "a", "keys": []}])"), "s.json: nodes[0].keys: expected at least one key"},
        {SceneWith(
             R"([{"name": "a", "position": [0, 0, 0]}, {"name": "b", "keys": [{"frame": "1", "position": [0, 0, 0]}]}])"),
         "s.json: nodes[1].keys[0].frame: expected a number, found a string"},
        {SceneWith(
             R"([{"name": "a", "keys": [{"frame": 1, "position": [0, 0, 0]}, {"frame": 1, "position": [1, 0, 0]}]}])"),
         "s.json: nodes[0].keys[1].frame: keys[0] is at the same frame"},
        {SceneWith(R"([{"name": "a", "keys": [{"frame": 1}]}])"),
         "s.json: nodes[0].keys[0]: missing field \"position\""},
        {SceneWith(R"([{"name": "a", "position": [0, 0, 0]}, {"name": "a", "position": [1, 0, 0]}])"),
         "s.json: nodes[1].name: \"a\" is already the name of nodes[0]"},
        {SceneWith(R"([{"name": "a", "postion": [0, 0, 0]}])"), "s.json: nodes[0]: unknown field \"postion\""},
        {SceneWith(R"([{"name": "a", "position": [0, 0, 0], "hidden": 1}])"),
         "s.json: nodes[0].hidden: expected true or false, found a number"},
        {"{\"fps\": 24,\n \"camera\": }", "s.json: not valid JSON: line 2, column"},
        // A key twice in one object, whose first value the library would drop without a word; keys
        // compare as decoded, and the same key in different objects is no duplicate.
        {R"({"fps": 24, "fps": 30, )" + std::string(kCamera) + "}", "s.json: the field \"fps\" is given twice"},
        {R"({"camera": {"position": [0, -10, 0], "target": [0, 0, 0], "fov": 60, "fov": 90}})",
         "s.json: camera: the field \"fov\" is given twice"},
        {SceneWith(R"([{"name": "a", "position": [0, 0, 0]}, {"name": "b", "position": [0, 0, 0], "n\u0061me": "c"}])"),
         "s.json: nodes[1]: the field \"name\" is given twice"},
        {SceneWith(R"([{"name": "a", "keys": [{"frame": 0, "position": [0, 0, 0]}, [], {"frame": 2, "frame": 3}]}])"),
         "s.json: nodes[0].keys[2]: the field \"frame\" is given twice"},
        // Deep nesting is refused before the library builds a level of it; brackets in strings do not count.
        {std::string(kMaxSceneBytes, '['),
         "s.json: not valid here: arrays and objects nested more than 64 deep, at line 1, column 65"},
        {"{\"nodes\":\n  " + std::string(70, '['),
         "s.json: not valid here: arrays and objects nested more than 64 deep, at line 2, column 66"},
        {"[\"" + std::string(100, '[') + "\\\"\"]", "s.json: expected an object, found an array"},
        {std::string(kMaxSceneBytes + 1, ' '), "s.json: too large: a scene file is at most 32 MiB"},
    };
    for (const Case& c : cases) {
        const std::string message = ErrorOf([&] { ParseScene(c.text, "s.json", kDefaultCodePage); });
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.text << "\n  gave: " << message;
    }
}

TEST(SceneFile, KeysInterpolateByFrameAndHoldOutsideTheirRange)
{
    const SceneFile s = ParseScene(R"({"fps": 25, )" + std::string(kCamera) + R"(, "nodes": [
        {"name": "moving", "keys": [{"frame": 10, "position": [10, 20, 30]}, {"frame": 0, "position": [0, 0, 0]}],
         "frozen": true},
        {"name": "still", "position": [1, 2, 3], "hidden": true}]})",
                                   "s.json", kDefaultCodePage);
    EXPECT_EQ(s.fps, 25.0);
    EXPECT_EQ(FrameTime(5, s.fps), 960);
    auto* moving = static_cast<SceneNode*>(s.scene->FindNodeByName("moving"));
    auto* still = static_cast<SceneNode*>(s.scene->FindNodeByName("still"));
    ASSERT_TRUE(moving && still);
    struct Expect {
        double frame;
        float x;
    };
    for (const Expect& e : {Expect{-5, 0.0f}, Expect{0, 0.0f}, Expect{2.5, 2.5f}, Expect{5, 5.0f}, Expect{10, 10.0f},
                            Expect{40, 10.0f}}) {
        const Point3 p = moving->NodeWorldTransform(FrameTime(e.frame, s.fps), nullptr).GetTrans();
        EXPECT_FLOAT_EQ(p.x, e.x) << "frame " << e.frame;
        EXPECT_FLOAT_EQ(p.z, 3.0f * e.x) << "frame " << e.frame;
    }
    EXPECT_FLOAT_EQ(still->PositionAt(FrameTime(99, s.fps)).z, 3.0f);
    EXPECT_TRUE(moving->frozen && !moving->hidden && still->hidden && !still->frozen);
    EXPECT_EQ(ParseScene("{" + std::string(kCamera) + "}", "s.json", kDefaultCodePage).fps, kDefaultFps);
}

TEST(SceneFile, FrameTimesRoundToTheNearestTick)
{
    struct Case {
        double frame;
        double fps;
        int ticks;
    };
    // 4800 ticks a second; most of these rates do not divide it.
    for (const Case& c :
         {Case{1, 7, 686}, Case{2, 7, 1371}, Case{5, 7, 3429}, Case{0.5, 7, 343}, Case{1, 30000.0 / 1001, 160},
          Case{1, 24000.0 / 1001, 200}, Case{1, 9600, 1}, Case{1, 14400, 0}, Case{-1, 7, -686}, Case{48, 25, 9216}}) {
        EXPECT_EQ(FrameTime(c.frame, c.fps), c.ticks) << "frame " << c.frame << " at " << c.fps << " fps";
    }
    // The frames' render information and the keys' times are those times: a node keyed at x = 0 at
    // frame 0 and x = 4800 at frame 7 is at x = its frame's ticks.
    const SceneFile s = ParseScene(R"({"fps": 7, )" + std::string(kCamera) + R"(, "nodes": [{"name": "n", "keys": [
        {"frame": 0, "position": [0, 0, 0]}, {"frame": 7, "position": [4800, 0, 0]}]}]})",
                                   "s.json", kDefaultCodePage);
    auto* node = static_cast<SceneNode*>(s.scene->FindNodeByName("n"));
    ASSERT_TRUE(node);
    for (const int frame : {1, 2, 5}) {
        const RenderInfo info = s.RenderInfoOf(frame, 64, 48);
        EXPECT_EQ(info.renderTime, FrameTime(frame, 7)) << "frame " << frame;
        EXPECT_FLOAT_EQ(node->PositionAt(info.renderTime).x, float(FrameTime(frame, 7))) << "frame " << frame;
    }
}

OverlaySettings UnusualBlock()
{
    OverlaySettings s;
    OverlaySettings zero{};
    s = zero;
    s.magic = kSettingsMagic;
    std::strcpy(s.nodeName, "Sphere 01");
    s.x = -2147483647 - 1;
    s.y = 2147483647;
    s.color = Color(0.1f, -0.5f, 1.5f);
    std::strcpy(s.lines[0], "first");
    std::strcpy(s.lines[3], "fourth, \"quoted\" \\ line");
    s.font.lfHeight = -12;
    s.font.lfWeight = 700;
    s.font.lfItalic = 255;
    s.font.lfCharSet = 1;
    std::strcpy(s.font.lfFaceName, "Courier New");
    s.size = -3;
    return s;
}

TEST(SettingsJson, EveryFieldRoundTripsByteForByte)
{
    const OverlaySettings original = UnusualBlock();
    OverlaySettings other;
    std::memset(static_cast<void*>(&other), 0x5A, sizeof other);
    const OverlaySettings back =
        SettingsFromJson(nlohmann::json::parse(SettingsToJson(original, kDefaultCodePage).dump()), other, "a.json",
                         kDefaultCodePage);
    EXPECT_EQ(std::memcmp(&back, &original, sizeof back), 0);
    EXPECT_EQ(SettingsToJson(original, kDefaultCodePage)["color"]["r"].dump(), "0.1");
}

TEST(SettingsJson, ChannelsBeyondSinglePrecisionAreRefusedNotMadeInfinite)
{
    for (const char* json :
         {R"({"color": {"r": 1e39}})", R"({"color": {"g": -3.5e38}})", R"({"color": {"b": 1e308}})"}) {
        const std::string message =
            ErrorOf([&] { SettingsFromJson(nlohmann::json::parse(json), UnusualBlock(), "a.json", kDefaultCodePage); });
        EXPECT_EQ(message.rfind("a.json: color.", 0), 0u) << json << "\n  gave: " << message;
        EXPECT_NE(message.find("out of range"), std::string::npos) << json << "\n  gave: " << message;
    }
    // The largest channel shows as 3.4028235e38, above the float's largest as a
    // double; it reads back as that largest float.
    OverlaySettings block = UnusualBlock();
    block.color.r = std::numeric_limits<float>::max();
    block.color.g = -std::numeric_limits<float>::max();
    const std::string shown = SettingsToJson(block, kDefaultCodePage).dump();
    const OverlaySettings back =
        SettingsFromJson(ParseJsonText(shown, "a.json"), UnusualBlock(), "a.json", kDefaultCodePage);
    EXPECT_EQ(back.color.r, std::numeric_limits<float>::max()) << shown;
    EXPECT_EQ(back.color.g, -std::numeric_limits<float>::max()) << shown;
}

TEST(SettingsJson, ChannelsThatAreNotFiniteRoundTripAsText)
{
    OverlaySettings block = UnusualBlock();
    block.color = Color(std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity());
    const std::string shown = SettingsToJson(block, kDefaultCodePage).dump();
    const OverlaySettings back =
        SettingsFromJson(ParseJsonText(shown, "a.json"), UnusualBlock(), "a.json", kDefaultCodePage);
    EXPECT_EQ(SettingsToJson(back, kDefaultCodePage).dump(), shown);
    EXPECT_TRUE(std::isnan(back.color.r));
    EXPECT_EQ(SettingsToJson(block, kDefaultCodePage)["color"].dump(), R"({"r":"NaN","g":"Infinity","b":"-Infinity"})");
}

TEST(CodePageText, ConvertsExactlyOrNotAtAll)
{
    struct Case {
        const char* label;
        const char* utf8;
        uint32_t codePage;
        bool exact;
        const char* bytes;  ///< the code-page text when exact
    };
    const Case cases[] = {
        {"double-byte characters, trail bytes below 0x80 among them",
         "\xEF\xBD\xB1\xE3\x82\xBD\xE8\xA1\xA8"
         "A",
         932, true, "\xB1\x83\x5C\x95\x5C\x41"},  // ｱソ表A
        {"a Western letter", "caf\xC3\xA9", 1252, true, "caf\xE9"},
        {"no best fit: a with macron is not a", "\xC4\x81", 1252, false, ""},
        {"a letter 932 lacks", "caf\xC3\xA9", 932, false, ""},
        {"the euro sign, which 932 lacks", "\xE2\x82\xAC", 932, false, ""},
        {"not UTF-8", "\xFF", 1252, false, ""},
    };
    for (const Case& c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(CodePageFromUtf8(c.utf8, c.codePage, out), c.exact) << c.label;
        EXPECT_EQ(out, c.exact ? std::string(c.bytes) : std::string("unchanged")) << c.label;
        std::string back;
        if (c.exact) {
            EXPECT_TRUE(Utf8FromCodePage(out.data(), out.size(), c.codePage, back)) << c.label;
            EXPECT_EQ(back, c.utf8) << c.label;
        }
    }
    // Text that is none of the code page's, as a block may hold it: U+FFFD for
    // each such character, the rest converted.
    std::string back;
    EXPECT_FALSE(Utf8FromCodePage("A\x83", 2, 932, back));  // a lead byte at the end
    EXPECT_EQ(back, "A\xEF\xBF\xBD");
    std::string every;
    for (int b = 1; b < 256; ++b)
        every.push_back(char(b));
    EXPECT_TRUE(Utf8FromCodePage(every.data(), every.size(), 1252, back));  // in 1252 every byte is a character
}

TEST(JsonText, NumbersBeyondTheDoubleRangeAreAnErrorNamingTheFile)
{
    for (const char* text : {R"({"x": 1e400})", R"({"fps": -1e999})"})
        EXPECT_EQ(ErrorOf([&] { ParseJsonText(text, "a.json"); }).rfind("a.json: not valid JSON: ", 0), 0u) << text;
}

TEST(JsonText, LongNumbersAreRefusedBeforeTheyAreRead)
{
    // This runtime reads a number of a million digits in about a minute; one of
    // 2000 it would take as 0.5.
    const std::string number = "0.5" + std::string(2000, '0');
    EXPECT_EQ(ErrorOf([&] { ParseJsonText("{\"color\":\n {\"r\": " + number + "}}", "a.json"); }),
              "a.json: not valid here: a number of more than 1000 characters, at line 2, column 8");
    // Digits in strings are text, and a number of a few dozen is a number.
    EXPECT_EQ(ErrorOf([&] {
                  ParseJsonText("[\"" + std::string(5000, '9') + "\", " + std::string(40, '1') + "]", "a.json");
              }),
              "");
}

TEST(JsonText, ErrorsQuoteOnlyAFewDozenCharactersOfTheDocument)
{
    for (const std::string& text :
         {"{\"nodeName\": \"" + std::string(100000, 'a') + "\x01\"}", "{\"x\": 1" + std::string(900, '0') + "}"}) {
        const std::string message = ErrorOf([&] { ParseJsonText(text, "a.json"); });
        EXPECT_EQ(message.rfind("a.json: not valid JSON: ", 0), 0u) << message.substr(0, 200);
        EXPECT_LT(message.size(), 300u) << message.substr(0, 400);
    }
}

TEST(HostLibrary, MemoryThatCannotBeHadIsAFailureValueNotAnException)
{
    // 65535 x 65535 pixels of 8 bytes are beyond a 32-bit process; were the
    // library to throw, this module could not catch it.
    MemoryStorage storage(65535, 65535);
    EXPECT_FALSE(storage.HasPixels());
    EXPECT_EQ(storage.Width(), 0);
    EXPECT_EQ(storage.Height(), 0);
    BMM_Color_64 pixel{};
    EXPECT_EQ(storage.ReadPixelRow(0, 0, 1, &pixel), 0);
}

TEST(SettingsJson, ErrorsNameThePlace)
{
    struct Case {
        const char* json;
        const char* message;
    };
    const std::string line255(255, 'x'), line256(256, 'x');
    const Case cases[] = {
        {R"({"colour": {}})", "a.json: unknown field \"colour\""},
        {R"({"x": 1.5})", "a.json: x: expected a whole number, found 1.5"},
        {R"({"y": 4294967296})", "a.json: y: out of range"},
        {R"({"font": {"lfItalic": 256}})", "a.json: font.lfItalic: out of range: 256 is not in 0 to 255"},
        {R"({"font": {"lfFaceName": "0123456789012345678901234567890X"}})",
         "a.json: font.lfFaceName: 32 bytes do not fit; the field holds 31"},
        {R"({"lines": ["a", "b", "c", "d", "e", "f"]})", "a.json: lines: the block holds 5 lines, found 6"},
        {R"({"lines": ["a", 2]})", "a.json: lines[1]: expected a string, found a number"},
        {R"({"magic": "0xZZ"})", "a.json: magic: expected a number or a hexadecimal string"},
        // The digits alone: the C library's reader would take a sign or spaces too.
        {R"({"magic": "0x-1"})", "a.json: magic: expected a number or a hexadecimal string"},
        {R"({"magic": "0x+1F"})", "a.json: magic: expected a number or a hexadecimal string"},
        {R"({"magic": "0x 1"})", "a.json: magic: expected a number or a hexadecimal string"},
        {R"({"color": {"r": "red"}})", "a.json: color.r: expected a number, found a string"},
    };
    for (const Case& c : cases) {
        const std::string message = ErrorOf(
            [&] { SettingsFromJson(nlohmann::json::parse(c.json), UnusualBlock(), "a.json", kDefaultCodePage); });
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.json << "\n  gave: " << message;
    }
    const OverlaySettings fits =
        SettingsFromJson(nlohmann::json::parse("{\"lines\": [\"" + line255 + "\"], \"nodeName\": \"" +
                                               std::string(259, 'n') + "\"}"),
                         UnusualBlock(), "a.json", kDefaultCodePage);
    EXPECT_EQ(std::string(fits.lines[0]), line255);
    EXPECT_EQ(std::string(fits.lines[3]), "fourth, \"quoted\" \\ line");  // lines after the given ones stay
    EXPECT_NE(ErrorOf([&] {
                  SettingsFromJson(nlohmann::json::parse("{\"lines\": [\"" + line256 + "\"]}"), UnusualBlock(),
                                   "a.json", kDefaultCodePage);
              }),
              "");
}

TEST(FramePattern, NamesFramesAndRangesParse)
{
    struct Case {
        const char* pattern;
        int frame;
        const char* path;
    };
    for (const Case& c : {Case{"shot_%04d.png", 7, "shot_0007.png"}, Case{"%d.png", 1234, "1234.png"},
                          Case{"a_%%_%03d.png", 5, "a_%_005.png"}, Case{"50%.png", 3, "50%.png"},
                          Case{"%%d_%0d.png", 3, "%%d_%0d.png"}, Case{"f%1d_%%%d", 42, "f%1d_%42"}}) {
        EXPECT_EQ(FramePattern::Parse(c.pattern, "--in").PathOf(c.frame), c.path) << c.pattern;
    }
    EXPECT_EQ(ErrorOf([] { FramePattern::Parse("a_%d_%04d.png", "--out"); }),
              "--out \"a_%d_%04d.png\": more than one frame-number field (%d or %0Nd)");

    const FrameList r = FrameList::Parse("3-7");
    EXPECT_EQ(r.First(), 3);
    EXPECT_EQ(r.Count(), 5u);
    EXPECT_EQ(FrameList::Parse("12").Count(), 1u);
    for (const char* bad : {"7-3", "a-b", "--3", "1-", "", "1-2-3", "1.5"})
        EXPECT_NE(ErrorOf([&] { FrameList::Parse(bad); }), "") << bad;
}

}  // namespace
