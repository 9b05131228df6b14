#include "batch/common/frame_pattern.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "batch/common/batch_error.h"
#include "batch/common/message_text.h"

namespace {

/// A frame-number field of a name: where it starts, its length and its width
/// in characters (0: no padding).
struct Field {
    size_t at = 0;
    size_t length = 0;
    int width = 0;
    FieldKind kind = FieldKind::Printf;
};

/// The field starting at text[i]; false when none starts there. `#` runs are
/// taken whole; a run longer than kMostDigits is a field too, refused by Parse.
bool FieldAt(const std::string& text, size_t i, Field& f)
{
    f.at = i;
    if (text[i] == '#') {
        size_t j = i;
        while (j < text.size() && text[j] == '#')
            ++j;
        f.length = j - i;
        f.width = int(std::min<size_t>(f.length, 99));
        f.kind = FieldKind::Hash;
        return true;
    }
    if (text[i] == '$') {
        // $F or $FN, but not the start of a longer name ($FPS, $F12).
        if (i + 1 >= text.size() || text[i + 1] != 'F')
            return false;
        size_t j = i + 2;
        int width = 0;
        if (j < text.size() && text[j] >= '1' && text[j] <= '9')
            width = text[j++] - '0';
        if (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j])))
            return false;
        f.length = j - i;
        f.width = width;
        f.kind = FieldKind::Houdini;
        return true;
    }
    if (text[i] != '%')
        return false;
    size_t j = i + 1;
    int width = 0;
    if (j < text.size() && text[j] == '0') {
        ++j;
        if (j >= text.size() || text[j] < '1' || text[j] > '9')
            return false;
        width = text[j] - '0';
        ++j;
    }
    if (j < text.size() && text[j] == 'd') {
        f.length = j + 1 - i;
        f.width = width;
        f.kind = FieldKind::Printf;
        return true;
    }
    return false;
}

/// Whether text[i] starts an escape: %% (in a name with a field), %# or %$.
bool EscapeAt(const std::string& text, size_t i)
{
    return text[i] == '%' && i + 1 < text.size() && (text[i + 1] == '%' || text[i + 1] == '#' || text[i + 1] == '$');
}

/// The frame number `n` of a field `width` wide: zero-padded, the sign before
/// the digits and counted in the width, as printf's %0Nd writes it (-005).
std::string Digits(int n, int width)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", n < 0 ? -n : n);
    const std::string sign = n < 0 ? "-" : "";
    const size_t size = std::strlen(digits) + sign.size();
    return sign + std::string(size < size_t(width) ? size_t(width) - size : 0, '0') + digits;
}

/// A signed frame number at text[at...]: an optional '-' and 1 to 9 digits.
/// Moves `at` past it; false when none is there.
bool ReadNumber(const std::string& text, size_t& at, int& out, bool sign)
{
    size_t i = at;
    const bool negative = sign && i < text.size() && text[i] == '-';
    if (negative)
        ++i;
    const size_t digitsAt = i;
    int v = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - digitsAt < 10) {
        v = v * 10 + (text[i] - '0');
        ++i;
    }
    if (i == digitsAt || i - digitsAt > 9)
        return false;
    out = negative ? -v : v;
    at = i;
    return true;
}

}  // namespace

FramePattern FramePattern::Parse(const std::string& text, const std::string& what)
{
    FramePattern p;
    p.text_ = text;
    std::vector<Field> fields;
    bool escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        Field f;
        if (EscapeAt(text, i)) {
            escaped = escaped || text[i + 1] != '%';
            ++i;
        } else if (FieldAt(text, i, f)) {
            fields.push_back(f);
            i += f.length - 1;
        }
    }
    if (fields.size() > 1) {
        bool printfOnly = true, hash = false, houdini = false;
        for (const Field& f : fields) {
            printfOnly = printfOnly && f.kind == FieldKind::Printf;
            hash = hash || f.kind == FieldKind::Hash;
            houdini = houdini || f.kind == FieldKind::Houdini;
        }
        if (printfOnly)
            throw BatchError(what + " " + Quoted(text) + ": more than one frame-number field (%d or %0Nd)");
        std::string named;
        for (size_t k = 0; k < fields.size(); ++k)
            named += (k == 0                   ? ""
                      : k + 1 == fields.size() ? " and "
                                               : ", ") +
                     text.substr(fields[k].at, fields[k].length);
        const std::string hint = hash && houdini ? "write %# for a # and %$ for a $ that are no frame number"
                                 : hash          ? "write %# for a # that is no frame number"
                                                 : "write %$ for a $ that is no frame number";
        throw BatchError(what + " " + Quoted(text) + ": more than one frame-number field (" + named + "); " + hint);
    }
    if (fields.empty() && !escaped) {
        // A name without a field is taken as typed, %% and all.
        p.prefix_ = text;
        return p;
    }
    if (!fields.empty()) {
        const Field& f = fields.front();
        if (f.kind == FieldKind::Hash && f.length > size_t(kMostDigits))
            throw BatchError(what + " " + Quoted(text) + ": a field of " + std::to_string(f.length) +
                             " #; a frame number takes at most " + std::to_string(kMostDigits) + " digits");
        p.hasField_ = true;
        p.width_ = f.width;
        p.kind_ = f.kind;
    }
    std::string* part = &p.prefix_;
    for (size_t i = 0; i < text.size(); ++i) {
        if (EscapeAt(text, i)) {
            *part += text[i + 1];
            ++i;
        } else if (!fields.empty() && i == fields.front().at) {
            part = &p.suffix_;
            i += fields.front().length - 1;
        } else {
            *part += text[i];
        }
    }
    return p;
}

std::string FramePattern::PathOf(int frame) const
{
    if (!hasField_)
        return prefix_;
    return prefix_ + Digits(frame, width_) + suffix_;
}

FrameList FrameList::Parse(const std::string& text, const std::string& option)
{
    const std::string what = option + " " + Quoted(text);
    FrameList list;
    list.numbers_.clear();
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = text.find(',', at);
        const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? text.size() + 1 : comma + 1;
        // NUMBER, or NUMBER-NUMBER with an optional xSTEP; a number may take a sign.
        int first = 0, last = 0, step = 1;
        size_t i = 0;
        bool ok = ReadNumber(part, i, first, true);
        last = first;
        if (ok && i < part.size()) {
            ok = part[i] == '-' && ReadNumber(part, ++i, last, true);
            if (ok && i < part.size())
                ok = part[i] == 'x' && ReadNumber(part, ++i, step, false) && i == part.size();
        }
        if (!ok)
            throw BatchError(what +
                             ": expected frames such as 1-100, 1-100x2, 1-10,20,30-40, -10--1 (frame numbers from "
                             "-999999999 to 999999999)");
        if (last < first)
            throw BatchError(what + ": in " + part + " the last frame comes before the first");
        if (step < 1)
            throw BatchError(what + ": in " + part + " the step is 0");
        if (!list.numbers_.empty() && first <= list.numbers_.back())
            throw BatchError(what + ": frames must ascend, each once (" + std::to_string(first) + " comes after " +
                             std::to_string(list.numbers_.back()) + ")");
        if (list.numbers_.size() + size_t((int64_t(last) - first) / step + 1) > size_t(kMaxFrames))
            throw BatchError(what + ": more than " + std::to_string(kMaxFrames) + " frames; a run takes at most " +
                             std::to_string(kMaxFrames));
        for (int64_t n = first; n <= last; n += step)
            list.numbers_.push_back(int(n));
    }
    return list;
}

FrameList FrameList::Range(int first, int last)
{
    FrameList list;
    list.numbers_.clear();
    for (int n = first; n <= last; ++n)
        list.numbers_.push_back(n);
    return list;
}

int FrameList::IndexOf(int number) const
{
    const auto it = std::lower_bound(numbers_.begin(), numbers_.end(), number);
    return it != numbers_.end() && *it == number ? int(it - numbers_.begin()) : -1;
}

std::string FrameList::Text() const
{
    std::string text;
    size_t i = 0;
    while (i < numbers_.size()) {
        // The longest run of one step from here: a range, a stepped range, or one frame.
        size_t j = i;
        const int step = i + 1 < numbers_.size() ? numbers_[i + 1] - numbers_[i] : 1;
        while (j + 1 < numbers_.size() && numbers_[j + 1] - numbers_[j] == step)
            ++j;
        if (!text.empty())
            text += ",";
        if (j == i || (step > 1 && j == i + 1)) {
            text += std::to_string(numbers_[i]);
            j = i;
        } else {
            text += std::to_string(numbers_[i]) + "-" + std::to_string(numbers_[j]) +
                    (step > 1 ? "x" + std::to_string(step) : std::string());
        }
        i = j + 1;
    }
    return text;
}

std::vector<FramePaths> PlanFramePaths(const std::string& inText, const std::string& outText, bool framesGiven,
                                       const FrameList& given, int outFirst)
{
    const FramePattern in = FramePattern::Parse(inText, "--in");
    const FramePattern out = FramePattern::Parse(outText, "--out");
    FrameList frames;
    if (framesGiven) {
        frames = given;
    } else if (in.HasField() || out.HasField()) {
        const FramePattern& named = in.HasField() ? in : out;
        throw BatchError(std::string(in.HasField() ? "--in " + Quoted(inText) : "--out " + Quoted(outText)) +
                         " is a frame pattern: give the frames with --frames A-B" +
                         (named.Kind() == FieldKind::Hash      ? " (%# writes a # that is no frame number)"
                          : named.Kind() == FieldKind::Houdini ? " (%$ writes a $ that is no frame number)"
                                                               : ""));
    }
    if (!out.HasField() && frames.Count() > 1)
        throw BatchError("--out " + Quoted(outText) +
                         " has no frame-number field (such as %04d) but --frames "
                         "gives " +
                         std::to_string(frames.Count()) + " frames");
    std::vector<FramePaths> paths;
    paths.reserve(frames.Count());
    for (const int n : frames.Numbers()) {
        const int64_t outNumber = outFirst >= 0 ? int64_t(outFirst) + n - frames.First() : n;
        if (outNumber > 999999999)
            throw BatchError("--out-first " + std::to_string(outFirst) + ": frame " + std::to_string(n) +
                             " would be numbered beyond 999999999");
        paths.push_back(FramePaths{n, in.PathOf(n), out.PathOf(int(outNumber))});
    }
    return paths;
}
