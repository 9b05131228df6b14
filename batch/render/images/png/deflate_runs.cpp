#include "batch/render/images/png/deflate_runs.h"

#include <algorithm>
#include <cstring>

namespace {

/// Input bytes a block: at most what a stored block holds, the fallback for
/// a block whose code would be longer than its bytes.
constexpr size_t kBlockBytes = 65535;
/// Runs shorter than this are cheaper as literals.
constexpr size_t kMinRun = 5;
constexpr size_t kMaxRun = 258;
constexpr int kLiteralLengthSymbols = 286;
constexpr int kEndOfBlock = 256;
constexpr int kMaxCodeBits = 15;
constexpr int kMaxCodeLengthBits = 7;

/// The order in which the code length code's lengths are sent.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

/// Each match length 3..258: its symbol, the value and the count of its extra bits.
struct LengthCodes {
    uint16_t symbol[kMaxRun + 1];
    uint16_t extra[kMaxRun + 1];
    uint8_t extraBits[kMaxRun + 1];

    LengthCodes()
    {
        static const uint16_t base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const uint8_t bits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        for (int code = 0; code < 29; ++code) {
            const int last = code == 28 ? 258 : (code == 27 ? 257 : base[code + 1] - 1);
            for (int len = base[code]; len <= last; ++len) {
                symbol[len] = uint16_t(257 + code);
                extra[len] = uint16_t(len - base[code]);
                extraBits[len] = bits[code];
            }
        }
    }
};

const LengthCodes& Lengths()
{
    static const LengthCodes codes;
    return codes;
}

/// Code lengths for `n` symbols of frequencies `freq` (0: unused), none longer
/// than `limit`, forming a complete prefix code; at least two symbols get a
/// length (a code of one symbol is not complete).
void BuildLengths(const uint32_t* freq, int n, int limit, uint8_t* lengths)
{
    std::memset(lengths, 0, size_t(n));
    int order[kLiteralLengthSymbols];
    int used = 0;
    for (int s = 0; s < n; ++s)
        if (freq[s])
            order[used++] = s;
    // A second symbol, so that the code is complete.
    for (int s = 0; used < 2 && s < n; ++s)
        if (!freq[s] && (used == 0 || order[0] != s))
            order[used++] = s;
    auto weight = [freq](int s) { return freq[s] ? uint64_t(freq[s]) : uint64_t(1); };
    std::sort(order, order + used,
              [&](int a, int b) { return weight(a) < weight(b) || (weight(a) == weight(b) && a < b); });

    // Huffman's tree by two queues: leaves in order, internal nodes as made
    // (their weights never decrease).
    uint64_t w[2 * kLiteralLengthSymbols];
    int parent[2 * kLiteralLengthSymbols];
    for (int i = 0; i < used; ++i)
        w[i] = weight(order[i]);
    int leaf = 0, node = used, made = used;
    auto smallest = [&]() {
        if (leaf < used && (node >= made || w[leaf] <= w[node]))
            return leaf++;
        return node++;
    };
    while (made < 2 * used - 1) {
        const int a = smallest(), b = smallest();
        w[made] = w[a] + w[b];
        parent[a] = parent[b] = made;
        ++made;
    }
    int depth[2 * kLiteralLengthSymbols];
    depth[made - 1] = 0;
    for (int i = made - 2; i >= 0; --i)
        depth[i] = depth[parent[i]] + 1;

    // Limited to `limit` bits, then made complete again: the Kraft sum in
    // units of 2^-limit must be exactly 2^limit.
    const int64_t full = int64_t(1) << limit;
    int64_t kraft = 0;
    for (int i = 0; i < used; ++i) {
        lengths[order[i]] = uint8_t(std::min(depth[i], limit));
        kraft += int64_t(1) << (limit - lengths[order[i]]);
    }
    while (kraft > full) {
        // Lengthen the rarest of the longest codes that can grow.
        int pick = -1;
        for (int i = 0; i < used; ++i) {
            const int len = lengths[order[i]];
            if (len < limit && (pick < 0 || len > lengths[order[pick]]))
                pick = i;
        }
        kraft -= int64_t(1) << (limit - lengths[order[pick]] - 1);
        ++lengths[order[pick]];
    }
    while (kraft < full) {
        // Shorten the commonest of the longest codes whose shortening fits.
        int pick = -1;
        for (int i = used - 1; i >= 0; --i) {
            const int len = lengths[order[i]];
            if (len > 1 && (int64_t(1) << (limit - len)) <= full - kraft && (pick < 0 || len > lengths[order[pick]]))
                pick = i;
        }
        kraft += int64_t(1) << (limit - lengths[order[pick]]);
        --lengths[order[pick]];
    }
}

/// The canonical codes of `lengths`, bit-reversed for deflate's bit order.
void BuildCodes(const uint8_t* lengths, int n, uint16_t* codes)
{
    int count[kMaxCodeBits + 1] = {0};
    for (int s = 0; s < n; ++s)
        ++count[lengths[s]];
    count[0] = 0;
    int next[kMaxCodeBits + 2] = {0};
    for (int bits = 1, code = 0; bits <= kMaxCodeBits; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    for (int s = 0; s < n; ++s) {
        const int len = lengths[s];
        if (!len) {
            codes[s] = 0;
            continue;
        }
        uint32_t c = uint32_t(next[len]++), r = 0;
        for (int i = 0; i < len; ++i, c >>= 1)
            r = (r << 1) | (c & 1);
        codes[s] = uint16_t(r);
    }
}

/// `v` in little-endian byte order (its bytes, lowest first, in memory).
inline uint64_t LittleEndian(uint64_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(v);
#else
    return v;
#endif
}

/// Bits into bytes, least significant bit first. Whole words are stored
/// ahead of the bytes written: the buffer has 8 bytes of room past the end.
class BitWriter {
public:
    explicit BitWriter(uint8_t* out) : p_(out) {}
    /// Adds `n` bits of `value`; at most 56 bits may be added between flushes.
    void Add(uint64_t value, int n)
    {
        bits_ |= value << count_;
        count_ += n;
    }
    /// Writes the whole bytes added; at most 7 bits stay pending.
    void Flush()
    {
        const uint64_t word = LittleEndian(bits_);
        std::memcpy(p_, &word, 8);
        const int bytes = count_ >> 3;
        p_ += bytes;
        bits_ = bytes == 8 ? 0 : bits_ >> (8 * bytes);
        count_ &= 7;
    }
    void Put(uint32_t value, int n)
    {
        Add(value, n);
        Flush();
    }
    /// Pads to a byte boundary with zero bits and flushes.
    void Align()
    {
        count_ = (count_ + 7) & ~7;
        Flush();
    }
    /// Bytes as they are, after Align.
    void Bytes(const uint8_t* data, size_t n)
    {
        if (n)
            std::memcpy(p_, data, n);
        p_ += n;
    }
    uint8_t* End() const { return p_; }

private:
    uint8_t* p_;
    uint64_t bits_ = 0;
    int count_ = 0;
};

/// A block's tokens: a literal byte (0..255) or a run (256 + its length).
struct Tokens {
    uint16_t token[kBlockBytes];
    size_t count = 0;
    uint32_t freq[kLiteralLengthSymbols];
};

inline uint64_t Load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return LittleEndian(v);
}

/// True when some byte of `x` is zero.
inline bool HasZeroByte(uint64_t x)
{
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    return ~(((x & kLow7) + kLow7) | x | kLow7) != 0;
}

void Tokenize(const uint8_t* data, size_t begin, size_t end, Tokens& t)
{
    const LengthCodes& lengths = Lengths();
    // Four counts a symbol, so that repeated bytes do not wait on each other.
    uint32_t freq[4][kLiteralLengthSymbols] = {};
    size_t count = 0;
    uint16_t* const token = t.token;
    size_t i = begin;
    if (i == 0 && i < end) {
        token[count++] = data[0];
        ++freq[0][data[0]];
        ++i;
    }
    while (i < end) {
        // Eight bytes at a time where none equals the byte before it: no run starts there.
        if (i + 8 <= end && !HasZeroByte(Load64(data + i) ^ Load64(data + i - 1))) {
            for (int k = 0; k < 8; ++k) {
                token[count + size_t(k)] = data[i + size_t(k)];
                ++freq[k & 3][data[i + size_t(k)]];
            }
            count += 8;
            i += 8;
            continue;
        }
        const uint8_t b = data[i];
        if (b != data[i - 1]) {
            token[count++] = b;
            ++freq[0][b];
            ++i;
            continue;
        }
        size_t run = 1;
        const size_t most = std::min(kMaxRun, end - i);
        while (run < most && data[i + run] == b)
            ++run;
        if (run >= kMinRun) {
            token[count++] = uint16_t(256 + run);
            ++freq[0][lengths.symbol[run]];
        } else {
            for (size_t k = 0; k < run; ++k)
                token[count++] = b;
            freq[0][b] += uint32_t(run);
        }
        i += run;
    }
    for (int s = 0; s < kLiteralLengthSymbols; ++s)
        t.freq[s] = freq[0][s] + freq[1][s] + freq[2][s] + freq[3][s];
    t.freq[kEndOfBlock] = 1;
    t.count = count;
}

/// The code length sequence of a dynamic block's header, run-length coded
/// with symbols 16 (repeat the previous 3-6 times), 17 (3-10 zeros) and 18
/// (11-138 zeros).
struct Header {
    int literalCodes = 257;
    int distanceCodes = 2;
    int codeLengthCodes = 4;
    uint8_t symbol[kLiteralLengthSymbols + 32];
    uint8_t extra[kLiteralLengthSymbols + 32];
    int count = 0;
    uint8_t codeLengthLengths[19];
    uint16_t codeLengthCodesOf[19];
    uint64_t bits = 0;  ///< of the whole header
};

void MakeHeader(const uint8_t* literalLengths, Header& h)
{
    h.literalCodes = kLiteralLengthSymbols;
    while (h.literalCodes > 257 && literalLengths[h.literalCodes - 1] == 0)
        --h.literalCodes;
    uint8_t all[kLiteralLengthSymbols + 2];
    std::memcpy(all, literalLengths, size_t(h.literalCodes));
    // Distance codes 0 and 1 of one bit each: runs use distance code 0.
    all[h.literalCodes] = 1;
    all[h.literalCodes + 1] = 1;
    const int total = h.literalCodes + h.distanceCodes;
    uint32_t freq[19] = {0};
    h.count = 0;
    for (int i = 0; i < total;) {
        const uint8_t len = all[i];
        int run = 1;
        while (i + run < total && all[i + run] == len)
            ++run;
        if (len == 0 && run >= 3) {
            const int n = std::min(run, 138);
            h.symbol[h.count] = uint8_t(n >= 11 ? 18 : 17);
            h.extra[h.count++] = uint8_t(n >= 11 ? n - 11 : n - 3);
            ++freq[n >= 11 ? 18 : 17];
            i += n;
        } else if (len != 0 && run >= 4) {
            h.symbol[h.count] = len;
            h.extra[h.count++] = 0;
            ++freq[len];
            const int n = std::min(run - 1, 6);
            h.symbol[h.count] = 16;
            h.extra[h.count++] = uint8_t(n - 3);
            ++freq[16];
            i += 1 + n;
        } else {
            h.symbol[h.count] = len;
            h.extra[h.count++] = 0;
            ++freq[len];
            ++i;
        }
    }
    BuildLengths(freq, 19, kMaxCodeLengthBits, h.codeLengthLengths);
    BuildCodes(h.codeLengthLengths, 19, h.codeLengthCodesOf);
    h.codeLengthCodes = 19;
    while (h.codeLengthCodes > 4 && h.codeLengthLengths[kCodeLengthOrder[h.codeLengthCodes - 1]] == 0)
        --h.codeLengthCodes;
    h.bits = 3 + 5 + 5 + 4 + 3 * uint64_t(h.codeLengthCodes);
    static const uint8_t extraBits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
    for (int i = 0; i < h.count; ++i)
        h.bits += h.codeLengthLengths[h.symbol[i]] + extraBits[h.symbol[i]];
}

void WriteHeader(const Header& h, bool final, BitWriter& out)
{
    out.Put(final ? 1 : 0, 1);
    out.Put(2, 2);  // dynamic Huffman codes
    out.Put(uint32_t(h.literalCodes - 257), 5);
    out.Put(uint32_t(h.distanceCodes - 1), 5);
    out.Put(uint32_t(h.codeLengthCodes - 4), 4);
    for (int i = 0; i < h.codeLengthCodes; ++i)
        out.Put(h.codeLengthLengths[kCodeLengthOrder[i]], 3);
    static const uint8_t extraBits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
    for (int i = 0; i < h.count; ++i) {
        const int s = h.symbol[i];
        out.Put(h.codeLengthCodesOf[s], h.codeLengthLengths[s]);
        if (extraBits[s])
            out.Put(h.extra[i], extraBits[s]);
    }
}

void WriteStored(const uint8_t* data, size_t n, bool final, BitWriter& out)
{
    out.Put(final ? 1 : 0, 1);
    out.Put(0, 2);
    out.Align();
    const uint8_t head[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)};
    out.Bytes(head, 4);
    out.Bytes(data, n);
}

}  // namespace

size_t DeflateRunsBound(size_t n)
{
    // Stored blocks at worst, and the room the bit writer stores ahead.
    return n + (n / kBlockBytes + 2) * 8 + 16 + 8;
}

void DeflateRuns(const uint8_t* data, size_t begin, size_t end, bool last, std::vector<uint8_t>& out)
{
    const size_t at = out.size();
    out.resize(at + DeflateRunsBound(end - begin));
    BitWriter bits(out.data() + at);
    thread_local Tokens tokens;
    const LengthCodes& lengths = Lengths();
    for (size_t block = begin; block < end || (block == begin && begin == end);) {
        const size_t blockEnd = std::min(end, block + kBlockBytes);
        const bool final = last && blockEnd == end;
        Tokenize(data, block, blockEnd, tokens);
        uint8_t len[kLiteralLengthSymbols];
        BuildLengths(tokens.freq, kLiteralLengthSymbols, kMaxCodeBits, len);
        Header header;
        MakeHeader(len, header);
        uint64_t cost = header.bits;
        for (int s = 0; s < kLiteralLengthSymbols; ++s)
            cost += uint64_t(tokens.freq[s]) * len[s];
        for (int s = 0; s < 29; ++s)
            cost += uint64_t(tokens.freq[257 + s]) * (1 + (s >= 8 && s < 28 ? (s - 4) / 4 : 0));
        if (cost > 8 * (uint64_t(blockEnd - block) + 5)) {
            WriteStored(data + block, blockEnd - block, final, bits);
        } else {
            uint16_t code[kLiteralLengthSymbols];
            BuildCodes(len, kLiteralLengthSymbols, code);
            WriteHeader(header, final, bits);
            // A literal's code and its length in one word.
            uint32_t literal[256];
            for (int b = 0; b < 256; ++b)
                literal[b] = uint32_t(code[b]) | uint32_t(len[b]) << 16;
            const uint16_t* t = tokens.token;
            const uint16_t* const tEnd = t + tokens.count;
            while (t < tEnd) {
                // Up to three literals (45 bits) between flushes.
                int n = 0;
                while (n < 3 && t < tEnd && *t < 256) {
                    const uint32_t c = literal[*t++];
                    bits.Add(c & 0xFFFF, int(c >> 16));
                    ++n;
                }
                if (n == 0) {
                    const size_t run = *t++ - 256u;
                    const int s = lengths.symbol[run];
                    // Its length code, extra bits and distance code 0 (one byte back): at most 21 bits.
                    bits.Add(code[s], len[s]);
                    bits.Add(lengths.extra[run], lengths.extraBits[run]);
                    bits.Add(0, 1);
                }
                bits.Flush();
            }
            bits.Put(code[kEndOfBlock], len[kEndOfBlock]);
        }
        block = blockEnd;
        if (block == begin)
            break;  // an empty segment: one empty block
    }
    if (!last) {
        // An empty stored block ends the segment on a byte boundary.
        WriteStored(nullptr, 0, false, bits);
    } else {
        bits.Align();
    }
    out.resize(size_t(bits.End() - out.data()));
}
