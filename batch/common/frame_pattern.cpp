#include "batch/common/frame_pattern.h"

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

FrameRange ParseFrameRange(const std::string& text)
{
    FrameRange r;
    const size_t dash = text.find('-');
    bool ok;
    if (dash == std::string::npos) {
        ok = ParseNumber(text, r.first);
        r.last = r.first;
    } else {
        ok = ParseNumber(text.substr(0, dash), r.first) && ParseNumber(text.substr(dash + 1), r.last);
    }
    if (!ok)
        throw BatchError("--frames " + Quoted(text) + ": expected A-B or N, frame numbers from 0");
    if (r.last < r.first)
        throw BatchError("--frames " + Quoted(text) + ": the last frame comes before the first");
    return r;
}

std::vector<FramePaths> PlanFramePaths(const std::string& inText, const std::string& outText, bool framesGiven,
                                       const FrameRange& given)
{
    const FramePattern in = FramePattern::Parse(inText, "--in");
    const FramePattern out = FramePattern::Parse(outText, "--out");
    FrameRange frames;
    if (framesGiven) {
        frames = given;
    } else if (in.HasField() || out.HasField()) {
        throw BatchError(std::string(in.HasField() ? "--in " + Quoted(inText) : "--out " + Quoted(outText)) +
                         " is a frame pattern: give the frames with --frames A-B");
    }
    if (frames.Count() > kMaxFrames)
        throw BatchError("--frames: " + std::to_string(frames.Count()) + " frames; a run takes at most " +
                         std::to_string(kMaxFrames));
    if (!out.HasField() && frames.Count() > 1)
        throw BatchError("--out " + Quoted(outText) + " has no frame-number field (such as %04d) but --frames "
                         "gives " + std::to_string(frames.Count()) + " frames");
    std::vector<FramePaths> paths(size_t(frames.Count()));
    for (int n = frames.first; n <= frames.last; ++n) {
        FramePaths& f = paths[size_t(n - frames.first)];
        f.number = n;
        f.in = in.PathOf(n);
        f.out = out.PathOf(n);
    }
    return paths;
}
