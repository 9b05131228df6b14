// The guard the reliability campaign counts on: an access past a guarded
// block, or into one given back, is counted where it happens and the program
// goes on; a write just before a block is found when it is given back.
#include <gtest/gtest.h>

#include "tests/support/guarded_memory.h"

namespace {

TEST(GuardedMemory, CountsAccessesOutsideItsBlocksAndLetsTheProgramGoOn)
{
    GuardedMemory memory;
    ASSERT_TRUE(memory.ok());
    const struct {
        const char* label;
        size_t bytes;
    } sizes[] = {{"one byte", 1}, {"a page", 4096}, {"a page and a half", 6144}, {"nothing", 0}};
    for (const auto& s : sizes) {
        memory.ResetCounts();
        volatile BYTE* block = memory.Allocate(s.bytes, true);
        ASSERT_NE(nullptr, block) << s.label;
        for (size_t i = 0; i < s.bytes; ++i)
            block[i] = 1;  // inside: not counted
        EXPECT_EQ(0, memory.Writes() + memory.Reads()) << s.label;
        block[s.bytes] = 2;
        EXPECT_EQ(1, memory.Writes()) << s.label << ": the byte after the block";
        EXPECT_EQ(2, block[s.bytes]) << s.label << ": the write was carried out";
        memory.Free(const_cast<BYTE*>(block));
    }

    memory.ResetCounts();
    volatile BYTE* block = memory.Allocate(100, false);
    block[-1] = 3;
    memory.Free(const_cast<BYTE*>(block));
    EXPECT_EQ(1, memory.DamagedSlack()) << "the byte before the block";

    memory.ResetCounts();
    volatile BYTE* freed = memory.Allocate(64, true);
    memory.Free(const_cast<BYTE*>(freed));
    EXPECT_EQ(0, freed[10]);
    EXPECT_EQ(1, memory.Reads()) << "a read of a block given back";
}

}  // namespace
