/*
 * Checks the 8-bit additive checksum against worked sums, against a byte-by-byte sum for lengths 0
 * to 256, and by writing it behind a frame and verifying it before and after a byte changes.
 */
#include "kt47/module/Checksum.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct SumCase {
    std::vector<std::uint8_t> bytes;
    std::uint8_t sum;
};

TEST(Checksum, SumsWrapAtEightBits) {
    const SumCase cases[] = {
        {{}, 0x00},
        {{0x05}, 0x05},
        {{0x04, 0x07}, 0x0B},
        {{0xFF, 0x02}, 0x01},
        {{0x03, 0x64}, 0x67},
        {{0x80, 0x80, 0x80}, 0x80},  // odd count: the last byte is added alone
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x04}, 0x00},
    };
    for (const SumCase& c : cases) {
        EXPECT_EQ(checksum::Sum(c.bytes.data(), static_cast<std::uint16_t>(c.bytes.size())), c.sum)
            << "over " << c.bytes.size() << " bytes";
    }
}

TEST(Checksum, EqualsThePlainSumForEveryLengthUpTo256) {
    std::vector<std::uint8_t> bytes(257);
    // Because 37 is odd, any 256 neighbouring bytes differ from each other; i = 7 gives 270,
    // stored as 14.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::uint8_t plain = 0;
    for (std::uint16_t n = 0; n <= 256; ++n) {
        ASSERT_EQ(checksum::Sum(bytes.data(), n), plain) << "n=" << n;
        // Added after the comparison, so plain covers exactly n bytes. The last pass reads
        // bytes[256], hence the 257 elements.
        plain = static_cast<std::uint8_t>(plain + bytes[n]);
    }
}

TEST(Checksum, WriteStoresBehindTheBytesAndVerifyChecksIt) {
    std::uint8_t frame[4] = {0x04, 0x07, 0xEE, 0xEE};
    checksum::Write(frame, 2);
    EXPECT_EQ(frame[2], 0x0B);
    EXPECT_EQ(frame[3], 0xEE);
    EXPECT_TRUE(checksum::Verify(frame, 2));
    frame[1] = 0x08;
    EXPECT_FALSE(checksum::Verify(frame, 2));

    // No bytes sum to 0, so only a stored 0 verifies.
    std::uint8_t empty[1] = {0x00};
    EXPECT_TRUE(checksum::Verify(empty, 0));
    empty[0] = 0x01;
    EXPECT_FALSE(checksum::Verify(empty, 0));
}

}  // namespace
