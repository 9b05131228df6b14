// Fuzz target: the frame protocol's parser. The input is a byte stream as it
// arrives on either pipe. It is cut into messages as the client cuts what it
// reads (TakeMessage), once whole and once as it might arrive, a few bytes at
// a time, and the two must give the same messages. Every payload is given to
// every decoder; a decoder that accepts one must have read all of it, so its
// message written again is the payload byte for byte.
#include <cstring>
#include <utility>
#include <vector>

#include "batch/common/frame_protocol.h"
#include "fuzz/fuzz_target.h"

namespace fp = frame_protocol;

namespace {

using Message = std::pair<uint32_t, std::string>;

/// The messages of `stream`, fed `step` bytes at a time (0: all at once), up
/// to the first one whose header claims too much.
std::vector<Message> Cut(const std::string& stream, size_t step)
{
    std::vector<Message> messages;
    std::string buffer;
    size_t fed = 0;
    for (;;) {
        const size_t more = step == 0 ? stream.size() - fed : std::min(step, stream.size() - fed);
        buffer.append(stream, fed, more);
        fed += more;
        for (;;) {
            const std::string before = buffer;
            uint32_t type = 0;
            std::string payload;
            const fp::Framing f = fp::TakeMessage(buffer, type, payload);
            if (f == fp::Framing::Whole) {
                FUZZ_CHECK(before.size() == buffer.size() + 8 + payload.size());
                FUZZ_CHECK(before.compare(8 + payload.size(), std::string::npos, buffer) == 0);
                messages.emplace_back(type, payload);
                continue;
            }
            FUZZ_CHECK(buffer == before);
            if (f == fp::Framing::TooLong)
                return messages;
            break;
        }
        if (fed == stream.size())
            return messages;
    }
}

/// The payload of a whole message as an encoder writes it.
std::string PayloadOf(const std::string& message)
{
    FUZZ_CHECK(message.size() >= 8);
    return message.substr(8);
}

void Decode(const std::string& payload)
{
    fp::Hello hello;
    if (fp::DecodeHello(payload, hello) && hello.version == fp::kVersion)
        FUZZ_CHECK(PayloadOf(fp::EncodeHello(hello)) == payload);

    fp::Frame frame;
    if (fp::DecodeFrame(payload, frame))
        FUZZ_CHECK(PayloadOf(fp::EncodeFrame(frame)) == payload);

    std::vector<std::string> warnings;
    bool independent = false;
    if (fp::DecodeReady(payload, warnings, independent))
        FUZZ_CHECK(PayloadOf(fp::EncodeReady(warnings, independent)) == payload);

    uint32_t status = 0;
    std::vector<std::string> lines;
    if (fp::DecodeRefused(payload, status, lines))
        FUZZ_CHECK(PayloadOf(fp::EncodeRefused(status, lines)) == payload);

    bool ok = false;
    std::vector<fp::RowRange> changed;
    if (fp::DecodeFrameDone(payload, UINT32_MAX, ok, lines, changed))
        FUZZ_CHECK(PayloadOf(fp::EncodeFrameDone(ok, lines, changed)) == payload);

    std::vector<fp::WarmFrame> warm;
    if (fp::DecodeWarm(payload, warm))
        FUZZ_CHECK(PayloadOf(fp::EncodeWarm(warm)) == payload);

    bool done = false;
    if (fp::DecodeWarmed(payload, done))
        FUZZ_CHECK(PayloadOf(fp::EncodeWarmed(done)) == payload);

    if (fp::DecodeChecked(payload, lines))
        FUZZ_CHECK(PayloadOf(fp::EncodeChecked(lines)) == payload);

    std::vector<TokenFrame> checks;
    if (fp::DecodeCheck(payload, checks))
        FUZZ_CHECK(PayloadOf(fp::EncodeCheck(checks)) == payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string stream(reinterpret_cast<const char*>(data), size);
    const std::vector<Message> whole = Cut(stream, 0);
    FUZZ_CHECK(Cut(stream, 7) == whole);
    for (const Message& m : whole)
        Decode(m.second);
    return 0;
}
