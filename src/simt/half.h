// IEEE 754 binary16 storage type with the device library's conversions.
// float -> half rounds to nearest, ties to even; half -> float is exact.
#pragma once

#include <cstdint>
#include <cstring>
#if defined(__F16C__)
#include <immintrin.h>
#endif

struct __half {
    uint16_t bits;  // trivial: usable in shared memory and device buffers
};

inline __half __ushort_as_half(unsigned short b) { return __half{b}; }
inline unsigned short __half_as_ushort(__half h) { return h.bits; }

inline __half __float2half_rn(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t abs = x & 0x7fffffffu;
    if (abs >= 0x7f800000u) {  // infinity or NaN (NaN stays a quiet NaN)
        return __half{static_cast<uint16_t>(sign | 0x7c00u | (abs > 0x7f800000u ? 0x0200u | ((abs >> 13) & 0x3ffu) : 0u))};
    }
    if (abs >= 0x477ff000u) {  // rounds to a magnitude >= 65520: overflow to infinity
        return __half{static_cast<uint16_t>(sign | 0x7c00u)};
    }
    if (abs < 0x38800000u) {  // below the smallest normal half: subnormal or zero
        if (abs < 0x33000000u) return __half{static_cast<uint16_t>(sign)};  // < 2^-25 rounds to zero
        const uint32_t exp = abs >> 23;
        const uint32_t mant = (abs & 0x7fffffu) | 0x800000u;
        const uint32_t shift = 126u - exp;  // value = mant * 2^(exp-150), target unit 2^-24
        uint32_t h = mant >> shift;
        const uint32_t rem = mant & ((1u << shift) - 1u);
        const uint32_t halfway = 1u << (shift - 1u);
        if (rem > halfway || (rem == halfway && (h & 1u))) ++h;
        return __half{static_cast<uint16_t>(sign | h)};
    }
    // Normal range: rebias exponent, round the 13 dropped mantissa bits.
    uint32_t h = ((abs - 0x38000000u) >> 13);
    const uint32_t rem = abs & 0x1fffu;
    if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;  // carry may bump the exponent: still correct
    return __half{static_cast<uint16_t>(sign | h)};
}

inline __half __float2half(float f) { return __float2half_rn(f); }

inline float __half2float(__half h) {
#if defined(__F16C__)
    // One instruction instead of the branchy widening below, and the same
    // value for every half (a signalling NaN comes back quiet; the narrowing
    // above never makes one).
    return _cvtsh_ss(h.bits);
#else
    const uint32_t sign = static_cast<uint32_t>(h.bits & 0x8000u) << 16;
    const uint32_t exp = (h.bits >> 10) & 0x1fu;
    uint32_t mant = h.bits & 0x3ffu;
    uint32_t x;
    if (exp == 0x1fu) {
        x = sign | 0x7f800000u | (mant << 13);
    } else if (exp != 0) {
        x = sign | ((exp + 112u) << 23) | (mant << 13);
    } else if (mant == 0) {
        x = sign;
    } else {  // subnormal half: normalise
        uint32_t e = 113u;
        while ((mant & 0x400u) == 0) {
            mant <<= 1;
            --e;
        }
        x = sign | (e << 23) | ((mant & 0x3ffu) << 13);
    }
    float f;
    std::memcpy(&f, &x, 4);
    return f;
#endif
}
