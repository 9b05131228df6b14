// The frame server's protocol: vmrender (batch/render) drives vmbatch.exe in
// its `serve` mode (batch/frameserver) over the server's stdin (requests) and
// stdout (answers). Pixels never pass through the pipes: both sides map one
// file of frame slots, and a request names a slot by its byte offset.
//
// Every message is a little-endian u32 type, a u32 payload length in bytes and
// the payload. Strings are a u32 byte count and UTF-8 bytes. Compiled by both
// toolchains: standard C++ only.
//
//   client                                 server
//   Hello  --------------------------->    loads the plug-in, the blocks, the scene,
//                                          maps the slot file (none: a check only)
//          <---------------------------    Ready (warnings; whether frames are
//                                          independent) | Refused (status, a line
//                                          for each problem)
//   Check  --------------------------->    with tokens: expands every line for each frame
//          <---------------------------    Checked (a line for each problem)
//   ...    (before the first Frame, as many as the run's frames need)
//   Warm   --------------------------->    before a frame whose run's earlier frames this
//                                          run leaves out (a chunk's first, one after skipped
//                                          frames): brings the filters to the state those
//                                          frames would have left, from the nearest of them
//          <---------------------------    Warmed (done, not yet, or failed: why)
//   Frame  --------------------------->    runs the filter queue over the slot
//          <---------------------------    FrameDone (ok, lines, the rows changed)
//   ...
//   Bye    --------------------------->    deletes the filters, unloads, exits 0
//
// Instead of Bye, a client may leave the server for a later run of the same
// kind (the same build, prefix, code page and environment):
//   Rest   --------------------------->    deletes the filters, the scene and the per-frame
//                                          text, unloads the plug-in, unmaps the slot file
//          <---------------------------    Rested (1: as it was before its first Hello, and
//                                          waiting for the next; 0: it could not be, and ends)
//   Hello  --------------------------->    ... as above, a new run
//
// A message that does not decode whole (cut short, longer than its fields,
// beyond kMaxPayload, of a type not expected there) is a broken peer: the
// server ends with kExitProtocol, the client stops the server and names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "batch/common/tokens.h"
#include "batch/common/code_page.h"

namespace frame_protocol {

/// Changes whenever a message's layout does.
constexpr uint32_t kVersion = 8;
/// The bytes of a message's head: its type and its payload length.
constexpr size_t kHeadBytes = 8;
/// The largest payload either side accepts; a longer one is a broken peer.
constexpr uint32_t kMaxPayload = 64u << 20;
/// Slots start at multiples of this in the file of frame slots: the mapping
/// granularity of the server's platform.
constexpr uint64_t kSlotAlignment = 65536;

enum MessageType : uint32_t {
    kHello = 0x4F4C4548,  ///< version, slot file, slot file bytes, plug-in, scene, blocks, frames, code page
    kFrame = 0x4D415246,  ///< frame number, width, height, slot offset
    kBye = 0x20455942,    ///< nothing
    /// Warning lines, then a u8: 1 when the filters' settings cannot change
    /// from frame to frame (no filter follows a node of a scene), so that frames
    /// may be stamped by several servers at once, each with its own filters.
    kReady = 0x59444552,
    kRefused = 0x55464552,  ///< exit status, error lines
    /// ok flag, error lines, then the rows the filters changed: a u32 count of
    /// ranges, each a u32 first row and a u32 count of rows, in order and
    /// apart. A row outside them holds what it held before the frame was stamped.
    kFrameDone = 0x454E4F44,
    kCheck = 0x4B434843,    ///< the token contexts of some frames
    kChecked = 0x44454B43,  ///< error lines
    kWarm = 0x4D524157,     ///< frames left out (number, width, height), nearest first
    kWarmed = 0x44524157,   ///< state: every anchored filter has its state, not yet, or failed (and why)
    kRest = 0x54534552,     ///< nothing
    kRested = 0x44545352,   ///< flag: 1 when the server waits for another Hello, 0 when it ends
};

/// Rows [first, first + count) of a frame.
struct RowRange {
    uint32_t first = 0;
    uint32_t count = 0;
};

/// A frame of the run that this run leaves out, as the filters would have seen it.
struct WarmFrame {
    int32_t number = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

/// The name of a message type for messages about a broken peer: "Hello",
/// ..., or its number in hexadecimal ("0x00000007") for a type there is not.
inline std::string TypeName(uint32_t type)
{
    switch (type) {
    case kHello: return "Hello";
    case kFrame: return "Frame";
    case kBye: return "Bye";
    case kReady: return "Ready";
    case kRefused: return "Refused";
    case kFrameDone: return "FrameDone";
    case kCheck: return "Check";
    case kChecked: return "Checked";
    case kWarm: return "Warm";
    case kWarmed: return "Warmed";
    case kRest: return "Rest";
    case kRested: return "Rested";
    default: break;
    }
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 28; shift >= 0; shift -= 4)
        text += digits[(type >> shift) & 0xF];
    return text;
}

/// The type and payload length of a message from its first kHeadBytes
/// bytes; false when the length is beyond kMaxPayload.
inline bool DecodeHead(const char* head, uint32_t& type, uint32_t& size)
{
    const auto word = [head](int at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(uint8_t(head[at + i])) << (8 * i);
        return v;
    };
    type = word(0);
    size = word(4);
    return size <= kMaxPayload;
}

/// One settings block as the user named it.
struct Block {
    std::string source;  ///< the settings file as given, for messages
    std::string bytes;   ///< its content, unchecked
};

struct Hello {
    uint32_t version = kVersion;
    std::string slotFile;  ///< absolute Linux path of the file of frame slots; empty: a check only, no frames follow
    uint64_t slotFileBytes = 0;
    std::string plugin;         ///< as the user gave it; empty: VELMARK.FLT beside the server
    std::string sceneName;      ///< the scene file as given; empty: no scene
    std::string sceneText;      ///< its content
    std::vector<Block> blocks;  ///< none: one filter with the plug-in's defaults
    int32_t firstFrame = 0;
    int32_t lastFrame = 0;
    uint32_t codePage = kDefaultCodePage;  ///< the ANSI code page the server must run in
    bool tokens = false;                   ///< the blocks' lines are per-frame text (--tokens)
    bool literal = false;  ///< without tokens: lines that hold tokens are stamped so, unwarned (--literal)
    TokenRun run;          ///< with tokens: what every frame's text shares
};

/// A frame in a slot: width * height pixels of four little-endian u16
/// channels (red, green, blue, alpha), row-major from the top, at `offset`.
struct Frame {
    int32_t number = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t offset = 0;
    TokenFrame tokens;  ///< with tokens: the frame's own values (number, width and height are the frame's)
};

/// Serialises fields into a payload.
class Writer {
public:
    void U8(uint8_t v) { bytes_.push_back(char(v)); }
    void U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes_.push_back(char((v >> (8 * i)) & 0xFF));
    }
    void U64(uint64_t v)
    {
        U32(uint32_t(v));
        U32(uint32_t(v >> 32));
    }
    void I32(int32_t v) { U32(uint32_t(v)); }
    void Str(const std::string& s)
    {
        U32(uint32_t(s.size()));
        bytes_ += s;
    }
    void Lines(const std::vector<std::string>& lines)
    {
        U32(uint32_t(lines.size()));
        for (const std::string& s : lines)
            Str(s);
    }
    void F64(double v)
    {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        U64(bits);
    }
    void Map(const std::map<std::string, std::string>& m)
    {
        U32(uint32_t(m.size()));
        for (const auto& kv : m) {
            Str(kv.first);
            Str(kv.second);
        }
    }
    /// The whole message: type, length and payload.
    std::string Message(uint32_t type) const
    {
        Writer head;
        head.U32(type);
        head.U32(uint32_t(bytes_.size()));
        return head.bytes_ + bytes_;
    }

private:
    std::string bytes_;
};

/// Reads fields from a payload; once a read runs past the end, Ok() is false
/// and every further read answers zero or empty.
class Reader {
public:
    /// `payload` must outlive the reader.
    explicit Reader(const std::string& payload) : data_(payload) {}
    explicit Reader(std::string&&) = delete;
    bool Ok() const { return ok_; }
    bool AtEnd() const { return at_ == data_.size(); }
    uint8_t U8()
    {
        if (!Take(1))
            return 0;
        return uint8_t(data_[at_ - 1]);
    }
    uint32_t U32()
    {
        if (!Take(4))
            return 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(uint8_t(data_[at_ - 4 + size_t(i)])) << (8 * i);
        return v;
    }
    uint64_t U64()
    {
        const uint64_t lo = U32();
        return lo | (uint64_t(U32()) << 32);
    }
    int32_t I32() { return int32_t(U32()); }
    std::string Str()
    {
        const uint32_t n = U32();
        if (!Take(n))
            return std::string();
        return data_.substr(at_ - n, n);
    }
    std::vector<std::string> Lines()
    {
        std::vector<std::string> lines;
        const uint32_t n = U32();
        for (uint32_t i = 0; i < n && ok_; ++i)
            lines.push_back(Str());
        return lines;
    }
    double F64()
    {
        const uint64_t bits = U64();
        double v = 0;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    /// Keys strictly ascending, as a Writer writes a map; others break the read.
    std::map<std::string, std::string> Map()
    {
        std::map<std::string, std::string> m;
        const uint32_t n = U32();
        for (uint32_t i = 0; i < n && ok_; ++i) {
            std::string key = Str();
            if (!m.empty() && !(m.rbegin()->first < key))
                ok_ = false;
            m[key] = Str();
        }
        return m;
    }

private:
    bool Take(size_t n)
    {
        if (!ok_ || n > data_.size() - at_) {
            ok_ = false;
            return false;
        }
        at_ += n;
        return true;
    }
    const std::string& data_;
    size_t at_ = 0;
    bool ok_ = true;
};

inline void WriteTokenRun(Writer& w, const TokenRun& r)
{
    w.I32(r.frameStart);
    w.I32(r.frameEnd);
    w.I32(r.frameCount);
    w.F64(r.fps);
    w.U64(uint64_t(r.timecodeStart));
    for (int v : {r.started.year, r.started.month, r.started.day, r.started.hour, r.started.minute, r.started.second,
                  r.started.yearDay})
        w.I32(v);
    w.Str(r.scene);
    w.Map(r.vars);
}

inline TokenRun ReadTokenRun(Reader& r)
{
    TokenRun t;
    t.frameStart = r.I32();
    t.frameEnd = r.I32();
    t.frameCount = r.I32();
    t.fps = r.F64();
    t.timecodeStart = int64_t(r.U64());
    for (int* v : {&t.started.year, &t.started.month, &t.started.day, &t.started.hour, &t.started.minute,
                   &t.started.second, &t.started.yearDay})
        *v = r.I32();
    t.scene = r.Str();
    t.vars = r.Map();
    return t;
}

/// A frame's own token values; its number, width and height travel with the frame.
inline void WriteTokenFrame(Writer& w, const TokenFrame& f)
{
    w.I32(f.index);
    w.Str(f.input);
    w.Str(f.output);
    w.Map(f.meta);
}

inline void ReadTokenFrame(Reader& r, TokenFrame& f)
{
    f.index = r.I32();
    f.input = r.Str();
    f.output = r.Str();
    f.meta = r.Map();
}

/// How much of one message the front of a byte stream holds.
enum class Framing {
    Whole,    ///< a whole message
    Partial,  ///< the message goes on beyond the bytes at hand
    TooLong,  ///< its header claims more than kMaxPayload: a broken peer
};

/// Takes one message off the front of `buffer`, a stream of messages as read
/// from a pipe. Whole: `type` and `payload` are the message's and the message
/// is gone from `buffer`. Partial and TooLong leave `buffer` as it is.
inline Framing TakeMessage(std::string& buffer, uint32_t& type, std::string& payload)
{
    if (buffer.size() < kHeadBytes)
        return Framing::Partial;
    uint32_t t = 0, size = 0;
    if (!DecodeHead(buffer.data(), t, size))
        return Framing::TooLong;
    if (buffer.size() - kHeadBytes < size_t(size))
        return Framing::Partial;
    type = t;
    payload = buffer.substr(kHeadBytes, size);
    buffer.erase(0, kHeadBytes + size_t(size));
    return Framing::Whole;
}

inline std::string EncodeHello(const Hello& h)
{
    Writer w;
    w.U32(h.version);
    w.Str(h.slotFile);
    w.U64(h.slotFileBytes);
    w.Str(h.plugin);
    w.Str(h.sceneName);
    w.Str(h.sceneText);
    w.U32(uint32_t(h.blocks.size()));
    for (const Block& b : h.blocks) {
        w.Str(b.source);
        w.Str(b.bytes);
    }
    w.I32(h.firstFrame);
    w.I32(h.lastFrame);
    w.U32(h.codePage);
    w.U8(h.tokens ? 1 : 0);
    w.U8(h.literal ? 1 : 0);
    WriteTokenRun(w, h.run);
    return w.Message(kHello);
}

/// False when the payload is not a whole Hello (its tokens and literal flags 0 or 1).
inline bool DecodeHello(const std::string& payload, Hello& h)
{
    Reader r(payload);
    h.version = r.U32();
    if (h.version != kVersion)
        return r.Ok();  // the caller answers with the version mismatch
    h.slotFile = r.Str();
    h.slotFileBytes = r.U64();
    h.plugin = r.Str();
    h.sceneName = r.Str();
    h.sceneText = r.Str();
    const uint32_t n = r.U32();
    for (uint32_t i = 0; i < n && r.Ok(); ++i) {
        Block b;
        b.source = r.Str();
        b.bytes = r.Str();
        h.blocks.push_back(b);
    }
    h.firstFrame = r.I32();
    h.lastFrame = r.I32();
    h.codePage = r.U32();
    const uint8_t tokens = r.U8();
    h.tokens = tokens == 1;
    const uint8_t literal = r.U8();
    h.literal = literal == 1;
    h.run = ReadTokenRun(r);
    return r.Ok() && r.AtEnd() && tokens <= 1 && literal <= 1;
}

inline std::string EncodeFrame(const Frame& f)
{
    Writer w;
    w.I32(f.number);
    w.U32(f.width);
    w.U32(f.height);
    w.U64(f.offset);
    WriteTokenFrame(w, f.tokens);
    return w.Message(kFrame);
}

inline bool DecodeFrame(const std::string& payload, Frame& f)
{
    Reader r(payload);
    f.number = r.I32();
    f.width = r.U32();
    f.height = r.U32();
    f.offset = r.U64();
    ReadTokenFrame(r, f.tokens);
    f.tokens.frame = f.number;
    f.tokens.width = f.width;
    f.tokens.height = f.height;
    return r.Ok() && r.AtEnd();
}

/// Frames whose per-frame text the server checks before the first Frame:
/// each its number, width, height and own values.
inline std::string EncodeCheck(const std::vector<TokenFrame>& frames)
{
    Writer w;
    w.U32(uint32_t(frames.size()));
    for (const TokenFrame& f : frames) {
        w.I32(f.frame);
        w.U32(f.width);
        w.U32(f.height);
        WriteTokenFrame(w, f);
    }
    return w.Message(kCheck);
}

inline bool DecodeCheck(const std::string& payload, std::vector<TokenFrame>& frames)
{
    Reader r(payload);
    const uint32_t n = r.U32();
    for (uint32_t i = 0; i < n && r.Ok(); ++i) {
        TokenFrame f;
        f.frame = r.I32();
        f.width = r.U32();
        f.height = r.U32();
        ReadTokenFrame(r, f);
        frames.push_back(f);
    }
    return r.Ok() && r.AtEnd();
}

inline std::string EncodeWarm(const std::vector<WarmFrame>& frames)
{
    Writer w;
    w.U32(uint32_t(frames.size()));
    for (const WarmFrame& f : frames) {
        w.I32(f.number);
        w.U32(f.width);
        w.U32(f.height);
    }
    return w.Message(kWarm);
}

inline bool DecodeWarm(const std::string& payload, std::vector<WarmFrame>& frames)
{
    Reader r(payload);
    const uint32_t n = r.U32();
    for (uint32_t i = 0; i < n && r.Ok(); ++i) {
        WarmFrame f;
        f.number = r.I32();
        f.width = r.U32();
        f.height = r.U32();
        frames.push_back(f);
    }
    return r.Ok() && r.AtEnd();
}

inline std::string EncodeBye() { return Writer().Message(kBye); }
inline std::string EncodeRest() { return Writer().Message(kRest); }

/// The server's answers. Each decoder is false when the payload is not
/// whole: cut short, or longer than its fields.
inline std::string EncodeReady(const std::vector<std::string>& warnings, bool independent)
{
    Writer w;
    w.Lines(warnings);
    w.U8(independent ? 1 : 0);
    return w.Message(kReady);
}

/// The independence flag is 0 or 1; any other value is a broken peer.
inline bool DecodeReady(const std::string& payload, std::vector<std::string>& warnings, bool& independent)
{
    Reader r(payload);
    warnings = r.Lines();
    const uint8_t flag = r.U8();
    independent = flag == 1;
    return r.Ok() && r.AtEnd() && flag <= 1;
}

/// `status` is the exit status the client is to end with (not 0).
inline std::string EncodeRefused(uint32_t status, const std::vector<std::string>& lines)
{
    Writer w;
    w.U32(status);
    w.Lines(lines);
    return w.Message(kRefused);
}

inline bool DecodeRefused(const std::string& payload, uint32_t& status, std::vector<std::string>& lines)
{
    Reader r(payload);
    status = r.U32();
    lines = r.Lines();
    return r.Ok() && r.AtEnd();
}

inline std::string EncodeFrameDone(bool ok, const std::vector<std::string>& lines, const std::vector<RowRange>& changed)
{
    Writer w;
    w.U8(ok ? 1 : 0);
    w.Lines(lines);
    w.U32(uint32_t(changed.size()));
    for (const RowRange& range : changed) {
        w.U32(range.first);
        w.U32(range.count);
    }
    return w.Message(kFrameDone);
}

/// The ok flag is 0 or 1, and the changed rows of a frame `height` rows high
/// are in order, apart and within it; anything else is a broken peer.
inline bool DecodeFrameDone(const std::string& payload, uint32_t height, bool& ok, std::vector<std::string>& lines,
                            std::vector<RowRange>& changed)
{
    Reader r(payload);
    const uint8_t flag = r.U8();
    ok = flag == 1;
    lines = r.Lines();
    const uint32_t n = r.U32();
    changed.clear();
    uint64_t end = 0;
    for (uint32_t i = 0; i < n && r.Ok(); ++i) {
        RowRange range;
        range.first = r.U32();
        range.count = r.U32();
        if (range.count == 0 || range.first < end || uint64_t(range.first) + range.count > height)
            return false;
        end = uint64_t(range.first) + range.count;
        changed.push_back(range);
    }
    return r.Ok() && r.AtEnd() && flag <= 1;
}

/// The lines of the problems of the frames a Check named (none: all fit).
inline std::string EncodeChecked(const std::vector<std::string>& lines)
{
    Writer w;
    w.Lines(lines);
    return w.Message(kChecked);
}

inline bool DecodeChecked(const std::string& payload, std::vector<std::string>& lines)
{
    Reader r(payload);
    lines = r.Lines();
    return r.Ok() && r.AtEnd();
}

/// A state, then for a failure its lines: 1 (done) every anchored filter has
/// its state, earlier frames change nothing; 0 (not done) frames farther back
/// may give it; 2 the filters could not be brought to it, the lines (one at
/// least) saying why, and the run cannot stamp what the whole run would.
inline std::string EncodeWarmed(bool done, const std::vector<std::string>& failure = {})
{
    Writer w;
    w.U8(!failure.empty() ? 2 : done ? 1 : 0);
    if (!failure.empty())
        w.Lines(failure);
    return w.Message(kWarmed);
}

/// `failure` gets the lines of a failed Warm (then `done` is false), none
/// otherwise. Any other state, or a failure without a line, is a broken peer.
inline bool DecodeWarmed(const std::string& payload, bool& done, std::vector<std::string>& failure)
{
    Reader r(payload);
    const uint8_t state = r.U8();
    done = state == 1;
    failure.clear();
    if (state == 2)
        failure = r.Lines();
    return r.Ok() && r.AtEnd() && state <= 2 && (state != 2 || !failure.empty());
}

/// A Warmed that must not be a failure: the state is 0 or 1.
inline bool DecodeWarmed(const std::string& payload, bool& done)
{
    std::vector<std::string> failure;
    return DecodeWarmed(payload, done, failure) && failure.empty();
}

inline std::string EncodeRested(bool waiting)
{
    Writer w;
    w.U8(waiting ? 1 : 0);
    return w.Message(kRested);
}

/// The flag is 0 or 1; any other value is a broken peer.
inline bool DecodeRested(const std::string& payload, bool& waiting)
{
    Reader r(payload);
    const uint8_t flag = r.U8();
    waiting = flag == 1;
    return r.Ok() && r.AtEnd() && flag <= 1;
}

}  // namespace frame_protocol
