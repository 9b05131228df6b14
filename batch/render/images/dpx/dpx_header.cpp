// What the image module checks of a DPX file around OpenImageIO's reader:
// before it opens the file, that the user data its header claims fits the
// file (the reader sizes a buffer from it); once open, that the file holds
// the image data its header calls for.
#include "batch/render/images/dpx/dpx_header.h"

#include "batch/render/images/input_file.h"
#include "batch/render/images/oiio/oiio_format.h"

namespace {

/// The channels of a DPX image element by its descriptor; 0 for one not known.
int DpxChannels(int descriptor)
{
    if ((descriptor >= 1 && descriptor <= 9))
        return 1;
    switch (descriptor) {
    case 50: return 3;   // RGB
    case 51: return 4;   // RGBA
    case 52: return 4;   // ABGR
    case 100: return 2;  // CbYCrY, 4:2:2
    case 101: return 3;  // CbYACrYA
    case 102: return 3;  // CbYCr
    case 103: return 4;  // CbYCrA
    default:
        if (descriptor >= 150 && descriptor <= 156)
            return descriptor - 148;  // user defined, 2 to 8
        return 0;
    }
}

/// Checks that the file holds the image data its header calls for: at least
/// the bytes of every element's samples, packed as tightly as its packing
/// allows, after the element's offset. Empty, or what is wrong.
std::string DpxExtentProblem(const InputFile& file)
{
    uint8_t h[1408];
    if (file.ReadAt(h, sizeof h, 0) != ssize_t(sizeof h))
        return "truncated: the file ends inside its header";
    const bool big = h[0] == 'S';
    auto u16 = [&](size_t at) { return big ? uint32_t(h[at]) << 8 | h[at + 1] : uint32_t(h[at + 1]) << 8 | h[at]; };
    auto u32 = [&](size_t at) {
        return big ? BigEndian32(h + at)
                   : uint32_t(h[at + 3]) << 24 | uint32_t(h[at + 2]) << 16 | uint32_t(h[at + 1]) << 8 | h[at];
    };
    const uint32_t imageOffset = u32(4);
    const uint32_t elements = u16(770);
    const uint64_t width = u32(772), lines = u32(776);
    if (elements == 0 || elements > 8)
        return std::to_string(elements) + " image elements in its header";
    for (uint32_t e = 0; e < elements; ++e) {
        const size_t at = 780 + 72 * size_t(e);
        const int channels = DpxChannels(h[at + 20]);
        const int bits = h[at + 23];
        const uint32_t packing = u16(at + 24), encoding = u16(at + 26);
        uint64_t offset = u32(at + 28);
        const uint32_t lineEnd = u32(at + 32);
        if (channels == 0 || encoding != 0)
            continue;  // left to the reader, which refuses what it does not know
        if (offset == 0xFFFFFFFFu || offset == 0)
            offset = imageOffset;
        const uint64_t samples = width * lines * uint64_t(channels);
        uint64_t bytes = 0;
        switch (bits) {
        case 1: bytes = (samples + 7) / 8; break;
        case 8: bytes = samples; break;
        case 10: bytes = packing == 0 ? (samples * 10 + 7) / 8 : (samples + 2) / 3 * 4; break;
        case 12: bytes = packing == 0 ? (samples * 12 + 7) / 8 : samples * 2; break;
        case 16: bytes = samples * 2; break;
        case 32: bytes = samples * 4; break;
        case 64: bytes = samples * 8; break;
        default: continue;
        }
        if (lineEnd != 0xFFFFFFFFu && lines > 0)
            bytes += uint64_t(lineEnd) * (lines - 1);
        if (offset + bytes > file.Size())
            return "truncated: its image data runs to byte " + std::to_string(offset + bytes) + ", the file has " +
                   std::to_string(file.Size());
    }
    return std::string();
}

}  // namespace

bool DpxRowEndCodes(const InputFile& file, uint32_t width, uint32_t height, std::vector<uint16_t>& codes,
                    std::string& problem)
{
    uint8_t h[1408];
    if (width % 3 != 1 || file.ReadAt(h, sizeof h, 0) != ssize_t(sizeof h))
        return false;
    const bool big = h[0] == 'S';
    auto u16 = [&](size_t at) { return big ? uint32_t(h[at]) << 8 | h[at + 1] : uint32_t(h[at + 1]) << 8 | h[at]; };
    auto u32 = [&](size_t at) { return big ? BigEndian32(h + at) : LittleEndian32(h + at); };
    const size_t e = 780;  // the first image element
    const uint32_t packing = u16(e + 24);
    if (u16(770) != 1 || h[e + 20] != 51 || h[e + 23] != 10 || (packing != 1 && packing != 2) || u16(e + 26) != 0 ||
        u32(772) != width || u32(776) != height)
        return false;
    uint64_t offset = u32(e + 28);
    if (offset == 0 || offset == 0xFFFFFFFFu)
        offset = u32(4);
    const uint32_t lineEnd = u32(e + 32);
    const uint64_t words = (uint64_t(width) * 4 + 2) / 3;
    const uint64_t rowBytes = words * 4 + (lineEnd == 0xFFFFFFFFu ? 0 : lineEnd);
    codes.resize(height);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t w[4];
        if (file.ReadAt(w, 4, offset + uint64_t(y) * rowBytes + (words - 1) * 4) != 4) {
            problem = "truncated: the file ends inside row " + std::to_string(y) + " of its image data";
            return true;
        }
        const uint32_t word = big ? BigEndian32(w) : LittleEndian32(w);
        // The word's first code: from bit 31 (method A), or bit 29 (B).
        codes[y] = uint16_t(word >> (packing == 1 ? 22 : 20) & 0x3FF);
    }
    return true;
}

namespace {

class DpxHeaderHooks : public OiioFormatHooks {
public:
    bool HeaderFits(const InputFile& file, const uint8_t* head, size_t headBytes, std::string& problem) const override
    {
        if (headBytes < 36)
            return true;
        const uint64_t fileBytes = file.Size();
        const uint32_t userBytes = head[0] == 'S' ? BigEndian32(head + 32) : LittleEndian32(head + 32);
        // All ones: not given.
        if (userBytes != 0xFFFFFFFFu && userBytes > fileBytes) {
            problem = "damaged DPX (its header claims " + std::to_string(userBytes) +
                      " bytes of user data; the file has " + std::to_string(fileBytes) + ")";
            return false;
        }
        return true;
    }
    std::string DataProblem(const InputFile& file) const override { return DpxExtentProblem(file); }
};

}  // namespace

const OiioFormatHooks& DpxHooks()
{
    static const DpxHeaderHooks hooks;
    return hooks;
}
