/*
 * Checks that the duration is kept as four little-endian float bytes behind eight bytes that
 * setting it must leave alone.
 */
#include "kt47/module/ModuleParams.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ModuleParams, DurationIsALittleEndianFloatAtOffsetEight) {
    struct Case {
        float seconds;
        std::uint8_t bytes[4];
    };
    // For example, 2.5f has the bits 0x40200000, stored lowest byte first as 00 00 20 40.
    const Case cases[] = {
        {2.5f, {0x00, 0x00, 0x20, 0x40}},
        {0.0f, {0x00, 0x00, 0x00, 0x00}},
        {1.0f, {0x00, 0x00, 0x80, 0x3F}},
        {-1.5f, {0x00, 0x00, 0xC0, 0xBF}},
        {0.7f, {0x33, 0x33, 0x33, 0x3F}},
    };
    for (const Case& c : cases) {
        ModuleParams params{};
        // A distinct value in each opaque byte shows up a stray write.
        for (int i = 0; i < 8; ++i) params.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
        params.SetDurationSec(c.seconds);
        const std::vector<std::uint8_t> stored(params.bytes + 8, params.bytes + 12);
        EXPECT_EQ(stored, std::vector<std::uint8_t>(c.bytes, c.bytes + 4)) << c.seconds;
        for (int i = 0; i < 8; ++i) EXPECT_EQ(params.bytes[i], 0xA0 + i) << "opaque byte " << i << " changed";
        EXPECT_EQ(params.GetDurationSec(), c.seconds);
    }
}

}  // namespace
