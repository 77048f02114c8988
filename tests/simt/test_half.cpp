// Half-precision conversion: round to nearest even, exact widening, and the
// reciprocal norms of the device math library.
#include <cmath>
#include <random>

#include "harness.h"

TEST(Half, EveryHalfWidensExactlyAndNarrowsBack) {
    for (unsigned b = 0; b < 65536; ++b) {
        const __half h = __ushort_as_half(static_cast<unsigned short>(b));
        const float f = __half2float(h);
        _Float16 ref;
        std::memcpy(&ref, &b, 2);
        if (std::isnan(static_cast<float>(ref))) {
            ASSERT_TRUE(std::isnan(f));
            continue;
        }
        ASSERT_EQ(f, static_cast<float>(ref)) << b;
        ASSERT_EQ(__half_as_ushort(__float2half(f)), b) << b;
    }
}

TEST(Half, NarrowingRoundsToNearestEven) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> bits;
    for (int i = 0; i < 2000000; ++i) {
        uint32_t u = bits(rng);
        float f;
        std::memcpy(&f, &u, 4);
        if (std::isnan(f)) continue;
        const _Float16 ref = static_cast<_Float16>(f);
        unsigned short rb;
        std::memcpy(&rb, &ref, 2);
        ASSERT_EQ(__half_as_ushort(__float2half_rn(f)), rb) << f;
    }
    // Ties: 1 + 2^-11 lies halfway between 1 and the next half; it rounds to even (1).
    EXPECT_EQ(__half_as_ushort(__float2half(1.0f + 0x1p-11f)), 0x3c00);
    EXPECT_EQ(__half_as_ushort(__float2half(1.0f + 3 * 0x1p-11f)), 0x3c02);
    EXPECT_EQ(__half_as_ushort(__float2half(65520.0f)), 0x7c00);  // overflow to infinity
    EXPECT_EQ(__half_as_ushort(__float2half(65519.0f)), 0x7bff);
}

TEST(DeviceMath, ReciprocalNorms) {
    EXPECT_DOUBLE_EQ(rnorm3d(3.0, 4.0, 12.0), 1.0 / 13.0);
    EXPECT_DOUBLE_EQ(rnorm3d(3e200, 4e200, 12e200), 1.0 / 13e200);  // no overflow in the squares
    EXPECT_TRUE(std::isinf(rnorm3d(0.0, 0.0, 0.0)));
    EXPECT_NEAR(rsqrtf(4.0f), 0.5f, 1e-7f);
    EXPECT_TRUE(std::isinf(rsqrtf(1e-40f)));  // subnormal input flushed to zero
}
