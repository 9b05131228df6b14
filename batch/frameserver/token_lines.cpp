#include "batch/frameserver/token_lines.h"

#include <cstring>

#include "batch/common/message_text.h"
#include "batch/frameserver/plugin_host.h"
#include "batch/frameserver/settings_block.h"
#include "batch/frameserver/text.h"

namespace {

std::string Where(const std::string& source, int k) { return source + ": line " + std::to_string(k + 1) + ": "; }

}  // namespace

TokenLines::TokenLines(const TokenRun& run, uint32_t codePage, const std::vector<Filter>& filters,
                       std::vector<std::string>& problems)
    : run_(run), codePage_(codePage)
{
    for (const Filter& f : filters) {
        const OverlaySettings s = SaveBlock(*f.filter);
        Entry e{f, TextOfField(s.nodeName, sizeof s.nodeName, codePage), {}, {}, {}, {}};
        for (int k = 0; k < kLineCount; ++k) {
            const size_t K = size_t(k);
            e.lines[K] = TextOfField(s.lines[k], sizeof s.lines[k], codePage);
            e.perFrame[K] = HasTokens(e.lines[K]);
            std::string problem;
            if (!e.perFrame[K])
                continue;
            // What cannot differ from frame to frame is found once, here.
            const std::vector<std::string> found = TokenProblems(e.lines[K]);
            for (const std::string& p : found)
                problems.push_back(Where(f.source, k) + p);
            if (!found.empty())
                continue;
            if (!CheckRunValues(e.lines[K], run_, problem)) {
                problems.push_back(Where(f.source, k) + problem);
            } else if (SameForEveryFrame(e.lines[K])) {
                if (Expand(e, k, TokenFrame(), e.host[K], problem))
                    e.ofTheRun[K] = true;
                else
                    problems.push_back(Where(f.source, k) + problem);
            }
        }
        entries_.push_back(e);
    }
}

void TokenLines::WarnOfTokens(uint32_t codePage, const std::vector<Filter>& filters, std::vector<std::string>& warnings)
{
    for (const Filter& f : filters) {
        const OverlaySettings s = SaveBlock(*f.filter);
        std::vector<int> lines;
        std::string tokens;
        for (int k = 0; k < kLineCount; ++k) {
            const std::vector<std::string> found = TokensOf(TextOfField(s.lines[k], sizeof s.lines[k], codePage));
            if (found.empty())
                continue;
            lines.push_back(k + 1);
            for (const std::string& t : found)
                tokens += (tokens.empty() ? "" : ", ") + t;
        }
        if (lines.empty())
            continue;
        std::string named = lines.size() == 1 ? "line " : "lines ";
        for (size_t i = 0; i < lines.size(); ++i)
            named += (i == 0 ? "" : i + 1 == lines.size() ? " and " : ", ") + std::to_string(lines[i]);
        const bool one = lines.size() == 1;
        warnings.push_back(f.source + ": " + named + (one ? " holds" : " hold") + " per-frame text (" + tokens +
                           ") but " + (one ? "is" : "are") + " stamped as written: give --tokens to expand " +
                           (one ? "it" : "them") + ", or --literal to stamp " +
                           (one ? "it as it is" : "them as they are"));
    }
}

bool TokenLines::Expand(const Entry& e, int k, const TokenFrame& frame, std::string& host, std::string& problem) const
{
    if (e.ofTheRun[size_t(k)]) {
        host = e.host[size_t(k)];
        return true;
    }
    std::string text;
    if (!ExpandTokens(e.lines[size_t(k)], run_, frame, e.node, text, problem))
        return false;
    if (!CodePageFromUtf8(text, codePage_, host)) {
        problem =
            "after expansion it has characters outside code page " + std::to_string(codePage_) + ": " + Quoted(text);
        return false;
    }
    if (host.size() >= size_t(kLineBytes)) {
        problem = "after expansion it is " + std::to_string(host.size()) + " bytes; a line holds " +
                  std::to_string(kLineBytes - 1) + ": " + Quoted(text);
        return false;
    }
    return true;
}

bool TokenLines::ExpandAll(const TokenFrame& frame, std::vector<HostLines>& hosts,
                           std::vector<std::string>& problems) const
{
    hosts.assign(entries_.size(), HostLines{});
    bool ok = true;
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        for (int k = 0; k < kLineCount; ++k) {
            std::string problem;
            if (e.perFrame[size_t(k)] && !Expand(e, k, frame, hosts[i][size_t(k)], problem)) {
                problems.push_back(FramePrefix(frame.frame) + Where(e.filter.source, k) + problem);
                ok = false;
            }
        }
    }
    return ok;
}

bool TokenLines::Check(const TokenFrame& frame, std::vector<std::string>& problems) const
{
    std::vector<HostLines> hosts;
    return ExpandAll(frame, hosts, problems);
}

bool TokenLines::Apply(const TokenFrame& frame, std::vector<std::string>& problems)
{
    // Every line first: a frame with one line that does not expand changes no filter.
    std::vector<HostLines> hosts;
    if (!ExpandAll(frame, hosts, problems))
        return false;
    for (size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        bool any = false;
        for (bool b : e.perFrame)
            any = any || b;
        if (!any)
            continue;
        OverlaySettings s = SaveBlock(*e.filter.filter);
        for (int k = 0; k < kLineCount; ++k) {
            if (!e.perFrame[size_t(k)])
                continue;
            const std::string& host = hosts[i][size_t(k)];
            std::memset(s.lines[k], 0, sizeof s.lines[k]);
            std::memcpy(s.lines[k], host.data(), host.size());
        }
        LoadBlock(*e.filter.filter, s, e.filter.source);
    }
    return true;
}
