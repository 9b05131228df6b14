#include "batch/common/tokens.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "batch/common/command_line.h"
#include "batch/common/message_text.h"
#include "batch/common/scene_description.h"

namespace {

enum class Kind { Integer, Real, Date, Plain };

struct TokenName {
    const char* name;
    Kind kind;
    bool ofTheRun;  ///< its value is the run's, the same for every frame
};

const TokenName kNames[] = {
    {"frame", Kind::Integer, false},
    {"frame_start", Kind::Integer, true},
    {"frame_end", Kind::Integer, true},
    {"frame_count", Kind::Integer, true},
    {"frame_index", Kind::Integer, false},
    {"width", Kind::Integer, false},
    {"height", Kind::Integer, false},
    {"time", Kind::Real, false},
    {"fps", Kind::Real, true},
    {"date", Kind::Date, true},
    {"datetime", Kind::Date, true},
    {"timecode", Kind::Plain, false},
    {"input", Kind::Plain, false},
    {"output", Kind::Plain, false},
    {"node", Kind::Plain, true},
    {"scene", Kind::Plain, true},
    {"plate_timecode", Kind::Plain, false},
};
/// The input attribute {plate_timecode} stamps: OpenImageIO's name for the
/// timecode of OpenEXR's timeCode and of DPX's television header.
const char* const kPlateTimecode = "smpte:TimeCode";
const char* const kVarPrefix = "var.";
const char* const kMetaPrefix = "meta.";
constexpr int kMostWidth = 32;
constexpr int kMostPrecision = 9;

bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

/// A token as written between its braces: its name, and its format after a
/// colon (vars and attributes take the whole text as their name).
struct Token {
    std::string text;  ///< as written, braces included, for messages
    std::string name;
    std::string format;
    bool hasFormat = false;
    Kind kind = Kind::Plain;
    bool ofTheRun = false;           ///< the same value for every frame of a run
    bool wrongNameOrFormat = false;  ///< ParseToken found no such name, or a format it does not take
};

/// Splits and checks one token's body; false with `problem` set.
bool ParseToken(const std::string& body, Token& t, std::string& problem)
{
    t.text = "{" + body + "}";
    if (StartsWith(body, kVarPrefix) || StartsWith(body, kMetaPrefix)) {
        t.name = body;
        t.ofTheRun = StartsWith(body, kVarPrefix);
        const size_t dot = body.find('.');
        if (dot + 1 == body.size()) {
            problem = t.text + ": give a name after \"" + body + "\"";
            return false;
        }
        return true;
    }
    const size_t colon = body.find(':');
    t.name = body.substr(0, colon);
    if (colon != std::string::npos) {
        t.format = body.substr(colon + 1);
        t.hasFormat = true;
    }
    const TokenName* known = nullptr;
    for (const TokenName& n : kNames)
        if (t.name == n.name)
            known = &n;
    if (!known) {
        std::vector<std::string> names;
        for (const TokenName& n : kNames)
            names.push_back(n.name);
        const std::string closest = t.name.empty() ? std::string() : ClosestName(t.name, names);
        problem = "unknown token " + t.text + (closest.empty() ? std::string() : "; did you mean {" + closest + "}?");
        t.wrongNameOrFormat = true;
        return false;
    }
    t.kind = known->kind;
    t.ofTheRun = known->ofTheRun;
    if (!t.hasFormat)
        return true;
    const std::string& f = t.format;
    switch (t.kind) {
    case Kind::Integer: {
        const std::string digits = !f.empty() && f[0] == '0' ? f.substr(1) : f;
        char* end = nullptr;
        const long width = digits.empty() ? 0 : std::strtol(digits.c_str(), &end, 10);
        if (digits.empty() || *end != '\0' || digits[0] < '1' || digits[0] > '9' || width > kMostWidth) {
            problem = t.text + ": a width such as 04 (zero-filled) or 4, up to " + std::to_string(kMostWidth);
            t.wrongNameOrFormat = true;
            return false;
        }
        return true;
    }
    case Kind::Real: {
        if (f.size() != 2 || f[0] != '.' || f[1] < '0' || f[1] > '0' + kMostPrecision) {
            problem = t.text + ": a precision such as .3 (digits after the point, 0 to " +
                      std::to_string(kMostPrecision) + ")";
            t.wrongNameOrFormat = true;
            return false;
        }
        return true;
    }
    case Kind::Date:
        for (size_t i = 0; i < f.size(); ++i) {
            if (f[i] != '%')
                continue;
            const char c = i + 1 < f.size() ? f[i + 1] : '\0';
            if (std::string("YymdHMSjFT%").find(c) == std::string::npos || c == '\0') {
                problem = t.text + ": %" + std::string(c ? 1 : 0, c) +
                          " is not a date field (%Y %y %m %d %H %M %S %j %F %T %%)";
                t.wrongNameOrFormat = true;
                return false;
            }
            ++i;
        }
        return true;
    case Kind::Plain:
        problem = t.text + ": " + t.name + " takes no format";
        t.wrongNameOrFormat = true;
        return false;
    }
    return true;
}

/// Walks `line`, calling literal(text) and token(Token) in order; false with
/// `problem` set at the first fault. With `others`, a token whose name or
/// format is wrong is added to it and the walk goes on past it; `problem` is
/// then only a brace that does not pair, after which nothing is read.
template <class Literal, class OnToken>
bool Walk(const std::string& line, std::string& problem, Literal literal, OnToken onToken,
          std::vector<std::string>* others = nullptr)
{
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '{' || c == '}') {
            if (i + 1 < line.size() && line[i + 1] == c) {
                literal(std::string(1, c));
                i += 2;
                continue;
            }
            if (c == '}') {
                problem = "a } alone (write }} for a brace)";
                return false;
            }
            const size_t close = line.find('}', i + 1);
            const size_t open = line.find('{', i + 1);
            if (close == std::string::npos || (open != std::string::npos && open < close)) {
                problem = "an unclosed { (write {{ for a brace)";
                return false;
            }
            Token t;
            if (!ParseToken(line.substr(i + 1, close - i - 1), t, problem)) {
                if (!others || !t.wrongNameOrFormat)
                    return false;
                others->push_back(problem);
                problem.clear();
                i = close + 1;
                continue;
            }
            if (!onToken(t))
                return false;
            i = close + 1;
            continue;
        }
        const size_t next = line.find_first_of("{}", i);
        const size_t end = next == std::string::npos ? line.size() : next;
        literal(line.substr(i, end - i));
        i = end;
    }
    return true;
}

std::string Integer(int64_t v, const Token& t)
{
    int width = 0;
    bool zero = false;
    if (t.hasFormat) {
        zero = t.format[0] == '0';
        width = std::atoi(t.format.c_str() + (zero ? 1 : 0));
    }
    char text[64];
    std::snprintf(text, sizeof text, zero ? "%0*lld" : "%*lld", width, static_cast<long long>(v));
    return text;
}

std::string Real(double v, const Token& t, const char* plain)
{
    // Room for any double in %f, past which a line is refused for its length.
    char text[400];
    if (t.hasFormat)
        std::snprintf(text, sizeof text, "%.*f", t.format[1] - '0', v);
    else
        std::snprintf(text, sizeof text, plain, v);
    return text;
}

std::string Two(int v)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02d", v);
    return text;
}

std::string Date(const CalendarTime& c, const std::string& pattern)
{
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 >= pattern.size()) {
            out += pattern[i];
            continue;
        }
        char text[16];
        switch (pattern[++i]) {
        case 'Y':
            std::snprintf(text, sizeof text, "%04d", c.year);
            out += text;
            break;
        case 'y': out += Two(c.year % 100); break;
        case 'm': out += Two(c.month); break;
        case 'd': out += Two(c.day); break;
        case 'H': out += Two(c.hour); break;
        case 'M': out += Two(c.minute); break;
        case 'S': out += Two(c.second); break;
        case 'j':
            std::snprintf(text, sizeof text, "%03d", c.yearDay);
            out += text;
            break;
        case 'F': out += Date(c, "%Y-%m-%d"); break;
        case 'T': out += Date(c, "%H:%M:%S"); break;
        default: out += '%'; break;
        }
    }
    return out;
}

/// The problem of a {var.NAME} that no --var gives.
std::string NoVar(const Token& t)
{
    return "no --var " + t.name.substr(std::strlen(kVarPrefix)) + " was given (" + t.text + ")";
}

int DropsPerMinute(double fps) { return TimecodeBase(fps) == 30 ? 2 : 4; }

}  // namespace

CalendarTime CalendarOfEpoch(int64_t seconds)
{
    // Days to the civil calendar, proleptic Gregorian, for any day.
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    CalendarTime c;
    c.hour = int(rest / 3600);
    c.minute = int(rest / 60 % 60);
    c.second = int(rest % 60);
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    c.day = int(doy - (153 * mp + 2) / 5 + 1);
    c.month = int(mp < 10 ? mp + 3 : mp - 9);
    c.year = int(yoe + era * 400 + (c.month <= 2 ? 1 : 0));
    static const int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
    c.yearDay = kBefore[c.month - 1] + c.day + (leap && c.month > 2 ? 1 : 0);
    return c;
}

bool HasTokens(const std::string& line) { return line.find_first_of("{}") != std::string::npos; }

bool CheckTokens(const std::string& line, std::string& problem)
{
    return Walk(
        line, problem, [](const std::string&) {}, [](const Token&) { return true; });
}

std::vector<std::string> TokenProblems(const std::string& line)
{
    std::vector<std::string> problems;
    std::string problem;
    if (!Walk(
            line, problem, [](const std::string&) {}, [](const Token&) { return true; }, &problems))
        problems.push_back(problem);
    return problems;
}

std::vector<std::string> TokensOf(const std::string& line)
{
    std::vector<std::string> tokens;
    std::vector<std::string> problems;
    std::string problem;
    Walk(
        line, problem, [](const std::string&) {},
        [&](const Token& t) {
            tokens.push_back(t.text);
            return true;
        },
        &problems);
    return tokens;
}

bool SameForEveryFrame(const std::string& line)
{
    bool same = true;
    std::string ignored;
    Walk(
        line, ignored, [](const std::string&) {},
        [&](const Token& t) {
            same = same && t.ofTheRun;
            return true;
        });
    return same;
}

bool CheckRunValues(const std::string& line, const TokenRun& run, std::string& problem)
{
    return Walk(
        line, problem, [](const std::string&) {},
        [&](const Token& t) {
            if (!StartsWith(t.name, kVarPrefix) || run.vars.count(t.name.substr(std::strlen(kVarPrefix))))
                return true;
            problem = NoVar(t);
            return false;
        });
}

std::vector<std::string> MetaKeysOf(const std::string& line)
{
    std::vector<std::string> keys;
    std::string ignored;
    Walk(
        line, ignored, [](const std::string&) {},
        [&](const Token& t) {
            if (StartsWith(t.name, kMetaPrefix)) {
                const std::string key = t.name.substr(std::strlen(kMetaPrefix));
                bool seen = false;
                for (const std::string& k : keys)
                    seen = seen || k == key;
                if (!seen)
                    keys.push_back(key);
            }
            return true;
        });
    return keys;
}

bool ExpandTokens(const std::string& line, const TokenRun& run, const TokenFrame& frame, const std::string& node,
                  std::string& out, std::string& problem)
{
    std::string result;
    const bool ok = Walk(
        line, problem, [&](const std::string& text) { result += text; },
        [&](const Token& t) {
            const std::string& n = t.name;
            if (StartsWith(n, kVarPrefix)) {
                const auto it = run.vars.find(n.substr(std::strlen(kVarPrefix)));
                if (it == run.vars.end()) {
                    problem = NoVar(t);
                    return false;
                }
                result += it->second;
            } else if (StartsWith(n, kMetaPrefix)) {
                const std::string key = n.substr(std::strlen(kMetaPrefix));
                const auto it = frame.meta.find(key);
                if (it == frame.meta.end()) {
                    problem = frame.input + " has no attribute " + Quoted(key) + " (" + t.text + ")";
                    return false;
                }
                result += it->second;
            } else if (n == "frame") {
                result += Integer(frame.frame, t);
            } else if (n == "frame_start") {
                result += Integer(run.frameStart, t);
            } else if (n == "frame_end") {
                result += Integer(run.frameEnd, t);
            } else if (n == "frame_count") {
                result += Integer(run.frameCount, t);
            } else if (n == "frame_index") {
                result += Integer(frame.index, t);
            } else if (n == "width") {
                result += Integer(frame.width, t);
            } else if (n == "height") {
                result += Integer(frame.height, t);
            } else if (n == "time") {
                // At the frame's time in ticks, rounded as FrameTime rounds it, counted
                // beyond the host's 32 bits: a run without a scene takes any frame.
                const double ticks = std::round(double(frame.frame) * camera_model::kTicksPerSecond / run.fps);
                result += Real(ticks / double(camera_model::kTicksPerSecond), t, "%.3f");
            } else if (n == "fps") {
                result += Real(run.fps, t, "%.6g");
            } else if (n == "timecode") {
                result += Timecode(run.timecodeStart + (int64_t(frame.frame) - run.frameStart), run.fps);
            } else if (n == "plate_timecode") {
                const auto it = frame.meta.find(kPlateTimecode);
                if (it == frame.meta.end() || it->second.empty()) {
                    problem = frame.input + " has no timecode (" + t.text + ")";
                    return false;
                }
                result += it->second;
            } else if (n == "date") {
                result += Date(run.started, t.hasFormat ? t.format : "%F");
            } else if (n == "datetime") {
                result += Date(run.started, t.hasFormat ? t.format : "%F %T");
            } else if (n == "input") {
                result += frame.input;
            } else if (n == "output") {
                result += frame.output;
            } else if (n == "node") {
                result += node;
            } else if (n == "scene") {
                result += run.scene;
            }
            return true;
        });
    if (ok)
        out = result;
    return ok;
}

int TimecodeBase(double fps) { return int(std::lround(fps)); }

bool IsDropFrame(double fps)
{
    return std::fabs(fps - 30000.0 / 1001.0) < 0.005 || std::fabs(fps - 60000.0 / 1001.0) < 0.005;
}

std::string Timecode(int64_t frames, double fps)
{
    const int64_t base = TimecodeBase(fps) > 0 ? TimecodeBase(fps) : 1;
    const bool drop = IsDropFrame(fps);
    // Counted on a clock of 24 hours: before 00:00:00:00 it goes back from 24:00:00:00.
    const int64_t perDay = drop ? 144 * (base * 600 - DropsPerMinute(fps) * 9) : base * 86400;
    int64_t n = frames % perDay;
    if (n < 0)
        n += perDay;
    if (drop) {
        // Frame numbers 0 and 1 (0 to 3 at 59.94) of every minute but each
        // tenth are skipped, so the count is brought up to the displayed number.
        const int64_t d = DropsPerMinute(fps);
        const int64_t perTenMinutes = base * 600 - d * 9;
        const int64_t perMinute = base * 60 - d;
        const int64_t tens = n / perTenMinutes;
        const int64_t m = n % perTenMinutes;
        n += d * 9 * tens + (m < d ? 0 : d * ((m - d) / perMinute));
    }
    const int64_t ff = n % base;
    const int64_t seconds = n / base;
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%02lld", static_cast<long long>(seconds / 3600 % 24),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60), drop ? ';' : ':',
                  static_cast<long long>(ff));
    return text;
}

bool ParseTimecodeStart(const std::string& text, double fps, int64_t& frames, int& atFrame, std::string& problem)
{
    const size_t at = text.find('@');
    int frame = 0;
    if (at != std::string::npos) {
        const std::string number = text.substr(at + 1);
        const bool negative = !number.empty() && number[0] == '-';
        const std::string digits = number.substr(negative ? 1 : 0);
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
            problem = Quoted(text) + ": expected a timecode HH:MM:SS:FF (or HH:MM:SS;FF), then @FRAME for the frame it "
                                     "is the timecode of (a frame number, -999999999 to 999999999)";
            return false;
        }
        frame = std::atoi(digits.c_str()) * (negative ? -1 : 1);
    }
    int64_t n = 0;
    if (!ParseTimecode(text.substr(0, at), fps, n, problem)) {
        if (at != std::string::npos)
            problem = Quoted(text) + problem.substr(Quoted(text.substr(0, at)).size());
        return false;
    }
    frames = n;
    atFrame = frame;
    return true;
}

void SetTimecodeOf(TokenRun& run, int64_t frames, int atFrame)
{
    run.timecodeStart = frames + (int64_t(run.frameStart) - atFrame);
}

bool ParseTimecode(const std::string& text, double fps, int64_t& frames, std::string& problem)
{
    int hh = 0, mm = 0, ss = 0, ff = 0;
    char sep = 0;
    char tail = 0;
    if (text.size() != 11 || std::sscanf(text.c_str(), "%2d:%2d:%2d%c%2d%c", &hh, &mm, &ss, &sep, &ff, &tail) != 5 ||
        (sep != ':' && sep != ';') || text[2] != ':' || text[5] != ':') {
        problem = Quoted(text) + ": expected a timecode HH:MM:SS:FF (or HH:MM:SS;FF)";
        return false;
    }
    const int base = TimecodeBase(fps);
    if (hh > 23 || mm > 59 || ss > 59 || ff >= base) {
        problem = Quoted(text) + ": hours 0-23, minutes and seconds 0-59, frames below " + std::to_string(base);
        return false;
    }
    const int64_t totalMinutes = hh * 60 + mm;
    int64_t n = (totalMinutes * 60 + ss) * base + ff;
    if (IsDropFrame(fps)) {
        const int d = DropsPerMinute(fps);
        if (ss == 0 && ff < d && mm % 10 != 0) {
            problem = Quoted(text) + ": a drop-frame timecode skips frames 0" + (d == 2 ? " and 1" : " to 3") +
                      " of that minute";
            return false;
        }
        n -= d * (totalMinutes - totalMinutes / 10);
    }
    frames = n;
    return true;
}
