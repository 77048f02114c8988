// Host bodies of the per-placement recovery gathers (CPU build only):
// hpr_grad_kernel, recover_nodes_kernel and recover_elements_kernel, for
// every block width K.
//
// Each runs the kernel's per-item loop over a range of items, with the
// kernel's accumulators and summation order. hpr_grad's vector path puts
// four placements in the lanes (a node's potentials for consecutive
// placements are adjacent in v_block), each lane performing the kernel's fma
// chain; recover_elements, bound by its scattered reads (vector lanes gained
// nothing there), takes one placement at a time over tiles of tetrahedra.
// This file is built with the kernels' floating-point options (no
// contraction).
#include <immintrin.h>
#include <math.h>

#include <cstddef>
#include <cstdint>

#include "device/device.h"
#include "module/conventions.h"
#include "module/host_threads.h"
#include "recovery/recovery_kernels.h"
#include "simt/host_body.h"

using stimfield::ptr8;

namespace {

// ---- hpr_grad ------------------------------------------------------------------------------

// Slot s's field for placement b from its gradient sums.
inline float slot_field(double grad, const float* dadt, size_t at) {
    return static_cast<float>((-grad) - static_cast<double>(dadt[at]));
}

template <int K>
void hpr_grad_scalar(const double* __restrict__ v_block, const float* __restrict__ w, const int* __restrict__ pptr,
                     const int* __restrict__ pidx, const int* __restrict__ slot_node, const ptr8<const float> dadt,
                     const ptr8<float> e, int64_t first, int64_t last, int ldv) {
    for (int64_t s = first; s < last; ++s) {
        double G[K][3];
        for (int b = 0; b < K; ++b) G[b][0] = G[b][1] = G[b][2] = 0.0;
        const int end = pptr[s + 1];
        for (int j = pptr[s]; j < end; ++j) {
            const double* vm = v_block + static_cast<size_t>(pidx[j]) * ldv;
            const double wx = w[3 * static_cast<size_t>(j)];
            const double wy = w[3 * static_cast<size_t>(j) + 1];
            const double wz = w[3 * static_cast<size_t>(j) + 2];
            for (int b = 0; b < K; ++b) {
                const double v = vm[b];
                G[b][0] = fma(v, wx, G[b][0]);
                G[b][1] = fma(v, wy, G[b][1]);
                G[b][2] = fma(v, wz, G[b][2]);
            }
        }
        const size_t nd = 3 * static_cast<size_t>(slot_node[s]);
        const size_t row = 3 * static_cast<size_t>(s);
        for (int b = 0; b < K; ++b)
            for (int c = 0; c < 3; ++c) e.p[b][row + c] = slot_field(G[b][c], dadt.p[b], nd + c);
    }
}

template <int K>
__attribute__((target("avx2,fma"))) void hpr_grad_simd(const double* v_block, const float* w, const int* pptr,
                                                         const int* pidx, const int* slot_node,
                                                         const ptr8<const float>& dadt, const ptr8<float>& e,
                                                         int64_t first, int64_t last, int ldv) {
    constexpr int groups = (K + 3) / 4;
    const __m256i lanes = _mm256_setr_epi64x(0, 1, 2, 3);
    __m256i mask[groups];
    for (int q = 0; q < groups; ++q) mask[q] = _mm256_cmpgt_epi64(_mm256_set1_epi64x(K - 4 * q), lanes);
    for (int64_t s = first; s < last; ++s) {
        __m256d G[groups][3];
        for (int q = 0; q < groups; ++q) G[q][0] = G[q][1] = G[q][2] = _mm256_setzero_pd();
        const int end = pptr[s + 1];
        for (int j = pptr[s]; j < end; ++j) {
            const double* vm = v_block + static_cast<size_t>(pidx[j]) * ldv;
            const __m256d wx = _mm256_set1_pd(w[3 * static_cast<size_t>(j)]);
            const __m256d wy = _mm256_set1_pd(w[3 * static_cast<size_t>(j) + 1]);
            const __m256d wz = _mm256_set1_pd(w[3 * static_cast<size_t>(j) + 2]);
            for (int q = 0; q < groups; ++q) {
                const __m256d v =
                    4 * (q + 1) <= K ? _mm256_loadu_pd(vm + 4 * q) : _mm256_maskload_pd(vm + 4 * q, mask[q]);
                G[q][0] = _mm256_fmadd_pd(v, wx, G[q][0]);
                G[q][1] = _mm256_fmadd_pd(v, wy, G[q][1]);
                G[q][2] = _mm256_fmadd_pd(v, wz, G[q][2]);
            }
        }
        const size_t nd = 3 * static_cast<size_t>(slot_node[s]);
        const size_t row = 3 * static_cast<size_t>(s);
        alignas(32) double g[3][4 * groups];
        for (int q = 0; q < groups; ++q)
            for (int c = 0; c < 3; ++c) _mm256_store_pd(&g[c][4 * q], G[q][c]);
        for (int b = 0; b < K; ++b)
            for (int c = 0; c < 3; ++c) e.p[b][row + c] = slot_field(g[c][b], dadt.p[b], nd + c);
    }
}

template <int K>
void hpr_grad_host(const simt::block_range& r, const double* v_block, const float* w, const int* pptr,
                   const int* pidx, const int* slot_node, ptr8<const float> dadt_nodes, ptr8<float> e_slots,
                   int n_slots, int ldv) {
    const auto span = stimfield::item_span(r, n_slots, "hpr_grad host body");
    if (span.first >= span.last) return;
    if (simt::host_simd())
        hpr_grad_simd<K>(v_block, w, pptr, pidx, slot_node, dadt_nodes, e_slots, span.first, span.last, ldv);
    else
        hpr_grad_scalar<K>(v_block, w, pptr, pidx, slot_node, dadt_nodes, e_slots, span.first, span.last, ldv);
}

// ---- SPR gathers ---------------------------------------------------------------------------

template <int K>
void recover_nodes_host(const simt::block_range& r, ptr8<const float> e_in, const float* w, const int* ptr,
                        const int* idx, ptr8<float> e_slots, int n_slots) {
    const auto span = stimfield::item_span(r, n_slots, "recover_nodes host body");
    for (int64_t s = span.first; s < span.last; ++s) {
        float acc[K][3];
        for (int b = 0; b < K; ++b) acc[b][0] = acc[b][1] = acc[b][2] = 0.0f;
        const int end = ptr[s + 1];
        for (int j = ptr[s]; j < end; ++j) {
            const size_t t = static_cast<size_t>(idx[j] >> 2);
            const float wj = w[j];
            for (int b = 0; b < K; ++b) {
                const float* e = e_in.p[b] + 3 * t;
                acc[b][0] = fmaf(wj, e[0], acc[b][0]);
                acc[b][1] = fmaf(wj, e[1], acc[b][1]);
                acc[b][2] = fmaf(wj, e[2], acc[b][2]);
            }
        }
        for (int b = 0; b < K; ++b) {
            float* out = e_slots.p[b] + 3 * static_cast<size_t>(s);
            out[0] = acc[b][0];
            out[1] = acc[b][1];
            out[2] = acc[b][2];
        }
    }
}

// Placement b's fields of tetrahedra [first, last), as the kernel computes them.
void recover_elements_column(const float* e, const int* slot_of_corner, float* e_out, float* magn_out,
                             int64_t first, int64_t last) {
    for (int64_t ti = first; ti < last; ++ti) {
        const size_t t = static_cast<size_t>(ti);
        size_t s[4];
        for (int i = 0; i < 4; ++i) s[i] = 3 * static_cast<size_t>(slot_of_corner[4 * t + i]);
        const size_t row = 3 * t;
        double mean[3];
        for (int c = 0; c < 3; ++c) {
            double sum = 0.0;
            for (int i = 0; i < 4; ++i) sum = sum + static_cast<double>(e[s[i] + c]);
            mean[c] = sum * 0.25;
            e_out[row + c] = static_cast<float>(mean[c]);
        }
        double q = mean[1] * mean[1];
        q = fma(mean[0], mean[0], q);
        q = fma(mean[2], mean[2], q);
        magn_out[t] = static_cast<float>(sqrt(q));
    }
}

// Tiles of tetrahedra, one placement at a time within a tile: each pass reads one placement's slot fields,
// which stay in cache far better than all K at once; every value is computed as in the kernel.
constexpr int64_t kElementTile = 512;

template <int K>
void recover_elements_host(const simt::block_range& r, ptr8<const float> e_slots, const int* slot_of_corner,
                           ptr8<float> e_out, ptr8<float> magn_out, int n_tet) {
    const auto span = stimfield::item_span(r, n_tet, "recover_elements host body");
    for (int64_t a = span.first; a < span.last; a += kElementTile) {
        const int64_t z = a + kElementTile < span.last ? a + kElementTile : span.last;
        for (int b = 0; b < K; ++b)
            recover_elements_column(e_slots.p[b], slot_of_corner, e_out.p[b], magn_out.p[b], a, z);
    }
}

}  // namespace

#define REGISTER_GATHER_BODIES(K)                                                        \
    SIMT_REGISTER_HOST_BODY((hpr_grad_kernel<K>), (hpr_grad_host<K>));                   \
    SIMT_REGISTER_HOST_BODY((recover_nodes_kernel<K>), (recover_nodes_host<K>));         \
    SIMT_REGISTER_HOST_BODY((recover_elements_kernel<K>), (recover_elements_host<K>))

REGISTER_GATHER_BODIES(1);
REGISTER_GATHER_BODIES(2);
REGISTER_GATHER_BODIES(3);
REGISTER_GATHER_BODIES(4);
REGISTER_GATHER_BODIES(5);
REGISTER_GATHER_BODIES(6);
REGISTER_GATHER_BODIES(7);
REGISTER_GATHER_BODIES(8);
