// Vector path of the hpr_weights host body (CPU build only, x86-64): four
// slots of similar patch sizes fitted side by side, one per double lane of an
// AVX2 register, each lane performing exactly the scalar fit's sequence for
// its slot (recovery_host.cpp): the same fma chains in CSR order, the same
// Cholesky and solve order, the same butterfly for the acceptance. A rung is
// fitted for all the group's slots that try it; a slot whose rung is rejected
// tries the next narrower one with the others that do. This file is built
// with the kernel's floating-point options (no contraction), so the same
// expressions round the same way.
#if defined(__x86_64__)
#include <immintrin.h>
#include <math.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "recovery/hpr_fit_host.h"
#include "recovery/recovery_kernels.h"

namespace stimfield::hpr_host {
namespace {

using stimfield::recovery_kernels::kHprLanes;

#define HPR_SIMD __attribute__((target("avx2,fma")))
constexpr int kGroup = 4;  // slots fitted side by side: one double lane each

// The slots of a group as lane vectors. Lanes outside `active` (not trying
// the rung) have no entries, origin 0 and scale 1.
struct group_lanes {
    const slot_fit* sl;
    unsigned active;
    int n[kGroup];
    int most;   // the longest patch of the active lanes
    int least;  // the shortest
    double origin[kGroup][3];
    __m256d x0, y0, z0, h, count;

    HPR_SIMD group_lanes(const slot_fit* slots, unsigned act) : sl(slots), active(act), most(0), least(1 << 30) {
        alignas(32) double hv[kGroup], nv[kGroup];
        for (int l = 0; l < kGroup; ++l) {
            const bool live = (active >> l) & 1u;
            n[l] = live ? sl[l].end - sl[l].start : 0;
            most = n[l] > most ? n[l] : most;
            if (live && n[l] < least) least = n[l];
            origin[l][0] = live ? sl[l].x0 : 0.0;
            origin[l][1] = live ? sl[l].y0 : 0.0;
            origin[l][2] = live ? sl[l].z0 : 0.0;
            hv[l] = live ? sl[l].h : 1.0;
            nv[l] = n[l];
        }
        x0 = _mm256_setr_pd(origin[0][0], origin[1][0], origin[2][0], origin[3][0]);
        y0 = _mm256_setr_pd(origin[0][1], origin[1][1], origin[2][1], origin[3][1]);
        z0 = _mm256_setr_pd(origin[0][2], origin[1][2], origin[2][2], origin[3][2]);
        h = _mm256_load_pd(hv);
        count = _mm256_load_pd(nv);
    }

    // hpr_point_basis of each lane's entry i (its origin where i is past its
    // patch).
    template <int K>
    HPR_SIMD void basis(int i, __m256d* q) const {
        const double* p[kGroup];
        for (int l = 0; l < kGroup; ++l)
            p[l] = i < n[l] ? sl[l].nodes + 3 * static_cast<size_t>(sl[l].pidx[sl[l].start + i]) : origin[l];
        const __m256d x = _mm256_div_pd(_mm256_sub_pd(_mm256_setr_pd(p[0][0], p[1][0], p[2][0], p[3][0]), x0), h);
        const __m256d y = _mm256_div_pd(_mm256_sub_pd(_mm256_setr_pd(p[0][1], p[1][1], p[2][1], p[3][1]), y0), h);
        const __m256d z = _mm256_div_pd(_mm256_sub_pd(_mm256_setr_pd(p[0][2], p[1][2], p[2][2], p[3][2]), z0), h);
        basis_lanes<K>(x, y, z, q);
    }

    // The lanes for which entry i exists.
    HPR_SIMD __m256d live(int i) const { return _mm256_cmp_pd(_mm256_set1_pd(i), count, _CMP_LT_OQ); }

    // hpr_basis, expression by expression.
    template <int K>
    HPR_SIMD static void basis_lanes(__m256d x, __m256d y, __m256d z, __m256d* q) {
        q[0] = _mm256_set1_pd(1.0);
        q[1] = x;
        q[2] = y;
        q[3] = z;
        if constexpr (K > 4) {
            const __m256d xx = _mm256_mul_pd(x, x), yy = _mm256_mul_pd(y, y), zz = _mm256_mul_pd(z, z);
            q[4] = _mm256_sub_pd(xx, yy);
            q[5] = _mm256_sub_pd(yy, zz);
            q[6] = _mm256_mul_pd(x, y);
            q[7] = _mm256_mul_pd(x, z);
            q[8] = _mm256_mul_pd(y, z);
            if constexpr (K > 9) {
                const __m256d three = _mm256_set1_pd(3.0), four = _mm256_set1_pd(4.0);
                const __m256d xx3 = _mm256_mul_pd(xx, three), yy3 = _mm256_mul_pd(yy, three);
                const __m256d zz4xy = _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(zz, four), xx), yy);
                q[9] = _mm256_mul_pd(z, _mm256_sub_pd(_mm256_sub_pd(_mm256_add_pd(zz, zz), xx3), yy3));
                q[10] = _mm256_mul_pd(x, zz4xy);
                q[11] = _mm256_mul_pd(y, zz4xy);
                q[12] = _mm256_mul_pd(z, _mm256_sub_pd(xx, yy));
                q[13] = _mm256_mul_pd(_mm256_mul_pd(x, y), z);
                q[14] = _mm256_mul_pd(x, _mm256_sub_pd(xx, yy3));
                q[15] = _mm256_mul_pd(y, _mm256_sub_pd(xx3, yy));
            }
        }
    }
};

struct alignas(32) lane_quad {
    double v[kGroup];
};

// The lower triangle of a K x K matrix entry by entry, row by row.
template <int K>
struct lower_triangle {
    static constexpr int size = K * (K + 1) / 2;
    int row[size] = {}, col[size] = {};
    constexpr lower_triangle() {
        int e = 0;
        for (int r = 0; r < K; ++r)
            for (int c = 0; c <= r; ++c, ++e) {
                row[e] = r;
                col[e] = c;
            }
    }
};

// Entries E0 .. E0 + W - 1 of the lower triangle of the normal matrix: W fma
// chains over the entries i in order, held in registers. A lane past its
// patch keeps its sums as they are.
template <int K, int E0, int W>
HPR_SIMD void normal_tile(const group_lanes& g, const __m256d* q, __m256d (*a)[K]) {
    constexpr lower_triangle<K> tri;
    __m256d acc[W];
    for (int t = 0; t < W; ++t) acc[t] = _mm256_setzero_pd();
    int i = 0;
    for (; i < g.least; ++i) {
        const __m256d* qi = q + static_cast<size_t>(i) * K;
#pragma GCC unroll 8
        for (int t = 0; t < W; ++t) acc[t] = _mm256_fmadd_pd(qi[tri.row[E0 + t]], qi[tri.col[E0 + t]], acc[t]);
    }
    for (; i < g.most; ++i) {
        const __m256d* qi = q + static_cast<size_t>(i) * K;
        const __m256d live = g.live(i);
#pragma GCC unroll 8
        for (int t = 0; t < W; ++t)
            acc[t] = _mm256_blendv_pd(acc[t], _mm256_fmadd_pd(qi[tri.row[E0 + t]], qi[tri.col[E0 + t]], acc[t]), live);
    }
    for (int t = 0; t < W; ++t) a[tri.row[E0 + t]][tri.col[E0 + t]] = acc[t];
}

template <int K, int E0>
HPR_SIMD void normal_tiles(const group_lanes& g, const __m256d* q, __m256d (*a)[K]) {
    constexpr int rest = lower_triangle<K>::size - E0;
    constexpr int width = rest < 8 ? rest : 8;
    normal_tile<K, E0, width>(g, q, a);
    if constexpr (width < rest) normal_tiles<K, E0 + width>(g, q, a);
}

// Step d of fit_rung_simd for the entries i .. i + P - 1: their 3P fma
// chains side by side, each in the order of the scalar fit.
template <int K, int P>
HPR_SIMD void weights_at(const group_lanes& g, const __m256d* q, const __m256d (*yz)[K], unsigned fitted, int i,
                         float* w, __m256d (*sum)[kHprLanes]) {
    __m256d v[P][3];
    for (int p = 0; p < P; ++p)
        for (int c = 0; c < 3; ++c) v[p][c] = yz[c][0];
    for (int k = 1; k < K; ++k)
        for (int p = 0; p < P; ++p) {
            const __m256d qk = q[static_cast<size_t>(i + p) * K + k];
            for (int c = 0; c < 3; ++c) v[p][c] = _mm256_fmadd_pd(yz[c][k], qk, v[p][c]);
        }
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    for (int p = 0; p < P; ++p) {
        const int j = i + p;
        const __m256d live = g.live(j);
        alignas(16) float wl[3][kGroup];
        for (int c = 0; c < 3; ++c) {
            _mm_store_ps(wl[c], _mm256_cvtpd_ps(_mm256_div_pd(v[p][c], g.h)));
            __m256d& s = sum[c][j % kHprLanes];
            s = _mm256_add_pd(s, _mm256_and_pd(_mm256_and_pd(v[p][c], magnitude), live));
        }
        for (int l = 0; l < kGroup; ++l)
            if (((fitted >> l) & 1u) && j < g.n[l]) {
                float* wj = w + 3 * static_cast<size_t>(g.sl[l].start + j);
                wj[0] = wl[0][l];
                wj[1] = wl[1][l];
                wj[2] = wl[2][l];
            }
    }
}

// fit_rung<K> for the group's `active` lanes at once; returns the lanes whose
// rung is accepted. A lane whose pivot fails stops contributing weights, as
// the scalar fit returns there; its arithmetic runs on unused.
template <int K>
HPR_SIMD unsigned fit_rung_simd(const slot_fit* slots, unsigned active, float* w) {
    const group_lanes g(slots, active);
    // The basis of every entry, computed once for steps a and d: entry i's
    // K vectors at q + i * K.
    static thread_local std::vector<lane_quad> buffer;
    if (buffer.size() < static_cast<size_t>(g.most) * K) buffer.resize(static_cast<size_t>(g.most) * K);
    __m256d* const q = reinterpret_cast<__m256d*>(buffer.data());
    for (int i = 0; i < g.most; ++i) g.template basis<K>(i, q + static_cast<size_t>(i) * K);

    // a. Normal matrix, eight entries at a time over all entries i.
    __m256d a[K][K];
    normal_tiles<K, 0>(g, q, a);

    // b. Cholesky factorisation in place.
    alignas(32) double tau_l[kGroup];
    for (int l = 0; l < kGroup; ++l) tau_l[l] = static_cast<double>(g.n[l]) * 1e-12;
    const __m256d tau = _mm256_load_pd(tau_l);
    unsigned failed = 0;
    for (int k = 0; k < K; ++k) {
        __m256d d = a[k][k];
        for (int i = 0; i < k; ++i) d = _mm256_sub_pd(d, _mm256_mul_pd(a[k][i], a[k][i]));
        failed |= ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(d, tau, _CMP_GT_OQ))) & active;
        if (failed == active) return 0;
        a[k][k] = _mm256_sqrt_pd(d);
        for (int row = k + 1; row < K; ++row) {
            __m256d v = a[row][k];
            for (int i = 0; i < k; ++i) v = _mm256_sub_pd(v, _mm256_mul_pd(a[row][i], a[k][i]));
            a[row][k] = _mm256_div_pd(v, a[k][k]);
        }
    }
    const unsigned fitted = active & ~failed;

    // c. Solve A z = e_(c+1) for c = 0, 1, 2.
    //    The three solves run side by side, each in the scalar fit's order.
    __m256d yz[3][K];
    for (int i = 0; i < K; ++i) {
        __m256d v[3];
        for (int c = 0; c < 3; ++c) v[c] = _mm256_set1_pd(i == c + 1 ? 1.0 : 0.0);
        for (int j = 0; j < i; ++j)
            for (int c = 0; c < 3; ++c) v[c] = _mm256_sub_pd(v[c], _mm256_mul_pd(a[i][j], yz[c][j]));
        for (int c = 0; c < 3; ++c) yz[c][i] = _mm256_div_pd(v[c], a[i][i]);
    }
    for (int i = K - 1; i >= 0; --i) {
        __m256d v[3];
        for (int c = 0; c < 3; ++c) v[c] = yz[c][i];
        for (int j = i + 1; j < K; ++j)
            for (int c = 0; c < 3; ++c) v[c] = _mm256_sub_pd(v[c], _mm256_mul_pd(a[j][i], yz[c][j]));
        for (int c = 0; c < 3; ++c) yz[c][i] = _mm256_div_pd(v[c], a[i][i]);
    }

    // d. Weights of the fitted lanes, and per kernel lane the sums of their
    //    magnitudes (lanes past their patch add +0, which leaves a sum of
    //    magnitudes as it is: it starts at +0 and is never -0).
    __m256d sum[3][kHprLanes];
    for (int c = 0; c < 3; ++c)
        for (int l = 0; l < kHprLanes; ++l) sum[c][l] = _mm256_setzero_pd();
    int i = 0;
    for (; i + 4 <= g.most; i += 4) weights_at<K, 4>(g, q, yz, fitted, i, w, sum);
    for (; i < g.most; ++i) weights_at<K, 1>(g, q, yz, fitted, i, w, sum);

    // e. Acceptance: the butterfly sums, then the scalar comparison per lane.
    //    Lane 0's result of the butterfly needs lanes 0 .. d - 1 after the
    //    step at distance d, each the same sum v[l] + v[l ^ d].
    alignas(32) double total[3][kGroup];
    for (int c = 0; c < 3; ++c) {
        __m256d* v = sum[c];
        for (int d = 16; d >= 1; d >>= 1)
            for (int l = 0; l < d; ++l) v[l] = _mm256_add_pd(v[l], v[l ^ d]);
        _mm256_store_pd(total[c], v[0]);
    }
    unsigned accepted = 0;
    for (int l = 0; l < kGroup; ++l)
        if (((fitted >> l) & 1u) && fmax(fmax(total[0][l], total[1][l]), total[2][l]) <= 50.0) accepted |= 1u << l;
    return accepted;
}

unsigned fit_rung_group(int rung, const slot_fit* slots, unsigned active, float* w) {
    if ((active & (active - 1)) == 0) {  // one slot: the scalar fit
        const int l = __builtin_ctz(active);
        return fit_rung_scalar(rung, slots[l], w) ? active : 0;
    }
    return rung == 0 ? fit_rung_simd<16>(slots, active, w)
                     : rung == 1 ? fit_rung_simd<9>(slots, active, w) : fit_rung_simd<4>(slots, active, w);
}

// The slots slots[0 .. count - 1], count <= kGroup: each rung is fitted for
// all the group's slots that try it, which are those starting there and
// those whose wider rung was rejected.
void fit_group(const double* nodes_mm, const int* pptr, const int* pidx, const int* slot_node, float* w, int* status,
               const int* slots, int count) {
    slot_fit sl[kGroup];
    int rung[kGroup];
    for (int l = 0; l < count; ++l) {
        sl[l] = make_slot(nodes_mm, pptr, pidx, slot_node, slots[l]);
        rung[l] = first_rung(sl[l]);
    }
    for (int k = 0; k < kRungs; ++k) {
        unsigned active = 0;
        for (int l = 0; l < count; ++l) active |= rung[l] == k ? 1u << l : 0u;
        if (!active) continue;
        const unsigned accepted = fit_rung_group(k, sl, active, w);
        for (int l = 0; l < count; ++l)
            if (((active & ~accepted) >> l) & 1u) ++rung[l];
    }
    for (int l = 0; l < count; ++l) finish_slot(sl[l], rung[l], w, status, slots[l]);
}

}  // namespace

// Slots [first, last) in groups of similar patch sizes, so that few lanes
// idle while the longest patch of their group runs on. A slot's results do
// not depend on its group.
void fit_groups(const double* nodes_mm, const int* pptr, const int* pidx, const int* slot_node, float* w, int* status,
                int first, int last) {
    static thread_local std::vector<int> order;
    order.resize(static_cast<size_t>(last - first));
    for (int s = first; s < last; ++s) order[s - first] = s;
    std::stable_sort(order.begin(), order.end(),
                     [pptr](int a, int b) { return pptr[a + 1] - pptr[a] < pptr[b + 1] - pptr[b]; });
    for (size_t g = 0; g < order.size(); g += kGroup) {
        const int count = order.size() - g < kGroup ? static_cast<int>(order.size() - g) : kGroup;
        fit_group(nodes_mm, pptr, pidx, slot_node, w, status, order.data() + g, count);
    }
}

}  // namespace stimfield::hpr_host
#endif
