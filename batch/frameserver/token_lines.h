// Per-frame text in the frame server: each filter's lines as stored, read once
// into UTF-8, expanded for every frame (batch/common/tokens.h) and given back
// to the filter in the host's code page before it runs. Only the lines change:
// the filter's block is saved, its lines replaced and loaded again, so that an
// anchored label keeps its last projected position from frame to frame.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/common/tokens.h"
#include "filter/overlay_settings.h"
#include "host/imagefilter.h"

class TokenLines {
public:
    /// A filter of the queue and the settings file it came from, for messages.
    struct Filter {
        ImageFilter* filter;
        std::string source;
    };

    /// Reads every filter's lines (text in `codePage`, the run's) and checks
    /// their tokens, and what of them is the same for every frame: each --var
    /// a line names, and the whole of a line whose tokens are all the run's
    /// (SameForEveryFrame), expanded here once for the whole run. Each problem
    /// is a line "SOURCE: line K: PROBLEM" in `problems`, named once, of no frame:
    /// every token of a line whose name or format is wrong, one line each.
    TokenLines(const TokenRun& run, uint32_t codePage, const std::vector<Filter>& filters,
               std::vector<std::string>& problems);

    /// For a run without --tokens: one warning a filter whose lines hold
    /// tokens, naming its settings file, the lines and their tokens, and how
    /// to expand them (--tokens) or say they are meant as written (--literal).
    static void WarnOfTokens(uint32_t codePage, const std::vector<Filter>& filters, std::vector<std::string>& warnings);

    /// Expands every line for `frame` and checks that it fits its field in the
    /// host's code page. False with a line "frame N: SOURCE: line K: PROBLEM"
    /// for each line that does not.
    bool Check(const TokenFrame& frame, std::vector<std::string>& problems) const;

    /// Gives each filter its lines for `frame`. False, with Check's lines,
    /// when a line has no value or does not fit: the frame is not stamped.
    bool Apply(const TokenFrame& frame, std::vector<std::string>& problems);

private:
    struct Entry {
        Filter filter;
        std::string node;                           ///< the block's anchor node, UTF-8
        std::array<std::string, kLineCount> lines;  ///< as stored, UTF-8
        std::array<bool, kLineCount> perFrame{};    ///< the line holds tokens
        std::array<bool, kLineCount> ofTheRun{};    ///< its tokens are the run's: `host` holds its text
        std::array<std::string, kLineCount> host;   ///< of a line of the run's tokens, its host text
    };
    /// The host text of each line of a filter for a frame (empty for a line without tokens).
    using HostLines = std::array<std::string, kLineCount>;
    /// The host text of line k of `e` for `frame`; false with `problem` set.
    bool Expand(const Entry& e, int k, const TokenFrame& frame, std::string& host, std::string& problem) const;
    /// Every filter's lines for `frame`, one HostLines an entry; false with
    /// Check's lines in `problems` when any does not expand or fit.
    bool ExpandAll(const TokenFrame& frame, std::vector<HostLines>& hosts, std::vector<std::string>& problems) const;

    TokenRun run_;
    uint32_t codePage_;
    std::vector<Entry> entries_;
};
