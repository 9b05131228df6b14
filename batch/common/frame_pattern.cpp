#include "batch/common/frame_pattern.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>

#include "batch/common/batch_error.h"
#include "batch/common/message_text.h"

namespace {

/// Width of the field starting at text[i] ('%'), with its length in `length`;
/// -1 when no field starts there. %d has width 0.
int FieldAt(const std::string& text, size_t i, size_t& length)
{
    size_t j = i + 1;
    int width = 0;
    if (j < text.size() && text[j] == '0') {
        ++j;
        if (j >= text.size() || text[j] < '1' || text[j] > '9')
            return -1;
        width = text[j] - '0';
        ++j;
    }
    if (j < text.size() && text[j] == 'd') {
        length = j + 1 - i;
        return width;
    }
    return -1;
}

bool ParseNumber(const std::string& text, int& out)
{
    if (text.empty() || text.size() > 9)
        return false;
    int v = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

FramePattern FramePattern::Parse(const std::string& text, const std::string& what)
{
    FramePattern p;
    p.text_ = text;
    int fields = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        size_t length = 0;
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
        } else if (text[i] == '%' && FieldAt(text, i, length) >= 0) {
            ++fields;
            i += length - 1;
        }
    }
    if (fields > 1)
        throw BatchError(what + " " + Quoted(text) + ": more than one frame-number field (%d or %0Nd)");
    if (fields == 0) {
        p.prefix_ = text;
        return p;
    }
    p.hasField_ = true;
    std::string* part = &p.prefix_;
    for (size_t i = 0; i < text.size(); ++i) {
        size_t length = 0;
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            *part += '%';
            ++i;
        } else if (text[i] == '%' && FieldAt(text, i, length) >= 0) {
            p.width_ = FieldAt(text, i, length);
            part = &p.suffix_;
            i += length - 1;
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
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*d", width_, frame);
    return prefix_ + digits + suffix_;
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
        int first = 0, last = 0, step = 1;
        const size_t dash = part.find('-');
        const size_t x = part.find('x');
        bool ok;
        if (dash == std::string::npos) {
            ok = x == std::string::npos && ParseNumber(part, first);
            last = first;
        } else {
            const std::string end = part.substr(dash + 1, x == std::string::npos ? std::string::npos : x - dash - 1);
            ok = (x == std::string::npos || x > dash) && ParseNumber(part.substr(0, dash), first) &&
                 ParseNumber(end, last) && (x == std::string::npos || ParseNumber(part.substr(x + 1), step));
        }
        if (!ok)
            throw BatchError(what + ": expected frames such as 1-100, 1-100x2, 1-10,20,30-40 (frame numbers from 0)");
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
        throw BatchError(std::string(in.HasField() ? "--in " + Quoted(inText) : "--out " + Quoted(outText)) +
                         " is a frame pattern: give the frames with --frames A-B");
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
