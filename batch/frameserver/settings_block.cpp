#include "batch/frameserver/settings_block.h"

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "batch/common/batch_error.h"
#include "batch/frameserver/files.h"
#include "batch/common/json_reading.h"
#include "batch/frameserver/text.h"

namespace {

struct FontIntField {
    const char* name;
    size_t offset;
    bool isByte;  ///< a BYTE field; else a LONG
};

#define VM_FONT_FIELD(field, isByte)                                                                                   \
    {                                                                                                                  \
#field, offsetof(LOGFONTA, field), isByte                                                                      \
    }
const FontIntField kFontFields[] = {
    VM_FONT_FIELD(lfHeight, false),        VM_FONT_FIELD(lfWidth, false),        VM_FONT_FIELD(lfEscapement, false),
    VM_FONT_FIELD(lfOrientation, false),   VM_FONT_FIELD(lfWeight, false),       VM_FONT_FIELD(lfItalic, true),
    VM_FONT_FIELD(lfUnderline, true),      VM_FONT_FIELD(lfStrikeOut, true),     VM_FONT_FIELD(lfCharSet, true),
    VM_FONT_FIELD(lfOutPrecision, true),   VM_FONT_FIELD(lfClipPrecision, true), VM_FONT_FIELD(lfQuality, true),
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
        if ((text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) && text.size() > 2 && text.size() <= 10 &&
            text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos &&
            std::sscanf(text.c_str() + 2, "%lx%c", &v, &tail) == 1)
            return DWORD(v);
        place.Fail("expected a number or a hexadecimal string such as \"0x6FE90E10\"");
    }
    return DWORD(place.Integer(0, 0xFFFFFFFFll));
}

void SetJsonText(const JsonPlace& place, char* field, size_t width, uint32_t codePage)
{
    const std::string text = place.String();
    try {
        SetTextField(field, width, text, "", codePage);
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
    // Single precision rounds a number from here on to infinity: refused, as a
    // finite number never stands for "Infinity". Below it, up to half a step past
    // the largest float, it rounds to that float, which shows as 3.4028235e38.
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;
    const double v = place.Number();
    if (std::fabs(v) >= kRoundsToInfinity)
        place.Fail("out of range: " + place.Value().dump() +
                   " is beyond a 32-bit float (at most 3.4028235e38 "
                   "either way; a channel that is not finite is \"Infinity\" or \"-Infinity\")");
    return float(v);
}

using Json = nlohmann::ordered_json;

int32_t OptionInteger(const std::string& option, const std::string& text)
{
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        throw BatchError("settings new: " + option + " " + Quoted(text) + ": expected a whole number from " +
                         std::to_string(INT32_MIN) + " to " + std::to_string(INT32_MAX) +
                         " (see 'vellumark settings new --help')");
    return int32_t(v);
}

Color OptionColor(const std::string& text)
{
    const std::string what = "settings new: --color " + Quoted(text);
    if (!text.empty() && text[0] == '#') {
        unsigned v[3];
        if (text.size() != 7 || text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
            throw BatchError(what + ": expected #RRGGBB");
        for (int i = 0; i < 3; ++i)
            v[i] = unsigned(std::strtoul(text.substr(1 + 2 * i, 2).c_str(), nullptr, 16));
        return Color(float(v[0] / 255.0), float(v[1] / 255.0), float(v[2] / 255.0));
    }
    static const char* const kChannels[] = {"red", "green", "blue"};
    float c[3];
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t comma = text.find(',', at);
        const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char* end = nullptr;
        const double v = std::strtod(part.c_str(), &end);
        if (part.empty() || *end != '\0' || !std::isfinite(v) || (i < 2) == (comma == std::string::npos))
            throw BatchError(what + ": expected R,G,B with each from 0 to 1 (or #RRGGBB)");
        // The option is a colour as a user means it; a stored block may hold
        // any number (settings make), which the filter wraps.
        if (!(v >= 0.0 && v <= 1.0))
            throw BatchError(what + ": " + kChannels[i] + " " + Quoted(part) + " is outside 0 to 1");
        c[i] = float(v) + 0.0f;  // -0 is stored as 0
        at = comma + 1;
    }
    return Color(c[0], c[1], c[2]);
}

/// One field of the block as the settings commands see it: how `show` writes
/// it, how `make` reads it, and how `new` sets it from the values of its
/// option (in the order given; null `option` when `new` has none). Text is
/// converted from and to the code page `cp`.
struct FieldEntry {
    const char* name;    ///< the JSON name, the block's own
    const char* option;  ///< settings new's option, or null
    int most;            ///< how often the option may be given; later values of a single one win
    Json (*show)(const OverlaySettings& s, uint32_t cp);
    void (*make)(const JsonPlace& place, OverlaySettings& s, uint32_t cp);
    void (*set)(const std::vector<std::string>& values, OverlaySettings& s, uint32_t cp);
};

const FieldEntry kFields[] = {
    {"magic", nullptr, 0, [](const OverlaySettings& s, uint32_t) -> Json { return MagicText(s.magic); },
     [](const JsonPlace& p, OverlaySettings& s, uint32_t) { s.magic = ReadMagic(p); }, nullptr},
    {"nodeName", "--node", 1,
     [](const OverlaySettings& s, uint32_t cp) -> Json { return TextOfField(s.nodeName, sizeof s.nodeName, cp); },
     [](const JsonPlace& p, OverlaySettings& s, uint32_t cp) { SetJsonText(p, s.nodeName, sizeof s.nodeName, cp); },
     [](const std::vector<std::string>& v, OverlaySettings& s, uint32_t cp) {
         SetTextField(s.nodeName, sizeof s.nodeName, v.back(), "settings new: --node", cp);
     }},
    {"x", "--x", 1, [](const OverlaySettings& s, uint32_t) -> Json { return s.x; },
     [](const JsonPlace& p, OverlaySettings& s, uint32_t) { s.x = int32_t(p.Integer(INT32_MIN, INT32_MAX)); },
     [](const std::vector<std::string>& v, OverlaySettings& s, uint32_t) { s.x = OptionInteger("--x", v.back()); }},
    {"y", "--y", 1, [](const OverlaySettings& s, uint32_t) -> Json { return s.y; },
     [](const JsonPlace& p, OverlaySettings& s, uint32_t) { s.y = int32_t(p.Integer(INT32_MIN, INT32_MAX)); },
     [](const std::vector<std::string>& v, OverlaySettings& s, uint32_t) { s.y = OptionInteger("--y", v.back()); }},
    {"color", "--color", 1,
     [](const OverlaySettings& s, uint32_t) -> Json {
         return {{"r", ChannelJson(s.color.r)}, {"g", ChannelJson(s.color.g)}, {"b", ChannelJson(s.color.b)}};
     },
     [](const JsonPlace& color, OverlaySettings& s, uint32_t) {
         color.ExpectObject({"r", "g", "b"});
         if (color.Has("r"))
             s.color.r = ChannelFromJson(color.Field("r"));
         if (color.Has("g"))
             s.color.g = ChannelFromJson(color.Field("g"));
         if (color.Has("b"))
             s.color.b = ChannelFromJson(color.Field("b"));
     },
     [](const std::vector<std::string>& v, OverlaySettings& s, uint32_t) { s.color = OptionColor(v.back()); }},
    // The given lines replace the block's text: the lines after them are empty.
    {"lines", "--line", kLineCount,
     [](const OverlaySettings& s, uint32_t cp) -> Json {
         Json lines = Json::array();
         for (const auto& line : s.lines)
             lines.push_back(TextOfField(line, sizeof line, cp));
         return lines;
     },
     [](const JsonPlace& lines, OverlaySettings& s, uint32_t cp) {
         if (lines.Array().size() > size_t(kLineCount))
             lines.Fail("the block holds " + std::to_string(kLineCount) + " lines, found " +
                        std::to_string(lines.Array().size()));
         for (size_t i = 0; i < lines.Array().size(); ++i)
             SetJsonText(lines.Item(i), s.lines[i], sizeof s.lines[i], cp);
     },
     [](const std::vector<std::string>& v, OverlaySettings& s, uint32_t cp) {
         std::memset(s.lines, 0, sizeof s.lines);
         for (size_t i = 0; i < v.size(); ++i)
             SetTextField(s.lines[i], sizeof s.lines[i], v[i], "settings new: --line " + std::to_string(i + 1), cp);
     }},
    // --font names the face only; the other font fields come through make.
    {"font", "--font", 1,
     [](const OverlaySettings& s, uint32_t cp) -> Json {
         Json font = Json::object();
         for (const FontIntField& f : kFontFields)
             font[f.name] = GetFontInt(s.font, f);
         font["lfFaceName"] = TextOfField(s.font.lfFaceName, sizeof s.font.lfFaceName, cp);
         return font;
     },
     [](const JsonPlace& font, OverlaySettings& s, uint32_t cp) {
         font.ExpectObject({"lfHeight", "lfWidth", "lfEscapement", "lfOrientation", "lfWeight", "lfItalic",
                            "lfUnderline", "lfStrikeOut", "lfCharSet", "lfOutPrecision", "lfClipPrecision", "lfQuality",
                            "lfPitchAndFamily", "lfFaceName"});
         for (const FontIntField& f : kFontFields) {
             if (font.Has(f.name)) {
                 const JsonPlace v = font.Field(f.name);
                 SetFontInt(s.font, f, f.isByte ? v.Integer(0, 255) : v.Integer(INT32_MIN, INT32_MAX));
             }
         }
         if (font.Has("lfFaceName"))
             SetJsonText(font.Field("lfFaceName"), s.font.lfFaceName, sizeof s.font.lfFaceName, cp);
     },
     [](const std::vector<std::string>& v, OverlaySettings& s, uint32_t cp) {
         SetTextField(s.font.lfFaceName, sizeof s.font.lfFaceName, v.back(), "settings new: --font", cp);
     }},
    // --size is also the font's height, as the filter makes it on every frame.
    {"size", "--size", 1, [](const OverlaySettings& s, uint32_t) -> Json { return s.size; },
     [](const JsonPlace& p, OverlaySettings& s, uint32_t) { s.size = int32_t(p.Integer(INT32_MIN, INT32_MAX)); },
     [](const std::vector<std::string>& v, OverlaySettings& s, uint32_t) {
         s.size = OptionInteger("--size", v.back());
         s.font.lfHeight = s.size;
     }},
};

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

std::string TextOfField(const char* field, size_t width, uint32_t codePage)
{
    std::string text;
    Utf8FromCodePage(field, strnlen(field, width), codePage, text);
    return text;
}

void SetTextField(char* field, size_t width, const std::string& text, const std::string& what, uint32_t codePage)
{
    std::string host;
    if (!CodePageFromUtf8(text, codePage, host))
        throw BatchError(what + ": " + Quoted(text) + " has characters outside code page " + std::to_string(codePage));
    if (host.find('\0') != std::string::npos)
        throw BatchError(what + ": the text holds a zero byte");
    if (host.size() > width - 1)
        throw BatchError(what + ": " + std::to_string(host.size()) + " bytes do not fit; the field holds " +
                         std::to_string(width - 1));
    std::memset(field, 0, width);
    std::memcpy(field, host.data(), host.size());
}

nlohmann::ordered_json SettingsToJson(const OverlaySettings& s, uint32_t codePage)
{
    Json j = Json::object();
    for (const FieldEntry& f : kFields)
        j[f.name] = f.show(s, codePage);
    return j;
}

OverlaySettings SettingsFromJson(const nlohmann::json& doc, const OverlaySettings& defaults, const std::string& name,
                                 uint32_t codePage)
{
    OverlaySettings s = defaults;
    const JsonPlace top(name, doc);
    std::vector<std::string> names;
    for (const FieldEntry& f : kFields)
        names.push_back(f.name);
    top.ExpectObject(names);
    for (const FieldEntry& f : kFields) {
        if (top.Has(f.name))
            f.make(top.Field(f.name), s, codePage);
    }
    return s;
}

std::vector<std::string> SettingsOptions()
{
    std::vector<std::string> options;
    for (const FieldEntry& f : kFields) {
        if (f.option)
            options.push_back(f.option);
    }
    return options;
}

int SettingsOptionLimit(const std::string& option)
{
    for (const FieldEntry& f : kFields) {
        if (f.option && option == f.option)
            return f.most;
    }
    return 0;
}

void ApplySettingsOptions(const std::map<std::string, std::vector<std::string>>& values, OverlaySettings& s,
                          uint32_t codePage)
{
    for (const FieldEntry& f : kFields) {
        if (!f.option)
            continue;
        const auto given = values.find(f.option);
        if (given != values.end() && !given->second.empty())
            f.set(given->second, s, codePage);
    }
}

namespace {

/// The JSON name of a text field of `s`: "nodeName", "lines[2]", "font.lfFaceName".
std::string TextFieldName(const OverlaySettings& s, const char* field)
{
    if (field == s.nodeName)
        return "nodeName";
    for (int i = 0; i < kLineCount; ++i)
        if (field == s.lines[i])
            return "lines[" + std::to_string(i) + "]";
    return "font.lfFaceName";
}

}  // namespace

std::vector<std::pair<std::string, size_t>> UnterminatedTextFields(const OverlaySettings& s)
{
    std::vector<std::pair<std::string, size_t>> found;
    ForEachTextField(s, [&s, &found](const char* field, size_t width) {
        if (!std::memchr(field, 0, width))
            found.emplace_back(TextFieldName(s, field), width);
    });
    return found;
}

std::vector<std::string> TextFieldsOutsideCodePage(const OverlaySettings& s, uint32_t codePage)
{
    std::vector<std::string> found;
    ForEachTextField(s, [&](const char* field, size_t width) {
        std::string text;
        if (!Utf8FromCodePage(field, strnlen(field, width), codePage, text))
            found.push_back(TextFieldName(s, field));
    });
    return found;
}
