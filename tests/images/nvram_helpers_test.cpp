// Byte swaps, CRC-32 and flash address conversion.
#include <gtest/gtest.h>

#include "images/nvram_helpers.h"

TEST(NvramHelpers, ByteSwaps) {
    EXPECT_EQ(SwapByteU32(0x11223344u), 0x44332211u);
    EXPECT_EQ(SwapByteU16(0x1122), 0x2211);
    EXPECT_EQ(SwapByteU32(SwapByteU32(0xDEADBEEFu)), 0xDEADBEEFu);
}

// Q5ComputeCrc32 applies no complement of its own: given 0xFFFFFFFF and complemented after, it
// matches NvramCrc32, which does both steps itself.
TEST(NvramHelpers, CrcNeedsCallerComplements) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(~Q5ComputeCrc32(digits, sizeof digits, 0xFFFFFFFFu), 0xCBF43926u);
    EXPECT_EQ(NvramCrc32(digits, sizeof digits), 0xCBF43926u);
    // No complement inside: zero bytes from a zero crc stay zero.
    const uint8_t zeros[4] = {};
    EXPECT_EQ(Q5ComputeCrc32(zeros, sizeof zeros, 0), 0u);
}

TEST(NvramHelpers, FlashAddressConversion) {
    struct Case {
        uint32_t physical, logical;
    };
    // A physical address is a 512-byte page number and an offset, and the logical address packs
    // the pages at 264 bytes: 0x3FF is page 1, offset 511, giving 264 + 511 = 775.
    for (const Case& c : {Case{0x400, 528}, Case{0x200, 264}, Case{0, 0}, Case{0x3FF, 775}}) {
        EXPECT_EQ(FlashPhysicalToLogicalAddress(c.physical), c.logical) << std::hex << c.physical;
    }
    EXPECT_EQ(FlashLogicalToPhysicalAddress(528), 0x400u);
    EXPECT_EQ(FlashLogicalToPhysicalAddress(264), 0x200u);
    // 263 lies within page 0 in both layouts, so it comes back unchanged.
    EXPECT_EQ(FlashLogicalToPhysicalAddress(263), 263u);
}
