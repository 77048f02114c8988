// Host body of reconstruct_block_kernel (CPU build only).
//
// Per tetrahedron, the node indices and widened gradients are loaded once and
// every placement's field and magnitude follow the kernel's operation order.
// The vector path puts four placements in the lanes: the potentials of one
// node for consecutive placements are adjacent in v_block, and each lane
// performs the kernel's operations. This file is built with the kernel's
// floating-point options (no contraction).
//
// The host compiler folds the negation of the last fma of each gradient
// component, -(fma(a, b, s)), into one negated multiply-subtract, -(a b) - s,
// in the kernel and in the scalar loop here alike; the two differ only in the
// sign of a zero result (+0 where the source reads -0), and the vector path
// performs the folded operation, so that all three agree bit for bit.
#include <immintrin.h>
#include <math.h>

#include <cstddef>
#include <cstdint>

#include "device/device.h"
#include "module/conventions.h"
#include "module/host_threads.h"
#include "recovery/reconstruct_kernels.h"
#include "simt/host_body.h"

using stimfield::ptr8;

namespace {

struct element {
    size_t nd[4];
    double gd[12];

    void load(const int* tet_nodes, const float* g, size_t t) {
        const int* row = tet_nodes + 4 * t;
        for (int i = 0; i < 4; ++i) nd[i] = static_cast<size_t>(row[i]);
        const float* gt = g + 12 * t;
        for (int i = 0; i < 12; ++i) gd[i] = static_cast<double>(gt[i]);
    }
};

// Placement j of tetrahedron t, as the kernel's store_element_field.
inline void field_scalar(const element& el, const double* v_block, int k, int j, const float* dadt, float* e,
                         float* magn, size_t t) {
    double vn[4];
    for (int i = 0; i < 4; ++i) vn[i] = v_block[el.nd[i] * k + j];
    const size_t row = 3 * t;
    double ec[3];
    for (int c = 0; c < 3; ++c) {
        double s = fma(vn[0], el.gd[c], 0.0);
        s = fma(vn[1], el.gd[3 + c], s);
        s = fma(vn[2], el.gd[6 + c], s);
        s = fma(vn[3], el.gd[9 + c], s);
        ec[c] = (-s) - static_cast<double>(dadt[row + c]);
        e[row + c] = static_cast<float>(ec[c]);
    }
    double q = ec[1] * ec[1];
    q = fma(ec[0], ec[0], q);
    q = fma(ec[2], ec[2], q);
    magn[t] = static_cast<float>(sqrt(q));
}

void reconstruct_scalar(const double* v_block, const int* tet_nodes, const float* g, const ptr8<const float>& dadt,
                        const ptr8<float>& e, const ptr8<float>& magn, int64_t first, int64_t last, int k) {
    const int n = k < 8 ? k : 8;
    element el;
    for (int64_t ti = first; ti < last; ++ti) {
        const size_t t = static_cast<size_t>(ti);
        el.load(tet_nodes, g, t);
        for (int j = 0; j < n; ++j) field_scalar(el, v_block, k, j, dadt.p[j], e.p[j], magn.p[j], t);
    }
}

// Entry at of placements [j0, j0 + n) widened into four lanes (zero past n), built in registers: a vector
// load of values just stored one by one would wait for the stores.
__attribute__((target("avx2,fma"))) inline __m256d lanes_of(const ptr8<const float>& a, int j0, int n, size_t at) {
    const auto value = [&](int l) { return l < n ? a.p[j0 + l][at] : 0.0f; };
    return _mm256_cvtps_pd(_mm_setr_ps(value(0), value(1), value(2), value(3)));
}

// Placements [j0, j0 + n) of tetrahedron t in four lanes (n <= 4).
__attribute__((target("avx2,fma"))) inline void field_lanes(const element& el, const double* v_block, int k, int j0,
                                                           int n, const __m256i mask, const ptr8<const float>& dadt,
                                                           const ptr8<float>& e, const ptr8<float>& magn, size_t t) {
    __m256d vn[4];
    for (int i = 0; i < 4; ++i)
        vn[i] = n == 4 ? _mm256_loadu_pd(v_block + el.nd[i] * k + j0)
                       : _mm256_maskload_pd(v_block + el.nd[i] * k + j0, mask);
    const size_t row = 3 * t;
    __m256d ec[3];
    for (int c = 0; c < 3; ++c) {
        __m256d s = _mm256_fmadd_pd(vn[0], _mm256_set1_pd(el.gd[c]), _mm256_setzero_pd());
        s = _mm256_fmadd_pd(vn[1], _mm256_set1_pd(el.gd[3 + c]), s);
        s = _mm256_fmadd_pd(vn[2], _mm256_set1_pd(el.gd[6 + c]), s);
        // -(last fma) as the compiler builds it for the kernel: one negated multiply-subtract.
        const __m256d neg = _mm256_fnmsub_pd(vn[3], _mm256_set1_pd(el.gd[9 + c]), s);
        ec[c] = _mm256_sub_pd(neg, lanes_of(dadt, j0, n, row + c));
        alignas(16) float out[4];
        _mm_store_ps(out, _mm256_cvtpd_ps(ec[c]));
        for (int l = 0; l < n; ++l) e.p[j0 + l][row + c] = out[l];
    }
    __m256d q = _mm256_mul_pd(ec[1], ec[1]);
    q = _mm256_fmadd_pd(ec[0], ec[0], q);
    q = _mm256_fmadd_pd(ec[2], ec[2], q);
    alignas(16) float m[4];
    _mm_store_ps(m, _mm256_cvtpd_ps(_mm256_sqrt_pd(q)));
    for (int l = 0; l < n; ++l) magn.p[j0 + l][t] = m[l];
}

__attribute__((target("avx2,fma"))) void reconstruct_simd(const double* v_block, const int* tet_nodes,
                                                            const float* g, const ptr8<const float>& dadt,
                                                            const ptr8<float>& e, const ptr8<float>& magn,
                                                            int64_t first, int64_t last, int k) {
    const int n = k < 8 ? k : 8;
    const __m256i lanes = _mm256_setr_epi64x(0, 1, 2, 3);
    const __m256i low = _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), lanes);
    const __m256i high = _mm256_cmpgt_epi64(_mm256_set1_epi64x(n - 4), lanes);
    element el;
    for (int64_t ti = first; ti < last; ++ti) {
        const size_t t = static_cast<size_t>(ti);
        el.load(tet_nodes, g, t);
        field_lanes(el, v_block, k, 0, n < 4 ? n : 4, low, dadt, e, magn, t);
        if (n > 4) field_lanes(el, v_block, k, 4, n - 4, high, dadt, e, magn, t);
    }
}

void reconstruct_block_host(const simt::block_range& r, const double* v_block, const int* tet_nodes, const float* g,
                            ptr8<const float> dadt_elm, ptr8<float> e_out, ptr8<float> magn_out, int n_tet, int k) {
    const auto span = stimfield::item_span(r, n_tet, "reconstruct_block host body");
    if (k < 1 || span.first >= span.last) return;
    if (simt::host_simd())
        reconstruct_simd(v_block, tet_nodes, g, dadt_elm, e_out, magn_out, span.first, span.last, k);
    else
        reconstruct_scalar(v_block, tet_nodes, g, dadt_elm, e_out, magn_out, span.first, span.last, k);
}

}  // namespace

SIMT_REGISTER_HOST_BODY(reconstruct_block_kernel, reconstruct_block_host);
