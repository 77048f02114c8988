// Host body of dadt_kernel<4> (CPU build only).
//
// Thread t of block b owns nodes b * 128 + t + m * S (m = 0..3, S the grid's
// thread count) and streams every dipole over them in index order, tile by
// tile. A node's sums depend on nothing but its coordinates and that order,
// so here the blocks' nodes are taken as runs of consecutive indices, a group
// of lanes at a time, and every lane performs the thread's arithmetic per
// dipole: the same fma nesting, the same rsqrtf, the same final cross
// product. The launch runs in flush-to-zero mode (flush-to-zero and
// denormals-are-zero) on this path as on fibers. This file is built with the
// kernel's floating-point options (no contraction), so the same expressions
// round the same way.
#include <math.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "coil/dadt_kernels.h"
#include "device/device.h"
#include "simt/host_body.h"

namespace {

using stimfield::dadt_kernels::kNodesPerThread;
using stimfield::dadt_kernels::kThreads;
constexpr int kLanes = 8;  // nodes per group: one AVX vector

// The group's nodes [first, first + count) as coordinate columns; lanes past
// count sit at the origin and are never stored.
struct node_group {
    alignas(32) float x[kLanes];
    alignas(32) float y[kLanes];
    alignas(32) float z[kLanes];

    node_group(const float* r, int64_t first, int count) {
        for (int l = 0; l < kLanes; ++l) {
            const bool live = l < count;
            x[l] = live ? r[3 * (first + l) + 0] : 0.0f;
            y[l] = live ? r[3 * (first + l) + 1] : 0.0f;
            z[l] = live ? r[3 * (first + l) + 2] : 0.0f;
        }
    }
};

// The kernel's closing cross product and scale for the group's live lanes.
void store_group(const node_group& g, const float* ax, const float* ay, const float* az, const float* bx,
                 const float* by, const float* bz, float scale, float* out, int64_t first, int count) {
    for (int l = 0; l < count; ++l) {
        float* o = out + 3 * (first + l);
        o[0] = scale * ((ay[l] * g.z[l] - az[l] * g.y[l]) - bx[l]);
        o[1] = scale * ((az[l] * g.x[l] - ax[l] * g.z[l]) - by[l]);
        o[2] = scale * ((ax[l] * g.y[l] - ay[l] * g.x[l]) - bz[l]);
    }
}

void group_scalar(const float* s, const float* mp, const float* sn, int n_dip, const node_group& g, float scale,
                  float* out, int64_t first, int count) {
    float rr[kLanes], ax[kLanes], ay[kLanes], az[kLanes], bx[kLanes], by[kLanes], bz[kLanes];
    for (int l = 0; l < kLanes; ++l) {
        rr[l] = fmaf(g.z[l], g.z[l], fmaf(g.x[l], g.x[l], g.y[l] * g.y[l]));
        ax[l] = ay[l] = az[l] = bx[l] = by[l] = bz[l] = 0.0f;
    }
    for (int d = 0; d < n_dip; ++d) {
        const float sx = s[3 * static_cast<size_t>(d) + 0], sy = s[3 * static_cast<size_t>(d) + 1],
                    sz = s[3 * static_cast<size_t>(d) + 2];
        const float snd = sn[d];
        const float* a = mp + 6 * static_cast<size_t>(d);
        for (int l = 0; l < kLanes; ++l) {
            const float dot = fmaf(sz, g.z[l], fmaf(sx, g.x[l], sy * g.y[l]));
            const float q = (snd + rr[l]) - (dot + dot);
            const float w = rsqrtf(q);
            const float w3 = w * (w * w);
            ax[l] = fmaf(a[0], w3, ax[l]);
            ay[l] = fmaf(a[1], w3, ay[l]);
            az[l] = fmaf(a[2], w3, az[l]);
            bx[l] = fmaf(a[3], w3, bx[l]);
            by[l] = fmaf(a[4], w3, by[l]);
            bz[l] = fmaf(a[5], w3, bz[l]);
        }
    }
    store_group(g, ax, ay, az, bx, by, bz, scale, out, first, count);
}

#if defined(__x86_64__)
#define DADT_SIMD __attribute__((target("avx2,fma")))

// rsqrtf on eight lanes, for a thread in flush-to-zero and
// denormals-are-zero mode: the correctly rounded square root and quotient of
// the scalar definition. Its two flushes are the processor's then: the square
// root reads a subnormal as the zero of its sign, and the quotient is never
// subnormal (1 / sqrt(q) >= 2^-64 for every float q).
DADT_SIMD inline __m256 rsqrt8(__m256 q) { return _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(q)); }

// group_scalar with the eight lanes in one vector each, in flush-to-zero mode.
DADT_SIMD void group_simd(const float* s, const float* mp, const float* sn, int n_dip, const node_group& g,
                          float scale, float* out, int64_t first, int count) {
    const __m256 x = _mm256_load_ps(g.x), y = _mm256_load_ps(g.y), z = _mm256_load_ps(g.z);
    const __m256 rr = _mm256_fmadd_ps(z, z, _mm256_fmadd_ps(x, x, _mm256_mul_ps(y, y)));
    __m256 ax = _mm256_setzero_ps(), ay = ax, az = ax, bx = ax, by = ax, bz = ax;
    for (int d = 0; d < n_dip; ++d) {
        const float* sd = s + 3 * static_cast<size_t>(d);
        const float* a = mp + 6 * static_cast<size_t>(d);
        const __m256 dot = _mm256_fmadd_ps(_mm256_broadcast_ss(sd + 2), z,
                                           _mm256_fmadd_ps(_mm256_broadcast_ss(sd + 0), x,
                                                           _mm256_mul_ps(_mm256_broadcast_ss(sd + 1), y)));
        const __m256 q = _mm256_sub_ps(_mm256_add_ps(_mm256_broadcast_ss(sn + d), rr), _mm256_add_ps(dot, dot));
        const __m256 w = rsqrt8(q);
        const __m256 w3 = _mm256_mul_ps(w, _mm256_mul_ps(w, w));
        ax = _mm256_fmadd_ps(_mm256_broadcast_ss(a + 0), w3, ax);
        ay = _mm256_fmadd_ps(_mm256_broadcast_ss(a + 1), w3, ay);
        az = _mm256_fmadd_ps(_mm256_broadcast_ss(a + 2), w3, az);
        bx = _mm256_fmadd_ps(_mm256_broadcast_ss(a + 3), w3, bx);
        by = _mm256_fmadd_ps(_mm256_broadcast_ss(a + 4), w3, by);
        bz = _mm256_fmadd_ps(_mm256_broadcast_ss(a + 5), w3, bz);
    }
    alignas(32) float sums[6][kLanes];
    _mm256_store_ps(sums[0], ax);
    _mm256_store_ps(sums[1], ay);
    _mm256_store_ps(sums[2], az);
    _mm256_store_ps(sums[3], bx);
    _mm256_store_ps(sums[4], by);
    _mm256_store_ps(sums[5], bz);
    store_group(g, sums[0], sums[1], sums[2], sums[3], sums[4], sums[5], scale, out, first, count);
}

// Whether this thread runs with flush-to-zero and denormals-are-zero.
bool processor_flushes() { return (_mm_getcsr() & 0x8040u) == 0x8040u; }
#endif

template <int NPT>
void dadt_host(const simt::block_range& r, const float* s, const float* mp, const float* sn, const float* nodes,
               float* out, int n_dip, int n_nodes, float didt, float mu0_4pi) {
    if (r.grid.y != 1 || r.grid.z != 1 || r.block.x != kThreads || r.block.y != 1 || r.block.z != 1)
        throw std::logic_error("dadt host body: launch is not a one-dimensional grid of 128-thread blocks");
    const float scale = didt * mu0_4pi;
    const int64_t stride = static_cast<int64_t>(r.grid.x) * kThreads;
#if defined(__x86_64__)
    // The launch runs in the kernel's flush-to-zero mode; the vector path relies on it.
    const bool simd = simt::host_simd() && processor_flushes();
#endif
    for (int m = 0; m < NPT; ++m) {
        const int64_t lo = static_cast<int64_t>(r.begin) * kThreads + m * stride;
        const int64_t hi = std::min<int64_t>(static_cast<int64_t>(r.end) * kThreads + m * stride, n_nodes);
        for (int64_t first = lo; first < hi; first += kLanes) {
            const int count = static_cast<int>(std::min<int64_t>(kLanes, hi - first));
            const node_group g(nodes, first, count);
#if defined(__x86_64__)
            if (simd) {
                group_simd(s, mp, sn, n_dip, g, scale, out, first, count);
                continue;
            }
#endif
            group_scalar(s, mp, sn, n_dip, g, scale, out, first, count);
        }
    }
}

}  // namespace

SIMT_REGISTER_HOST_BODY((dadt_kernel<kNodesPerThread>), (dadt_host<kNodesPerThread>));
