#include "standin/batch/settings_block.h"

#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "standin/batch/batch_error.h"
#include "standin/batch/files.h"
#include "standin/batch/json_reading.h"
#include "standin/batch/text.h"

namespace {

struct FontIntField {
    const char* name;
    size_t offset;
    bool isByte;  ///< a BYTE field; else a LONG
};

#define VM_FONT_FIELD(field, isByte) {#field, offsetof(LOGFONTA, field), isByte}
const FontIntField kFontFields[] = {
    VM_FONT_FIELD(lfHeight, false),        VM_FONT_FIELD(lfWidth, false),
    VM_FONT_FIELD(lfEscapement, false),    VM_FONT_FIELD(lfOrientation, false),
    VM_FONT_FIELD(lfWeight, false),        VM_FONT_FIELD(lfItalic, true),
    VM_FONT_FIELD(lfUnderline, true),      VM_FONT_FIELD(lfStrikeOut, true),
    VM_FONT_FIELD(lfCharSet, true),        VM_FONT_FIELD(lfOutPrecision, true),
    VM_FONT_FIELD(lfClipPrecision, true),  VM_FONT_FIELD(lfQuality, true),
    VM_FONT_FIELD(lfPitchAndFamily, true),
};
#undef VM_FONT_FIELD

int64_t GetFontInt(const LOGFONTA& font, const FontIntField& f)
{
    const auto* base = reinterpret_cast<const uint8_t*>(&font) + f.offset;
    if (f.isByte)
        return *base;
    LONG v;
    std::memcpy(&v, base, sizeof v);
    return v;
}

void SetFontInt(LOGFONTA& font, const FontIntField& f, int64_t value)
{
    auto* base = reinterpret_cast<uint8_t*>(&font) + f.offset;
    if (f.isByte) {
        *base = uint8_t(value);
    } else {
        const LONG v = LONG(value);
        std::memcpy(base, &v, sizeof v);
    }
}

DWORD ReadMagic(const JsonPlace& place)
{
    if (place.Value().is_string()) {
        const std::string text = place.String();
        unsigned long v = 0;
        char tail = 0;
        if ((text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) && text.size() > 2 &&
            text.size() <= 10 && std::sscanf(text.c_str() + 2, "%lx%c", &v, &tail) == 1)
            return DWORD(v);
        place.Fail("expected a number or a hexadecimal string such as \"0x6FE90E10\"");
    }
    return DWORD(place.Integer(0, 0xFFFFFFFFll));
}

void SetJsonText(const JsonPlace& place, char* field, size_t width)
{
    const std::string text = place.String();
    try {
        SetTextField(field, width, text, "");
    } catch (const BatchError& e) {
        std::string why = e.what();
        if (why.rfind(": ", 0) == 0)
            why = why.substr(2);
        place.Fail(why);
    }
}

/// The shortest decimal that reads back as exactly `v`, as a double: 0.1f shows
/// as 0.1, not as 0.10000000149011612.
double ShortestDecimal(float v)
{
    char text[32];
    for (int precision = 1; precision <= 9; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, double(v));
        if (std::strtof(text, nullptr) == v)
            return std::strtod(text, nullptr);
    }
    return double(v);
}

/// A colour channel as JSON: the shortest decimal, or for a channel that is
/// not finite the text "NaN", "Infinity" or "-Infinity" (JSON has no such
/// numbers), which ChannelFromJson reads back.
nlohmann::ordered_json ChannelJson(float v)
{
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "Infinity" : "-Infinity";
    return ShortestDecimal(v);
}

float ChannelFromJson(const JsonPlace& place)
{
    if (place.Value().is_string()) {
        const std::string text = place.Value().get<std::string>();
        if (text == "NaN")
            return std::numeric_limits<float>::quiet_NaN();
        if (text == "Infinity")
            return std::numeric_limits<float>::infinity();
        if (text == "-Infinity")
            return -std::numeric_limits<float>::infinity();
        place.Fail("expected a number, found a string (a channel that is not finite is \"NaN\", "
                   "\"Infinity\" or \"-Infinity\")");
    }
    return float(place.Number());
}

}  // namespace

OverlaySettings ReadSettingsFile(const std::string& path)
{
    std::vector<uint8_t> data;
    std::string problem;
    if (!ReadFileHead(path, kSettingsBlockSize + 1, data, problem))
        throw BatchError(path + ": " + problem);
    return SettingsFromFileBytes(std::string(data.begin(), data.end()), path);
}

OverlaySettings SettingsFromFileBytes(const std::string& data, const std::string& path)
{
    if (data.size() != kSettingsBlockSize) {
        const std::string found = data.size() > kSettingsBlockSize
                                      ? "more than " + std::to_string(kSettingsBlockSize) + " bytes"
                                      : std::to_string(data.size()) + " bytes";
        throw BatchError(path + ": not a settings block (" + found + "; a block is " +
                         std::to_string(kSettingsBlockSize) + " bytes)");
    }
    OverlaySettings s;
    std::memcpy(&s, data.data(), kSettingsBlockSize);
    return s;
}

void WriteSettingsFile(const std::string& path, const OverlaySettings& settings)
{
    std::string problem;
    if (!WriteFileAtomically(path, &settings, kSettingsBlockSize, problem))
        throw BatchError(path + ": " + problem);
}

std::string MagicText(DWORD magic)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(magic));
    return text;
}

std::string TextOfField(const char* field, size_t width)
{
    return Utf8FromHostText(field, strnlen(field, width));
}

void SetTextField(char* field, size_t width, const std::string& text, const std::string& what)
{
    std::string host;
    if (!HostTextFromUtf8(text, host))
        throw BatchError(what + ": " + Quoted(text) + " has characters outside the host's code page");
    if (host.find('\0') != std::string::npos)
        throw BatchError(what + ": the text holds a zero byte");
    if (host.size() > width - 1)
        throw BatchError(what + ": " + std::to_string(host.size()) + " bytes do not fit; the field holds " +
                         std::to_string(width - 1));
    std::memset(field, 0, width);
    std::memcpy(field, host.data(), host.size());
}

nlohmann::ordered_json SettingsToJson(const OverlaySettings& s)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["magic"] = MagicText(s.magic);
    j["nodeName"] = TextOfField(s.nodeName, sizeof s.nodeName);
    j["x"] = s.x;
    j["y"] = s.y;
    j["color"] = {{"r", ChannelJson(s.color.r)}, {"g", ChannelJson(s.color.g)}, {"b", ChannelJson(s.color.b)}};
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    for (const auto& line : s.lines)
        lines.push_back(TextOfField(line, sizeof line));
    j["lines"] = lines;
    nlohmann::ordered_json font = nlohmann::ordered_json::object();
    for (const FontIntField& f : kFontFields)
        font[f.name] = GetFontInt(s.font, f);
    font["lfFaceName"] = TextOfField(s.font.lfFaceName, sizeof s.font.lfFaceName);
    j["font"] = font;
    j["size"] = s.size;
    return j;
}

OverlaySettings SettingsFromJson(const nlohmann::json& doc, const OverlaySettings& defaults,
                                 const std::string& name)
{
    OverlaySettings s = defaults;
    const JsonPlace top(name, doc);
    top.ExpectObject({"magic", "nodeName", "x", "y", "color", "lines", "font", "size"});
    if (top.Has("magic"))
        s.magic = ReadMagic(top.Field("magic"));
    if (top.Has("nodeName"))
        SetJsonText(top.Field("nodeName"), s.nodeName, sizeof s.nodeName);
    if (top.Has("x"))
        s.x = int32_t(top.Field("x").Integer(INT32_MIN, INT32_MAX));
    if (top.Has("y"))
        s.y = int32_t(top.Field("y").Integer(INT32_MIN, INT32_MAX));
    if (top.Has("size"))
        s.size = int32_t(top.Field("size").Integer(INT32_MIN, INT32_MAX));
    if (top.Has("color")) {
        const JsonPlace color = top.Field("color");
        color.ExpectObject({"r", "g", "b"});
        if (color.Has("r"))
            s.color.r = ChannelFromJson(color.Field("r"));
        if (color.Has("g"))
            s.color.g = ChannelFromJson(color.Field("g"));
        if (color.Has("b"))
            s.color.b = ChannelFromJson(color.Field("b"));
    }
    if (top.Has("lines")) {
        const JsonPlace lines = top.Field("lines");
        if (lines.Array().size() > size_t(kLineCount))
            lines.Fail("the block holds " + std::to_string(kLineCount) + " lines, found " +
                       std::to_string(lines.Array().size()));
        for (size_t i = 0; i < lines.Array().size(); ++i)
            SetJsonText(lines.Item(i), s.lines[i], sizeof s.lines[i]);
    }
    if (top.Has("font")) {
        const JsonPlace font = top.Field("font");
        font.ExpectObject({"lfHeight", "lfWidth", "lfEscapement", "lfOrientation", "lfWeight",
                           "lfItalic", "lfUnderline", "lfStrikeOut", "lfCharSet", "lfOutPrecision",
                           "lfClipPrecision", "lfQuality", "lfPitchAndFamily", "lfFaceName"});
        for (const FontIntField& f : kFontFields) {
            if (font.Has(f.name)) {
                const JsonPlace v = font.Field(f.name);
                SetFontInt(s.font, f, f.isByte ? v.Integer(0, 255) : v.Integer(INT32_MIN, INT32_MAX));
            }
        }
        if (font.Has("lfFaceName"))
            SetJsonText(font.Field("lfFaceName"), s.font.lfFaceName, sizeof s.font.lfFaceName);
    }
    return s;
}

bool AllTextFieldsTerminated(const OverlaySettings& s)
{
    bool all = true;
    ForEachTextField(s, [&all](const char* field, size_t width) {
        all = all && std::memchr(field, 0, width) != nullptr;
    });
    return all;
}
