// Byte swaps, CRC-32, flash address conversion and the version-text parse.
#include <gtest/gtest.h>

#include <cstring>

#include "adapters/library_session.h"
#include "images/nvram_helpers.h"
#include "images/version_text.h"

TEST(NvramHelpers, ByteSwaps) {
    EXPECT_EQ(SwapByteU32(0x11223344u), 0x44332211u);
    EXPECT_EQ(SwapByteU16(0x1122), 0x2211);
    EXPECT_EQ(SwapByteU32(SwapByteU32(0xDEADBEEFu)), 0xDEADBEEFu);
}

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
    for (const Case& c : {Case{0x400, 528}, Case{0x200, 264}, Case{0, 0}, Case{0x3FF, 775}}) {
        EXPECT_EQ(FlashPhysicalToLogicalAddress(c.physical), c.logical) << std::hex << c.physical;
    }
    EXPECT_EQ(FlashLogicalToPhysicalAddress(528), 0x400u);
    EXPECT_EQ(FlashLogicalToPhysicalAddress(264), 0x200u);
    EXPECT_EQ(FlashLogicalToPhysicalAddress(263), 263u);
}

TEST(LibraryVersion, MinimumIs302) {
    struct Case {
        uint32_t major, minor, build;
        bool supported;
    };
    for (const Case& c : {Case{3, 0, 1, false}, Case{2, 9, 9, false}, Case{0, 0, 0, false},
                          Case{3, 0, 2, true}, Case{3, 1, 0, true}, Case{4, 0, 0, true}}) {
        EXPECT_EQ(MivoVersionSupported(c.major, c.minor, c.build), c.supported)
            << c.major << "." << c.minor << "." << c.build;
    }
}

TEST(VersionText, ReadsOneDigitBeforeTheDotAndUpToTwoAfter) {
    struct Case {
        const char* text;
        int matched;
        uint32_t major, minor;
    };
    const Case cases[] = {
        {"ASFIPMI 6.05", 2, 6, 5}, {"2.05", 2, 2, 5},   {"12.34", 2, 2, 34}, {"3.123", 2, 3, 12},
        {"ASFIPMI 10.01", 2, 0, 1}, {"7.x", 1, 7, 99},  {"no dot", 0, 99, 99}, {".5", 0, 99, 99},
        {"x.05", 0, 99, 99},        {"1.-5", 1, 1, 99},
    };
    for (const Case& c : cases) {
        uint32_t major = 99, minor = 99;
        int matched = ParseVersionText(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text), &major, &minor);
        EXPECT_EQ(matched, c.matched) << c.text;
        EXPECT_EQ(major, c.major) << c.text;
        EXPECT_EQ(minor, c.minor) << c.text;
    }
    // The length bounds the text even without a terminator.
    const uint8_t unterminated[4] = {'A', 'B', 'C', 'D'};
    uint32_t major = 0, minor = 0;
    EXPECT_EQ(ParseVersionText(unterminated, sizeof unterminated, &major, &minor), 0);
}
