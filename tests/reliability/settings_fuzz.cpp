// Seeded settings documents through `settings make`'s reader (ParseJsonText,
// then SettingsFromJson), in the code page the block is for. Each document is
// made from its own 64-bit seed (printed with every finding, replayed with
// --replay-settings SEED): a real block as `settings show` writes it (the
// plug-in's defaults, a five-line block, a block of random fields and texts of
// its code page), mutated where the result is known (fields dropped or set to
// other values a block holds, keys reordered, other spacing and escapes), then
// perhaps in ways no reader may accept (unknown fields, wrong types, numbers
// out of range, text that does not fit or is not of the code page, nesting
// beyond the bound, a bad magic), then perhaps damaged as bytes (cut, flipped,
// invalid UTF-8, byte order marks, huge numbers, megabytes of text).
//
// Checked for every document: it gives a block or a BatchError of one line
// (as the console prints it) that names the file, nothing else; a document whose block is known gives
// exactly that block; one that no reader may accept is refused (with the
// message its problem has, where that is fixed); a block it gives has every
// text field terminated, and shows (SettingsToJson) and makes back to the same
// bytes (the bytes after a text field's zero aside, which carry no meaning);
// and the whole takes at most kDocumentTimeLimit.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/common/batch_error.h"
#include "batch/common/json_reading.h"
#include "batch/common/message_text.h"
#include "batch/frameserver/settings_block.h"
#include "batch/frameserver/text.h"
#include "tests/reliability/campaign.h"

namespace campaign {
namespace {

using Json = nlohmann::ordered_json;

/// The name the documents are read under; every message must start with it.
const char kName[] = "fuzzed.json";

/// Code pages of the hosts a block comes from, with text each of them holds.
struct CodePageText {
    uint32_t codePage;
    std::vector<const char*> pieces;  ///< UTF-8, each a character or a few of the code page
};

const std::vector<CodePageText>& CodePages()
{
    static const std::vector<CodePageText> pages = {
        {1252, {"\xc3\xa9", "\xe2\x82\xac", "\xc3\x9f", "\xc3\xbf", "\xc5\x92", "\xe2\x84\xa2"}},
        {932, {"\xe7\xac\xac", "\xe8\xa9\xb1", "\xe6\x97\xa5\xe6\x9c\xac", "\xef\xbd\xb1", "\xe3\x83\xbc"}},
        {936, {"\xe4\xb8\xad", "\xe6\x96\x87"}},
        {949, {"\xed\x95\x9c", "\xea\xb5\xad"}},
        {950, {"\xe8\x87\xba", "\xe7\x81\xa3"}},
        {1251, {"\xd0\x96", "\xd1\x8f"}},
        {874, {"\xe0\xb8\x81", "\xe0\xb8\x82"}},
        {1250, {"\xc5\x91", "\xc4\x8d"}},
        {1253, {"\xce\xa9", "\xce\xbb"}},
    };
    return pages;
}

const char* const kAscii[] = {"a", "Z", "0", " ", "\"", "\\", "/", "\t", "\x7f", "{", "]", "%d", "Orvantic"};
/// Characters that none of the code pages above holds.
const char* const kOutsideEveryPage[] = {"\xf0\x9f\x98\x80", "\xef\xbf\xbd", "\xe2\x98\x83\xef\xb8\x8f",
                                         "\xf4\x8f\xbf\xbf"};

const char* const kTopFields[] = {"magic", "nodeName", "x", "y", "color", "lines", "font", "size"};
const char* const kChannels[] = {"r", "g", "b"};
const char* const kFontInts[] = {"lfHeight", "lfWidth", "lfEscapement", "lfOrientation", "lfWeight"};
const char* const kFontBytes[] = {"lfItalic",       "lfUnderline",     "lfStrikeOut", "lfCharSet",
                                  "lfOutPrecision", "lfClipPrecision", "lfQuality",   "lfPitchAndFamily"};

/// Zeros after the zero byte of every text field: what they hold carries no meaning.
OverlaySettings Normalized(OverlaySettings s)
{
    ForEachTextField(s, [](char* field, size_t width) {
        const void* zero = std::memchr(field, 0, width);
        if (zero) {
            const size_t at = size_t(static_cast<const char*>(zero) - field);
            std::memset(field + at, 0, width - at);
        }
    });
    return s;
}

/// The field holding byte `offset` of the block.
std::string FieldAt(size_t offset)
{
    const OverlaySettings* s = nullptr;
    const size_t font = offsetof(OverlaySettings, font);
    if (offset < offsetof(OverlaySettings, nodeName))
        return "magic";
    if (offset < offsetof(OverlaySettings, x))
        return "nodeName";
    if (offset < offsetof(OverlaySettings, y))
        return "x";
    if (offset < offsetof(OverlaySettings, color))
        return "y";
    if (offset < offsetof(OverlaySettings, lines))
        return "color." + std::string(kChannels[(offset - offsetof(OverlaySettings, color)) / 4]);
    if (offset < font)
        return "lines[" + std::to_string((offset - offsetof(OverlaySettings, lines)) / sizeof s->lines[0]) + "]";
    if (offset < offsetof(OverlaySettings, size))
        return "font (byte " + std::to_string(offset - font) + ")";
    return "size";
}

/// Empty when the blocks are the same but for the bytes after their text fields' zeros.
std::string Difference(const OverlaySettings& a, const OverlaySettings& b)
{
    const OverlaySettings na = Normalized(a), nb = Normalized(b);
    const auto* pa = reinterpret_cast<const uint8_t*>(&na);
    const auto* pb = reinterpret_cast<const uint8_t*>(&nb);
    for (size_t i = 0; i < sizeof na; ++i) {
        if (pa[i] != pb[i]) {
            char text[96];
            std::snprintf(text, sizeof text, "%s differs (byte %u: 0x%02x, not 0x%02x)", FieldAt(i).c_str(),
                          unsigned(i), pa[i], pb[i]);
            return text;
        }
    }
    return "";
}

/// One document and what must come of it.
struct Document {
    uint32_t codePage = kDefaultCodePage;
    OverlaySettings defaults{};
    std::string text;
    std::string how;  ///< the mutations, in order, for a finding
    /// Set while the document describes `expected` exactly.
    bool known = true;
    OverlaySettings expected{};
    /// Non-empty when no reader may accept the document: the problem put in.
    std::string mustRefuse;
    /// The start of the message it must be refused with, when that is fixed.
    std::string refusal;
    int64_t depth = 0;  ///< the deepest nesting put in, 0 for none
};

class Generator {
public:
    Generator(uint64_t seed) : rng_(seed) {}

    Document Make()
    {
        Document d;
        const CodePageText& page = CodePages()[rng_.Percent(60) ? 0 : rng_.Below(uint32_t(CodePages().size()))];
        page_ = &page;
        d.codePage = page.codePage;
        d.defaults = DefaultOverlaySettings();
        d.defaults.font.lfCharSet = CharsetOfCodePage(d.codePage);
        if (rng_.Percent(3)) {
            // Not a block at all.
            d.known = false;
            d.how = "random bytes";
            d.text = RandomBytes(rng_.Below(200));
            return d;
        }
        d.expected = BaseBlock(d);
        Json doc = SettingsToJson(d.expected, d.codePage);
        const uint32_t known = rng_.Below(5);
        for (uint32_t i = 0; i < known; ++i)
            KnownChange(d, doc);
        if (rng_.Percent(45))
            RefusedChange(d, doc);
        d.text = Written(d, doc);
        if (rng_.Percent(30)) {
            const uint32_t n = 1 + rng_.Below(3);
            for (uint32_t i = 0; i < n; ++i)
                Damage(d);
            d.known = false;
            d.mustRefuse.clear();
            d.refusal.clear();
        }
        if (!d.mustRefuse.empty())
            d.known = false;
        return d;
    }

private:
    void Note(Document& d, const std::string& what) { d.how += (d.how.empty() ? "" : "; ") + what; }

    std::string RandomBytes(size_t n)
    {
        std::string s(n, '\0');
        for (char& c : s)
            c = char(rng_.Below(256));
        return s;
    }

    /// Text of the code page of at most `room` bytes there (UTF-8 here).
    std::string PageText(size_t room)
    {
        const size_t target = rng_.Percent(20) ? room : rng_.Below(uint32_t(std::min<size_t>(room, 40) + 1));
        std::string text, host;
        for (int guard = 0; guard < 600; ++guard) {
            const char* piece =
                rng_.Percent(50) ? rng_.Pick(kAscii) : page_->pieces[rng_.Below(uint32_t(page_->pieces.size()))];
            std::string longer = text + piece;
            if (!CodePageFromUtf8(longer, page_->codePage, host) || host.size() > target)
                break;
            text = longer;
        }
        return text;
    }

    void SetText(char* field, size_t width, const std::string& text)
    {
        SetTextField(field, width, text, "generator", page_->codePage);
    }

    OverlaySettings BaseBlock(Document& d)
    {
        OverlaySettings s;
        switch (rng_.Below(3)) {
        case 0: Note(d, "the defaults"); return d.defaults;
        case 1:
            Note(d, "a five-line block");
            s = FiveLineBlock();
            s.font.lfCharSet = d.defaults.font.lfCharSet;
            return Normalized(s);
        default: break;
        }
        Note(d, "a random block");
        s = d.defaults;
        s.magic = rng_.Percent(80) ? kSettingsMagic : uint32_t(rng_.Next());
        SetText(s.nodeName, sizeof s.nodeName, rng_.Percent(50) ? "" : PageText(sizeof s.nodeName - 1));
        s.x = RandomInt();
        s.y = RandomInt();
        s.color = Color(RandomChannel(), RandomChannel(), RandomChannel());
        for (auto& line : s.lines)
            SetText(line, sizeof line, PageText(sizeof line - 1));
        for (const char* f : kFontInts)
            SetFontField(s.font, f, RandomInt());
        for (const char* f : kFontBytes)
            SetFontField(s.font, f, int32_t(rng_.Below(256)));
        SetText(s.font.lfFaceName, sizeof s.font.lfFaceName, PageText(sizeof s.font.lfFaceName - 1));
        s.size = RandomInt();
        return s;
    }

    int32_t RandomInt()
    {
        const int32_t edges[] = {0, 1, -1, 10, 255, 256, -256, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1};
        return rng_.Percent(40)   ? rng_.Pick(edges)
               : rng_.Percent(50) ? rng_.Between(-5000, 5000)
                                  : int32_t(rng_.Next());
    }

    /// A channel a stored block holds: finite (any bits but those that are not), or not finite as make reads it.
    float RandomChannel()
    {
        switch (rng_.Below(6)) {
        case 0: return float(rng_.Below(256)) / 255.0f;
        case 1:
            return rng_.Pick({0.0f, -0.0f, 1.0f, 1.5f, -1.0f, std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                              std::numeric_limits<float>::min()});
        case 2:
            return rng_.Pick({std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()});
        default: {
            uint32_t bits = uint32_t(rng_.Next());
            if ((bits & 0x7F800000u) == 0x7F800000u)
                bits &= ~0x00800000u;
            float v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        }
    }

    static void SetFontField(LOGFONTA& font, const std::string& name, int32_t v)
    {
        // By name, as the JSON has them, so that the generator does not lean on the reader's table.
        if (name == "lfHeight")
            font.lfHeight = v;
        else if (name == "lfWidth")
            font.lfWidth = v;
        else if (name == "lfEscapement")
            font.lfEscapement = v;
        else if (name == "lfOrientation")
            font.lfOrientation = v;
        else if (name == "lfWeight")
            font.lfWeight = v;
        else if (name == "lfItalic")
            font.lfItalic = BYTE(v);
        else if (name == "lfUnderline")
            font.lfUnderline = BYTE(v);
        else if (name == "lfStrikeOut")
            font.lfStrikeOut = BYTE(v);
        else if (name == "lfCharSet")
            font.lfCharSet = BYTE(v);
        else if (name == "lfOutPrecision")
            font.lfOutPrecision = BYTE(v);
        else if (name == "lfClipPrecision")
            font.lfClipPrecision = BYTE(v);
        else if (name == "lfQuality")
            font.lfQuality = BYTE(v);
        else if (name == "lfPitchAndFamily")
            font.lfPitchAndFamily = BYTE(v);
    }

    /// A whole number as JSON: an integer, or a double that is one (5.0, -0.0).
    Json WholeNumber(int64_t v)
    {
        if (rng_.Percent(25))
            return v == 0 && rng_.Percent(50) ? Json(-0.0) : Json(double(v));
        return v < 0 ? Json(v) : Json(uint64_t(v));
    }

    static float& Channel(Color& c, int i) { return i == 0 ? c.r : i == 1 ? c.g : c.b; }

    /// A change after which `doc` still describes `d.expected` exactly.
    void KnownChange(Document& d, Json& doc)
    {
        OverlaySettings& e = d.expected;
        switch (rng_.Below(10)) {
        case 0: {  // a field left out takes the default
            const char* f = rng_.Pick(kTopFields);
            if (!doc.contains(f))
                return;
            doc.erase(f);
            Note(d, std::string("without ") + f);
            const std::string name = f;
            if (name == "magic")
                e.magic = d.defaults.magic;
            else if (name == "nodeName")
                std::memcpy(e.nodeName, d.defaults.nodeName, sizeof e.nodeName);
            else if (name == "x")
                e.x = d.defaults.x;
            else if (name == "y")
                e.y = d.defaults.y;
            else if (name == "color")
                e.color = d.defaults.color;
            else if (name == "lines")
                std::memcpy(e.lines, d.defaults.lines, sizeof e.lines);
            else if (name == "font")
                e.font = d.defaults.font;
            else
                e.size = d.defaults.size;
            return;
        }
        case 1: {  // a channel or a font field left out
            if (rng_.Percent(50) && doc.contains("color") && doc["color"].is_object()) {
                const int i = int(rng_.Below(3));
                doc["color"].erase(kChannels[i]);
                Channel(e.color, i) = Channel(d.defaults.color, i);
                Note(d, std::string("without color.") + kChannels[i]);
            } else if (doc.contains("font") && doc["font"].is_object()) {
                const bool isByte = rng_.Percent(60);
                const char* f = isByte ? rng_.Pick(kFontBytes) : rng_.Pick(kFontInts);
                doc["font"].erase(f);
                CopyFontField(e.font, d.defaults.font, f);
                Note(d, std::string("without font.") + f);
            }
            return;
        }
        case 2: {  // fewer lines: the rest keep the defaults' text
            if (!doc.contains("lines"))
                return;
            const size_t n = rng_.Below(kLineCount);
            if (n >= doc["lines"].size())
                return;
            doc["lines"].erase(doc["lines"].begin() + long(n), doc["lines"].end());
            for (size_t i = n; i < size_t(kLineCount); ++i)
                std::memcpy(e.lines[i], d.defaults.lines[i], sizeof e.lines[i]);
            Note(d, std::to_string(n) + " lines");
            return;
        }
        case 3: {
            const int32_t v = RandomInt();
            const char* f = rng_.Pick({"x", "y", "size"});
            doc[f] = WholeNumber(v);
            (std::strcmp(f, "x") == 0 ? e.x : std::strcmp(f, "y") == 0 ? e.y : e.size) = v;
            Note(d, std::string(f) + " " + doc[f].dump());
            return;
        }
        case 4: {
            if (!doc.contains("font"))
                doc["font"] = Json::object();
            const bool isByte = rng_.Percent(50);
            const char* f = isByte ? rng_.Pick(kFontBytes) : rng_.Pick(kFontInts);
            const int32_t v = isByte ? int32_t(rng_.Below(256)) : RandomInt();
            doc["font"][f] = WholeNumber(v);
            SetFontField(e.font, f, v);
            Note(d, std::string("font.") + f + " " + doc["font"][f].dump());
            return;
        }
        case 5: {
            if (!doc.contains("color"))
                doc["color"] = Json::object();
            const int i = int(rng_.Below(3));
            const float v = RandomChannel();
            Json j;
            if (std::isnan(v))
                j = "NaN";
            else if (std::isinf(v))
                j = v > 0 ? "Infinity" : "-Infinity";
            else
                j = rng_.Percent(50) ? Json(double(v)) : Json(std::strtod(SettingsToJsonChannel(v).c_str(), nullptr));
            doc["color"][kChannels[i]] = j;
            Channel(e.color, i) = v;
            Note(d, std::string("color.") + kChannels[i] + " " + j.dump());
            return;
        }
        case 6: {
            const uint32_t v = rng_.Percent(50) ? kSettingsMagic : uint32_t(rng_.Next());
            char text[16];
            std::snprintf(text, sizeof text, rng_.Percent(50) ? "0x%08X" : rng_.Percent(50) ? "0x%x" : "0X%X", v);
            doc["magic"] = rng_.Percent(50) ? Json(text) : Json(uint64_t(v));
            e.magic = v;
            Note(d, "magic " + doc["magic"].dump());
            return;
        }
        case 7: {  // a text that fits
            const uint32_t which = rng_.Below(kLineCount + 2);
            if (which == kLineCount) {
                const std::string t = PageText(sizeof e.nodeName - 1);
                doc["nodeName"] = t;
                SetText(e.nodeName, sizeof e.nodeName, t);
                Note(d, "nodeName of " + std::to_string(t.size()) + " UTF-8 bytes");
            } else if (which == kLineCount + 1) {
                const std::string t = PageText(sizeof e.font.lfFaceName - 1);
                if (!doc.contains("font"))
                    doc["font"] = Json::object();
                doc["font"]["lfFaceName"] = t;
                SetText(e.font.lfFaceName, sizeof e.font.lfFaceName, t);
                Note(d, "font.lfFaceName of " + std::to_string(t.size()) + " UTF-8 bytes");
            } else {
                if (!doc.contains("lines"))
                    return;
                Json& lines = doc["lines"];
                if (which >= lines.size())
                    return;
                const std::string t = PageText(sizeof e.lines[0] - 1);
                lines[which] = t;
                SetText(e.lines[which], sizeof e.lines[which], t);
                Note(d, "lines[" + std::to_string(which) + "] of " + std::to_string(t.size()) + " UTF-8 bytes");
            }
            return;
        }
        case 8: {  // the keys in another order
            Json shuffled = Json::object();
            std::vector<std::string> keys;
            for (auto it = doc.begin(); it != doc.end(); ++it)
                keys.push_back(it.key());
            for (size_t i = keys.size(); i > 1; --i)
                std::swap(keys[i - 1], keys[rng_.Below(uint32_t(i))]);
            for (const std::string& k : keys)
                shuffled[k] = doc[k];
            doc = shuffled;
            Note(d, "keys reordered");
            return;
        }
        default: return;  // as shown
        }
    }

    static void CopyFontField(LOGFONTA& to, const LOGFONTA& from, const std::string& name)
    {
        if (name == "lfHeight")
            to.lfHeight = from.lfHeight;
        else if (name == "lfWidth")
            to.lfWidth = from.lfWidth;
        else if (name == "lfEscapement")
            to.lfEscapement = from.lfEscapement;
        else if (name == "lfOrientation")
            to.lfOrientation = from.lfOrientation;
        else if (name == "lfWeight")
            to.lfWeight = from.lfWeight;
        else if (name == "lfItalic")
            to.lfItalic = from.lfItalic;
        else if (name == "lfUnderline")
            to.lfUnderline = from.lfUnderline;
        else if (name == "lfStrikeOut")
            to.lfStrikeOut = from.lfStrikeOut;
        else if (name == "lfCharSet")
            to.lfCharSet = from.lfCharSet;
        else if (name == "lfOutPrecision")
            to.lfOutPrecision = from.lfOutPrecision;
        else if (name == "lfClipPrecision")
            to.lfClipPrecision = from.lfClipPrecision;
        else if (name == "lfQuality")
            to.lfQuality = from.lfQuality;
        else if (name == "lfPitchAndFamily")
            to.lfPitchAndFamily = from.lfPitchAndFamily;
    }

    /// The channel as `settings show` writes it.
    static std::string SettingsToJsonChannel(float v)
    {
        OverlaySettings s{};
        s.color.r = v;
        return SettingsToJson(s, kDefaultCodePage)["color"]["r"].dump();
    }

    /// A value of none of the types a field takes, or of the wrong one.
    Json WrongType(bool wantsString)
    {
        switch (rng_.Below(6)) {
        case 0: return nullptr;
        case 1: return rng_.Percent(50);
        case 2: return Json::array({1, 2, 3});
        case 3: return Json::object({{"a", 1}});
        case 4: return wantsString ? Json(7) : Json("7");
        default: return wantsString ? Json(1.5) : Json("");
        }
    }

    /// A change that no reader may accept, put in last of the known ones.
    void RefusedChange(Document& d, Json& doc)
    {
        const std::string file = std::string(kName) + ": ";
        auto refuse = [&](const std::string& what, const std::string& message) {
            Note(d, what);
            d.mustRefuse = what;
            d.refusal = message.empty() ? "" : file + message;
        };
        switch (rng_.Below(12)) {
        case 0: {
            const uint32_t where = rng_.Below(3);
            const char* name = rng_.Pick({"colour", "Lines", "nodename", "", "x "});
            if (where == 0) {
                doc[name] = 1;
                refuse(std::string("unknown field \"") + name + "\"", std::string("unknown field \"") + name + "\"");
            } else if (where == 1) {
                doc["color"] = doc.contains("color") && doc["color"].is_object() ? doc["color"] : Json::object();
                doc["color"]["a"] = 1;
                refuse("unknown field color.a", "color: unknown field \"a\"");
            } else {
                doc["font"] = doc.contains("font") && doc["font"].is_object() ? doc["font"] : Json::object();
                doc["font"]["lfFaceNames"] = "Arial";
                refuse("unknown field font.lfFaceNames", "font: unknown field \"lfFaceNames\"");
            }
            return;
        }
        case 1: {
            const char* f = rng_.Pick(kTopFields);
            const std::string name = f;
            const bool wantsString = name == "nodeName";
            Json v = WrongType(wantsString);
            if (name == "magic" && v.is_string())
                v = "7";
            if ((name == "color" || name == "font") && v.is_object())
                v = Json::array();
            if (name == "lines" && v.is_array())
                v = Json::object();
            doc[f] = v;
            refuse(name + " of the wrong type: " + v.dump(), name + ": expected");
            return;
        }
        case 2: {
            const int i = int(rng_.Below(3));
            doc["color"] = doc.contains("color") && doc["color"].is_object() ? doc["color"] : Json::object();
            Json v = rng_.Pick({Json(nullptr), Json(true), Json::array(), Json("nan"), Json("inf"), Json("0.5")});
            doc["color"][kChannels[i]] = v;
            refuse(std::string("color.") + kChannels[i] + " " + v.dump(),
                   std::string("color.") + kChannels[i] + ": expected a number");
            return;
        }
        case 3: {
            const char* f = rng_.Pick({"x", "y", "size"});
            const Json v = rng_.Pick({Json(2147483648ll), Json(-2147483649ll), Json(1e300), Json(-1e300),
                                      Json(18446744073709551615ull), Json(0.5), Json(-1e-300)});
            doc[f] = v;
            refuse(std::string(f) + " " + v.dump(), std::string(f) + ": ");
            return;
        }
        case 4: {
            doc["font"] = doc.contains("font") && doc["font"].is_object() ? doc["font"] : Json::object();
            const char* f = rng_.Pick(kFontBytes);
            const Json v = rng_.Pick({Json(256), Json(-1), Json(1e10), Json(255.5)});
            doc["font"][f] = v;
            refuse(std::string("font.") + f + " " + v.dump(), std::string("font.") + f + ": ");
            return;
        }
        case 5: {  // text one byte too long, in the code page
            const uint32_t which = rng_.Below(3);
            const size_t width = which == 0   ? size_t(kNodeNameBytes)
                                 : which == 1 ? size_t(kLineBytes)
                                              : size_t(kFaceNameBytes);
            std::string t(width, 'x');
            if (rng_.Percent(50)) {
                // A last character of several bytes that just does not fit.
                std::string host;
                const char* piece = page_->pieces[rng_.Below(uint32_t(page_->pieces.size()))];
                CodePageFromUtf8(piece, page_->codePage, host);
                t = std::string(width - 1 - std::min(width - 1, host.size() - 1), 'x') + piece;
            }
            if (rng_.Percent(5))
                t = std::string(size_t(1) << 20, 'y');
            Place(doc, which, t);
            refuse("text too long for its field", "");
            return;
        }
        case 6: {  // text the code page cannot hold
            const uint32_t which = rng_.Below(3);
            const std::string t = PageText(8) + rng_.Pick(kOutsideEveryPage) + PageText(8);
            Place(doc, which, t);
            refuse("text outside code page " + std::to_string(d.codePage), "");
            return;
        }
        case 7: {
            const uint32_t which = rng_.Below(3);
            Place(doc, which, std::string("a\0b", 3));
            refuse("text holding a zero", "");
            return;
        }
        case 8: {
            doc["lines"] = Json::array();
            const uint32_t n = 6 + rng_.Below(rng_.Percent(10) ? 10000 : 4);
            for (uint32_t i = 0; i < n; ++i)
                doc["lines"].push_back("l");
            refuse(std::to_string(n) + " lines", "lines: the block holds 5 lines, found " + std::to_string(n));
            return;
        }
        case 9: {
            const Json v =
                rng_.Pick({Json("0x"), Json("0x123456789"), Json("6FE90E10"), Json("0xZZ"), Json("0x-1"), Json("0x 1"),
                           Json("0x+1F"), Json("0x6FE90E10 "), Json(-1), Json(4294967296ll), Json(1.25)});
            doc["magic"] = v;
            refuse("magic " + v.dump(), "magic: ");
            return;
        }
        case 10: {  // a channel beyond single precision
            const int i = int(rng_.Below(3));
            doc["color"] = doc.contains("color") && doc["color"].is_object() ? doc["color"] : Json::object();
            const double v = rng_.Pick({1e39, -1e39, 3.5e38, 1e308, -3.4028236e38});
            doc["color"][kChannels[i]] = v;
            refuse(std::string("color.") + kChannels[i] + " " + Json(v).dump(),
                   std::string("color.") + kChannels[i] + ": ");
            return;
        }
        default: {  // nested deeper than the bound, in a field's place
            const char* f = rng_.Pick(kTopFields);
            const int64_t arrays =
                rng_.Percent(50) ? 60 + rng_.Below(10) : 1 + rng_.Below(rng_.Percent(10) ? 200000 : 300);
            // The document is an object: a field's value starts at depth 2.
            d.depth = arrays + 1;
            deepArrays_ = arrays;
            // Lines of [] would be none given, which a block takes: something inside.
            deepFilled_ = std::strcmp(f, "lines") == 0 || rng_.Percent(50);
            doc[f] = "@deep@";
            if (d.depth > kMaxJsonDepth)
                refuse(std::string(f) + " nested " + std::to_string(d.depth) + " deep",
                       "not valid here: arrays and objects nested more than " + std::to_string(kMaxJsonDepth) +
                           " deep");
            else
                refuse(std::string(f) + " nested " + std::to_string(d.depth) + " deep",
                       std::string(f) + (std::strcmp(f, "lines") == 0 ? "[0]" : "") + ": expected");
            return;
        }
        }
    }

    static void Place(Json& doc, uint32_t which, const std::string& text)
    {
        if (which == 0) {
            doc["nodeName"] = text;
        } else if (which == 1) {
            if (!doc.contains("lines") || !doc["lines"].is_array() || doc["lines"].empty())
                doc["lines"] = Json::array({""});
            doc["lines"][doc["lines"].size() - 1] = text;
        } else {
            doc["font"] = doc.contains("font") && doc["font"].is_object() ? doc["font"] : Json::object();
            doc["font"]["lfFaceName"] = text;
        }
    }

    /// The document as text: the library's writing, in one of its shapes, the deep value put in.
    std::string Written(Document& d, const Json& doc)
    {
        const int indent = rng_.Pick({-1, 0, 2, 4});
        const bool ascii = rng_.Percent(30);
        std::string text = doc.dump(indent, rng_.Percent(20) ? '\t' : ' ', ascii);
        if (deepArrays_ > 0) {
            const std::string marker = "\"@deep@\"";
            const size_t at = text.find(marker);
            std::string deep(size_t(deepArrays_), '[');
            deep += deepFilled_ ? "1" : "";
            deep += std::string(size_t(deepArrays_), ']');
            if (at != std::string::npos)
                text.replace(at, marker.size(), deep);
        }
        if (rng_.Percent(20)) {
            // Spacing JSON allows between tokens.
            std::string spaced;
            bool inString = false;
            for (size_t i = 0; i < text.size(); ++i) {
                const char c = text[i];
                spaced += c;
                if (inString) {
                    if (c == '\\' && i + 1 < text.size())
                        spaced += text[++i];
                    else if (c == '"')
                        inString = false;
                    continue;
                }
                if (c == '"')
                    inString = true;
                else if ((c == ',' || c == ':' || c == '{' || c == '[') && rng_.Percent(30))
                    spaced += rng_.Pick({" ", "\t", "\n", "\r\n", "  \n  "});
            }
            text = spaced;
            Note(d, "spaced");
        }
        if (ascii)
            Note(d, "escaped");
        return text;
    }

    /// Damage to the bytes: the document may now be anything.
    void Damage(Document& d)
    {
        std::string& t = d.text;
        const size_t at = t.empty() ? 0 : rng_.Below(uint32_t(t.size()));
        switch (rng_.Below(12)) {
        case 0:
            t.resize(at);
            Note(d, "cut at " + std::to_string(at));
            return;
        case 1:
            if (!t.empty())
                t[at] = char(uint8_t(t[at]) ^ (1u << rng_.Below(8)));
            Note(d, "a bit flipped at " + std::to_string(at));
            return;
        case 2:
            if (!t.empty())
                t[at] = char(rng_.Below(256));
            Note(d, "a byte changed at " + std::to_string(at));
            return;
        case 3: {  // bytes that are not UTF-8, inside a string where possible
            const size_t quote = t.find('"', at);
            const size_t where = quote == std::string::npos ? at : quote + 1;
            const char* bad = rng_.Pick({"\xff", "\xc0\x80", "\x80", "\xed\xa0\x80", "\xf8\x88\x80\x80\x80", "\xe2\x82",
                                         "\xf4\x90\x80\x80", "\xc3"});
            t.insert(where, bad);
            Note(d, "invalid UTF-8 at " + std::to_string(where));
            return;
        }
        case 4:
            t.insert(at, RandomBytes(1 + rng_.Below(8)));
            Note(d, "bytes put in at " + std::to_string(at));
            return;
        case 5:
            t.erase(at, rng_.Below(16));
            Note(d, "bytes taken out at " + std::to_string(at));
            return;
        case 6: {
            const std::string piece = t.substr(at, rng_.Below(64));
            t.insert(at, piece);
            Note(d, "bytes repeated at " + std::to_string(at));
            return;
        }
        case 7:
            t = rng_.Pick({std::string("\xef\xbb\xbf"), std::string("\xfe\xff"), std::string("/* a comment */"),
                           std::string("// a comment\n"), std::string(1, '\0')}) +
                t;
            Note(d, "something before the document");
            return;
        case 8: {  // a number the reader must take or refuse whole
            const size_t colon = t.find(':', at);
            if (colon == std::string::npos)
                return;
            const char* number =
                rng_.Pick({"1e400", "-1e400", "1e-400", "NaN", "Infinity", "-", "01", "0x10", ".5", "1e", "-0", "1E+2",
                           "4294967296", "-2147483648", "2147483647.0000001", "123456789012345678901234567890"});
            const size_t end = t.find_first_of(",}\n", colon);
            t.replace(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1, number);
            Note(d, std::string("the value after byte ") + std::to_string(colon) + " " + number);
            return;
        }
        case 9: {  // a duplicated key, before or after the other
            const char* f = rng_.Pick(kTopFields);
            const std::string pair = std::string("\"") + f + "\": " + rng_.Pick({"1", "\"x\"", "null", "{}", "[]"});
            const size_t open = t.find('{');
            if (open == std::string::npos)
                return;
            if (rng_.Percent(50)) {
                t.insert(open + 1, pair + ",");
            } else {
                const size_t close = t.rfind('}');
                if (close == std::string::npos)
                    return;
                t.insert(close, "," + pair);
            }
            Note(d, std::string("\"") + f + "\" twice");
            return;
        }
        case 10: {  // megabytes of something
            const size_t n = size_t(1) << (16 + rng_.Below(rng_.Percent(20) ? 8 : 5));
            const char* fill = rng_.Pick({" ", "[", "{", "\"", "\\u00e9", "9", ",", "]"});
            std::string big;
            while (big.size() < n)
                big += fill;
            t.insert(at, big);
            Note(d, std::to_string(big.size()) + " bytes of " + fill + " at " + std::to_string(at));
            return;
        }
        default:
            t = t.substr(0, at) + rng_.Pick({"[", "]", "{", "}", "\"", ",", ":", "\\", "true", "null"}) + t.substr(at);
            Note(d, "a token put in at " + std::to_string(at));
            return;
        }
    }

    Rng rng_;
    const CodePageText* page_ = nullptr;
    int64_t deepArrays_ = 0;  ///< a field's value is this many arrays deep, 0 for none
    bool deepFilled_ = false;
};

struct Totals {
    int64_t documents = 0;
    int64_t made = 0;
    int64_t known = 0;
    int64_t refused = 0;
    int64_t mustRefuse = 0;
    int64_t wrong = 0;       ///< refused or taken against what the document is
    int64_t badMessage = 0;  ///< an error that is not one line naming the file
    int64_t roundTrip = 0;   ///< a block that does not show and make back the same
    int64_t slow = 0;
    int64_t deep = 0;  ///< refused, nested beyond the bound
    double seconds = 0;
};

/// What came of reading a document.
struct Outcome {
    bool made = false;
    OverlaySettings block{};
    std::string error;  ///< the message, or what else was thrown
    bool batchError = false;
    size_t lines = 0;
};

Outcome Read(const std::string& text, const OverlaySettings& defaults, uint32_t codePage)
{
    Outcome o;
    try {
        const nlohmann::json doc = ParseJsonText(text, kName);
        o.block = SettingsFromJson(doc, defaults, kName, codePage);
        o.made = true;
    } catch (const BatchError& e) {
        o.batchError = true;
        o.error = e.what();
        o.lines = e.Lines().size();
    } catch (const std::exception& e) {
        o.error = std::string("an exception that is not a BatchError: ") + e.what();
    } catch (...) {
        o.error = "an exception of unknown type";
    }
    return o;
}

/// Printable: bytes outside ASCII as \xNN, at most `most` of them.
std::string Shown(const std::string& text, size_t most)
{
    std::string out;
    for (size_t i = 0; i < text.size() && i < most; ++i) {
        const uint8_t c = uint8_t(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (text.size() > most)
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

/// Reads the document made from `seed` and checks it; the problems found, "" when none.
std::string Check(uint64_t seed, Totals& t, Document* shown)
{
    const double start = Now();
    Generator generator(seed);
    const Document d = generator.Make();
    if (shown)
        *shown = d;
    std::vector<std::string> problems;
    const Outcome o = Read(d.text, d.defaults, d.codePage);
    ++t.documents;
    if (!o.made) {
        ++t.refused;
        const std::string file = std::string(kName) + ": ";
        // As the console prints it, control characters escaped: one line.
        if (!o.batchError || o.lines != 1 || o.error.rfind(file, 0) != 0 || o.error.size() == file.size() ||
            EscapeControls(o.error).find_first_of("\r\n") != std::string::npos) {
            ++t.badMessage;
            problems.push_back("not one line naming the file: " + Shown(o.error, 300));
        }
        if (d.known) {
            ++t.wrong;
            problems.push_back("refused a document of a block: " + Shown(o.error, 300));
        }
        if (!d.mustRefuse.empty() && !d.refusal.empty() && o.error.rfind(d.refusal, 0) != 0) {
            ++t.wrong;
            problems.push_back("refused with \"" + Shown(o.error, 300) + "\", not \"" + d.refusal + "...\"");
        }
        if (d.depth > kMaxJsonDepth && o.batchError)
            ++t.deep;
    } else {
        ++t.made;
        if (!d.mustRefuse.empty()) {
            ++t.wrong;
            problems.push_back("took a document no reader may accept (" + d.mustRefuse + ")");
        }
        if (d.known) {
            ++t.known;
            const std::string diff = Difference(o.block, d.expected);
            if (!diff.empty()) {
                ++t.wrong;
                problems.push_back("the block is not the one the document describes: " + diff);
            }
        }
        if (!UnterminatedTextFields(o.block).empty()) {
            ++t.roundTrip;
            problems.push_back("the block has a text field without its zero: " +
                               UnterminatedTextFields(o.block)[0].first);
        }
        // Shown, then made again over a block of other bytes everywhere: every byte from the JSON.
        std::string showing;
        try {
            showing = SettingsToJson(o.block, d.codePage).dump(2);
        } catch (const std::exception& e) {
            showing.clear();
            ++t.roundTrip;
            problems.push_back(std::string("the block cannot be shown: ") + e.what());
        }
        if (!showing.empty()) {
            OverlaySettings other;
            std::memset(static_cast<void*>(&other), 0xA5, sizeof other);
            const Outcome back = Read(showing, other, d.codePage);
            if (!back.made) {
                ++t.roundTrip;
                problems.push_back("the block shown does not make again: " + Shown(back.error, 300));
            } else {
                const std::string diff = Difference(back.block, o.block);
                std::string again;
                try {
                    again = SettingsToJson(back.block, d.codePage).dump(2);
                } catch (const std::exception&) {
                }
                if (!diff.empty() || again != showing) {
                    ++t.roundTrip;
                    problems.push_back("shown and made again, " + (diff.empty() ? "it shows otherwise" : diff));
                }
            }
        }
    }
    if (!d.mustRefuse.empty())
        ++t.mustRefuse;
    const double seconds = Now() - start;
    t.seconds = std::max(t.seconds, seconds);
    if (seconds > kDocumentTimeLimit) {
        ++t.slow;
        char text[64];
        std::snprintf(text, sizeof text, "took %.3f s", seconds);
        problems.push_back(text);
    }
    std::string all;
    for (const std::string& p : problems)
        all += "; " + p;
    return all.empty() ? "" : all.substr(2);
}

uint64_t SettingsDocumentSeed(uint64_t runSeed, int64_t index)
{
    // Apart from the blocks' seeds of the same run.
    Rng rng((runSeed ^ 0x4A534F4E4A534F4Eull) ^ (uint64_t(index) * 0xD1B54A32D192ED03ull));
    return rng.Next();
}

}  // namespace

int RunSettingsFuzz(const WorkOrder& order)
{
    double slowest = 0;
    for (int64_t i = order.from; i < order.to; ++i) {
        const uint64_t seed = SettingsDocumentSeed(order.seed, i);
        ReportCase(i, "document seed " + Hex(seed));
        Totals t;
        const std::string problems = Check(seed, t, nullptr);
        if (!problems.empty())
            ReportFinding("settings JSON: document seed " + Hex(seed) + " (replay: --replay-settings " + Hex(seed) +
                          "): " + problems);
        ReportTally({{"documents", t.documents},
                     {"made", t.made},
                     {"known", t.known},
                     {"refused", t.refused},
                     {"mustrefuse", t.mustRefuse},
                     {"wrong", t.wrong},
                     {"badmessage", t.badMessage},
                     {"roundtrip", t.roundTrip},
                     {"slow", t.slow},
                     {"deep", t.deep}});
        if (t.seconds > slowest) {
            slowest = t.seconds;
            ReportSlowest(t.seconds, "document seed " + Hex(seed));
        }
    }
    return 0;
}

int ReplaySettingsDocument(uint64_t seed)
{
    Totals t;
    Document d;
    const std::string problems = Check(seed, t, &d);
    std::printf("document seed %s, code page %u: %s\n", Hex(seed).c_str(), d.codePage, d.how.c_str());
    std::printf("%s\n", Shown(d.text, 4000).c_str());
    const Outcome o = Read(d.text, d.defaults, d.codePage);
    std::printf("%s\n", o.made ? "made a block" : ("refused: " + Shown(o.error, 1000)).c_str());
    std::printf("%s in %.3f s\n", problems.empty() ? "every check held" : ("failed: " + problems).c_str(), t.seconds);
    return problems.empty() ? 0 : 1;
}

}  // namespace campaign
