// The frame protocol's answers as the client decodes them: a flag is 0 or 1,
// and the rows a FrameDone says the filters changed are in order, apart and
// within the frame. Anything else is a broken peer, whose frame must not be
// written from rows it never named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/common/frame_protocol.h"

namespace fp = frame_protocol;

namespace {

/// The payload of a whole message.
std::string PayloadOf(const std::string& message) { return message.substr(fp::kHeadBytes); }

/// A FrameDone payload with `flag` and `ranges` as given, unchecked.
std::string FrameDonePayload(uint8_t flag, const std::vector<std::pair<uint32_t, uint32_t>>& ranges)
{
    fp::Writer w;
    w.U8(flag);
    w.Lines({});
    w.U32(uint32_t(ranges.size()));
    for (const auto& r : ranges) {
        w.U32(r.first);
        w.U32(r.second);
    }
    return PayloadOf(w.Message(fp::kFrameDone));
}

std::string FlagPayload(uint8_t flag, bool withLines)
{
    fp::Writer w;
    if (withLines)
        w.Lines({"a warning"});
    w.U8(flag);
    return PayloadOf(w.Message(fp::kReady));
}

TEST(FrameProtocol, FlagsAreZeroOrOne)
{
    for (uint8_t flag : {0, 1, 2, 0xFF}) {
        SCOPED_TRACE(int(flag));
        const bool valid = flag <= 1;
        std::vector<std::string> warnings;
        bool independent = !flag;
        EXPECT_EQ(fp::DecodeReady(FlagPayload(flag, true), warnings, independent), valid);
        if (valid) {
            EXPECT_EQ(independent, flag == 1);
            EXPECT_EQ(warnings, std::vector<std::string>{"a warning"});
        }
        bool done = !flag;
        EXPECT_EQ(fp::DecodeWarmed(FlagPayload(flag, false), done), valid);
        if (valid) {
            EXPECT_EQ(done, flag == 1);
        }
        bool waiting = !flag;
        EXPECT_EQ(fp::DecodeRested(FlagPayload(flag, false), waiting), valid);
        if (valid) {
            EXPECT_EQ(waiting, flag == 1);
        }
        bool ok = !flag;
        std::vector<std::string> lines;
        std::vector<fp::RowRange> changed;
        EXPECT_EQ(fp::DecodeFrameDone(FrameDonePayload(flag, {{0, 1}}), 8, ok, lines, changed), valid);
        if (valid) {
            EXPECT_EQ(ok, flag == 1);
        }

        // The Hello's tokens flag: the one byte where Hellos with and without tokens differ.
        fp::Hello hello;
        const std::string without = PayloadOf(fp::EncodeHello(hello));
        hello.tokens = true;
        std::string payload = PayloadOf(fp::EncodeHello(hello));
        ASSERT_EQ(payload.size(), without.size());
        size_t at = 0;
        while (at < payload.size() && payload[at] == without[at])
            ++at;
        ASSERT_LT(at, payload.size());
        payload[at] = char(flag);
        fp::Hello decoded;
        EXPECT_EQ(fp::DecodeHello(payload, decoded), valid);
        if (valid) {
            EXPECT_EQ(decoded.tokens, flag == 1);
        }
        // And its literal flag, the byte after it.
        hello.tokens = false;
        hello.literal = true;
        payload = PayloadOf(fp::EncodeHello(hello));
        ASSERT_NE(payload[at + 1], without[at + 1]);
        payload[at + 1] = char(flag);
        EXPECT_EQ(fp::DecodeHello(payload, decoded), valid);
        if (valid) {
            EXPECT_EQ(decoded.literal, flag == 1);
        }
    }
}

TEST(FrameProtocol, ChangedRowsAreInOrderApartAndWithinTheFrame)
{
    const uint32_t height = 10;
    const struct {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        bool valid;
    } cases[] = {
        {"none: nothing changed", {}, true},
        {"the whole frame", {{0, 10}}, true},
        {"two apart", {{0, 2}, {5, 3}}, true},
        {"two that touch", {{0, 5}, {5, 5}}, true},
        {"the last row", {{9, 1}}, true},
        {"overlapping by a row", {{0, 5}, {4, 2}}, false},
        {"one inside another", {{0, 8}, {2, 2}}, false},
        {"out of order", {{5, 2}, {0, 2}}, false},
        {"the same twice", {{3, 2}, {3, 2}}, false},
        {"empty", {{3, 0}}, false},
        {"past the last row", {{8, 3}}, false},
        {"beyond the frame", {{10, 1}}, false},
        {"wrapping the 32 bits", {{1, 0xFFFFFFFF}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        std::vector<std::string> lines;
        std::vector<fp::RowRange> changed;
        ASSERT_EQ(fp::DecodeFrameDone(FrameDonePayload(1, c.ranges), height, ok, lines, changed), c.valid);
        if (!c.valid)
            continue;
        ASSERT_EQ(changed.size(), c.ranges.size());
        for (size_t i = 0; i < changed.size(); ++i) {
            EXPECT_EQ(changed[i].first, c.ranges[i].first);
            EXPECT_EQ(changed[i].count, c.ranges[i].second);
        }
        // What a server encodes, the client reads back the same.
        const std::string again = PayloadOf(fp::EncodeFrameDone(true, {}, changed));
        EXPECT_EQ(again, FrameDonePayload(1, c.ranges));
    }
}

}  // namespace
