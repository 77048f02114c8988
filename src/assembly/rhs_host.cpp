// Host bodies of the staged right-hand side's block kernels (CPU build only).
//
// The corner pass visits each tetrahedron's four corners together, reads the
// k placements' dA/dt once per tetrahedron and forms each corner's k values
// with the kernel's expression; the node pass keeps the kernel's k
// accumulators and node2corner order. The vector paths put the k placements
// in the lanes (masked to k), which is the same operation per lane. This file
// is built with the kernels' floating-point options (no contraction).
#include <immintrin.h>
#include <math.h>

#include <cstddef>
#include <cstdint>

#include "assembly/rhs_kernels.h"
#include "device/device.h"
#include "module/conventions.h"
#include "module/host_threads.h"
#include "simt/host_body.h"

using stimfield::ptr8;

namespace {

int width(int k) { return k < 8 ? k : 8; }

// Corners [first, last): q[c][j] = fmaf(wz, a_j[2], fmaf(wx, a_j[0], wy * a_j[1])), w* = neg_vc[t] * g[c].
void corners_scalar(const ptr8<const float>& dadt, const float* g, const float* neg_vc, float* q, int64_t first,
                    int64_t last, int k, int ld) {
    for (int64_t c = first; c < last; ++c) {
        const size_t t = static_cast<size_t>(c >> 2);
        const float w = neg_vc[t];
        const float* gc = g + 3 * static_cast<size_t>(c);
        const float wx = w * gc[0], wy = w * gc[1], wz = w * gc[2];
        float* out = q + static_cast<size_t>(c) * ld;
        for (int j = 0; j < k; ++j) {
            const float* a = dadt.p[j] + 3 * t;
            out[j] = fmaf(wz, a[2], fmaf(wx, a[0], wy * a[1]));
        }
    }
}

__attribute__((target("avx2,fma"))) __m256i lane_mask(int k) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Entry at of the first k placements in the lanes (zero past k), built in registers: a vector load of
// values just stored one by one would wait for the stores.
__attribute__((target("avx2,fma"))) inline __m256 lanes_of(const ptr8<const float>& a, int k, size_t at) {
    const auto value = [&](int j) { return j < k ? a.p[j][at] : 0.0f; };
    return _mm256_setr_ps(value(0), value(1), value(2), value(3), value(4), value(5), value(6), value(7));
}

__attribute__((target("avx2,fma"))) void corners_simd(const ptr8<const float>& dadt, const float* g,
                                                        const float* neg_vc, float* q, int64_t first, int64_t last,
                                                        int k, int ld) {
    const __m256i mask = lane_mask(k);
    int64_t c = first;
    while (c < last) {
        const size_t t = static_cast<size_t>(c >> 2);
        const __m256 vx = lanes_of(dadt, k, 3 * t), vy = lanes_of(dadt, k, 3 * t + 1),
                     vz = lanes_of(dadt, k, 3 * t + 2);
        const float w = neg_vc[t];
        const int64_t tet_end = (static_cast<int64_t>(t) + 1) * 4 < last ? (static_cast<int64_t>(t) + 1) * 4 : last;
        for (; c < tet_end; ++c) {
            const float* gc = g + 3 * static_cast<size_t>(c);
            const __m256 wx = _mm256_set1_ps(w * gc[0]), wy = _mm256_set1_ps(w * gc[1]),
                         wz = _mm256_set1_ps(w * gc[2]);
            const __m256 v = _mm256_fmadd_ps(wz, vz, _mm256_fmadd_ps(wx, vx, _mm256_mul_ps(wy, vy)));
            if (k == 8)
                _mm256_storeu_ps(q + static_cast<size_t>(c) * ld, v);
            else
                _mm256_maskstore_ps(q + static_cast<size_t>(c) * ld, mask, v);
        }
    }
}

void rhs_corner_block_host(const simt::block_range& r, ptr8<const float> dadt_elm, const float* g,
                           const float* neg_vc, float* q_block, int n_corners, int k) {
    const auto span = stimfield::item_span(r, n_corners, "rhs_corner_block host body");
    if (k < 1 || span.first >= span.last) return;
    if (simt::host_simd())
        corners_simd(dadt_elm, g, neg_vc, q_block, span.first, span.last, width(k), k);
    else
        corners_scalar(dadt_elm, g, neg_vc, q_block, span.first, span.last, width(k), k);
}

// Nodes [first, last): b[v][j] = sum of q[c][j] over v's corners in CSR order, from +0.
void gather_scalar(const float* q, const int* ptr, const int* idx, float* b, int64_t first, int64_t last, int k,
                   int ld) {
    for (int64_t v = first; v < last; ++v) {
        float acc[8] = {};
        const int pe = ptr[v + 1];
        for (int p = ptr[v]; p < pe; ++p) {
            const float* qc = q + static_cast<size_t>(idx[p]) * ld;
            for (int j = 0; j < k; ++j) acc[j] = acc[j] + qc[j];
        }
        float* out = b + static_cast<size_t>(v) * ld;
        for (int j = 0; j < k; ++j) out[j] = acc[j];
    }
}

__attribute__((target("avx2,fma"))) void gather_simd(const float* q, const int* ptr, const int* idx, float* b,
                                                       int64_t first, int64_t last, int k) {
    const __m256i mask = lane_mask(k);
    for (int64_t v = first; v < last; ++v) {
        __m256 acc = _mm256_setzero_ps();
        const int pe = ptr[v + 1];
        if (k == 8) {
            for (int p = ptr[v]; p < pe; ++p)
                acc = _mm256_add_ps(acc, _mm256_loadu_ps(q + static_cast<size_t>(idx[p]) * 8));
            _mm256_storeu_ps(b + static_cast<size_t>(v) * 8, acc);
            continue;
        }
        for (int p = ptr[v]; p < pe; ++p)
            acc = _mm256_add_ps(acc, _mm256_maskload_ps(q + static_cast<size_t>(idx[p]) * k, mask));
        _mm256_maskstore_ps(b + static_cast<size_t>(v) * k, mask, acc);
    }
}

void rhs_gather_block_host(const simt::block_range& r, const float* q_block, const int* ptr, const int* idx,
                           float* b_block, int n_nodes, int k) {
    const auto span = stimfield::item_span(r, n_nodes, "rhs_gather_block host body");
    if (span.first >= span.last) return;
    // The kernel's k accumulators and stride: columns past eight are left alone.
    if (simt::host_simd() && k >= 1 && k <= 8)
        gather_simd(q_block, ptr, idx, b_block, span.first, span.last, k);
    else
        gather_scalar(q_block, ptr, idx, b_block, span.first, span.last, width(k < 0 ? 0 : k), k);
}

}  // namespace

SIMT_REGISTER_HOST_BODY(rhs_corner_block_kernel, rhs_corner_block_host);
SIMT_REGISTER_HOST_BODY(rhs_gather_block_kernel, rhs_gather_block_host);
