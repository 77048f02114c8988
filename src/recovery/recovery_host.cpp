// Host body of hpr_weights_kernel (CPU build only).
//
// The kernel fits one slot per warp with the work dealt to lanes; here one
// slot is fitted by a plain loop that performs every lane's arithmetic in the
// lane's order: each normal-matrix entry is one fma chain over the patch in
// CSR order, the Cholesky columns and the three solves subtract their
// products one at a time in increasing order, each lane sums |g| over its own
// entries (j = start + lane, + 32, ...) and the lane sums are combined by the
// butterfly tree on a 32-lane array. With AVX2 and FMA, four slots of
// similar patch sizes are fitted side by side, one per double lane, each lane
// performing exactly that sequence for its slot. This file is built with the
// kernel's floating-point options (no contraction), so the same expressions
// round the same way.
#include <math.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "device/device.h"
#include "recovery/hpr_basis.h"
#include "recovery/recovery_kernels.h"
#include "simt/host_body.h"

namespace {

using stimfield::recovery_kernels::kHprLanes;
using stimfield::recovery_kernels::kHprWarps;

struct slot_fit {
    const double* nodes;
    const int* pidx;
    int start, end;
    double x0, y0, z0, h;

    template <int K>
    void basis(int j, double* q) const {
        hpr_point_basis<K>(nodes + 3 * static_cast<size_t>(pidx[j]), x0, y0, z0, h, q);
    }
};

// Butterfly sum over 32 lanes at distances 16 .. 1: every lane ends with the
// same value; lane 0's is returned.
double butterfly_sum(double (&v)[kHprLanes]) {
    for (int d = 16; d >= 1; d >>= 1) {
        double next[kHprLanes];
        for (int l = 0; l < kHprLanes; ++l) next[l] = v[l] + v[l ^ d];
        for (int l = 0; l < kHprLanes; ++l) v[l] = next[l];
    }
    return v[0];
}

// One rung with K basis functions; returns whether it is accepted.
template <int K>
bool fit_rung(const slot_fit& sl, float* w) {
    double a[K][K];
    // a. Normal matrix, lower triangle, one chain per entry in CSR order.
    for (int r = 0; r < K; ++r)
        for (int c = 0; c <= r; ++c) a[r][c] = 0.0;
    for (int j = sl.start; j < sl.end; ++j) {
        double q[K];
        sl.basis<K>(j, q);
        for (int r = 0; r < K; ++r)
            for (int c = 0; c <= r; ++c) a[r][c] = fma(q[r], q[c], a[r][c]);
    }

    // b. Cholesky factorisation in place.
    const double tau = static_cast<double>(sl.end - sl.start) * 1e-12;
    for (int k = 0; k < K; ++k) {
        double d = a[k][k];
        for (int i = 0; i < k; ++i) d = d - a[k][i] * a[k][i];
        if (!(d > tau)) return false;
        a[k][k] = sqrt(d);
        for (int row = k + 1; row < K; ++row) {
            double v = a[row][k];
            for (int i = 0; i < k; ++i) v = v - a[row][i] * a[k][i];
            a[row][k] = v / a[k][k];
        }
    }

    // c. Solve A z = e_(c+1) for c = 0, 1, 2.
    double yz[3][K];
    for (int c = 0; c < 3; ++c) {
        double* y = yz[c];
        for (int i = 0; i < K; ++i) {
            double v = i == c + 1 ? 1.0 : 0.0;
            for (int j = 0; j < i; ++j) v = v - a[i][j] * y[j];
            y[i] = v / a[i][i];
        }
        for (int i = K - 1; i >= 0; --i) {
            double v = y[i];
            for (int j = i + 1; j < K; ++j) v = v - a[j][i] * y[j];
            y[i] = v / a[i][i];
        }
    }

    // d. Weights, and per lane the sums of their magnitudes.
    double sum[3][kHprLanes] = {};
    for (int j = sl.start; j < sl.end; ++j) {
        const int lane = (j - sl.start) % kHprLanes;
        double q[K];
        sl.basis<K>(j, q);
        for (int c = 0; c < 3; ++c) {
            double g = yz[c][0];
            for (int i = 1; i < K; ++i) g = fma(yz[c][i], q[i], g);
            w[3 * static_cast<size_t>(j) + c] = static_cast<float>(g / sl.h);
            sum[c][lane] = sum[c][lane] + fabs(g);
        }
    }

    // e. Acceptance.
    const double s0 = butterfly_sum(sum[0]), s1 = butterfly_sum(sum[1]), s2 = butterfly_sum(sum[2]);
    return fmax(fmax(s0, s1), s2) <= 50.0;
}

// The slot's patch and its scale, the largest coordinate offset from the
// slot's node. The kernel takes lane maxima and then the butterfly maximum;
// fmax of values that are +0 or positive (or NaN, which fmax passes over)
// from a start of +0 gives the same bits in any order, so running maxima
// give that value, without a call per comparison.
slot_fit make_slot(const double* nodes_mm, const int* pptr, const int* pidx, const int* slot_node, int s) {
    slot_fit sl;
    sl.nodes = nodes_mm;
    sl.pidx = pidx;
    sl.start = pptr[s];
    sl.end = pptr[s + 1];
    const double* x0 = nodes_mm + 3 * static_cast<size_t>(slot_node[s]);
    sl.x0 = x0[0];
    sl.y0 = x0[1];
    sl.z0 = x0[2];
    double h[3] = {0.0, 0.0, 0.0};  // per coordinate, so that the three chains overlap
    for (int j = sl.start; j < sl.end; ++j) {
        const double* p = nodes_mm + 3 * static_cast<size_t>(pidx[j]);
        const double d[3] = {fabs(p[0] - sl.x0), fabs(p[1] - sl.y0), fabs(p[2] - sl.z0)};
        for (int c = 0; c < 3; ++c) h[c] = d[c] > h[c] ? d[c] : h[c];  // fmax(h, d), h never NaN
    }
    sl.h = h[1] > h[0] ? h[1] : h[0];
    sl.h = h[2] > sl.h ? h[2] : sl.h;
    return sl;
}

// Rungs 0, 1, 2 fit 16, 9, 4 basis functions and need at least 20, 9, 4
// patch nodes; rung 3 is no fit. A slot tries its widest rung first and each
// narrower one after a rejection (a patch wide enough for one rung is wide
// enough for the narrower ones).
constexpr int kRungs = 3;

int first_rung(const slot_fit& sl) {
    const int n = sl.end - sl.start;
    if (!(sl.h > 0.0)) return kRungs;
    return n >= 20 ? 0 : n >= 9 ? 1 : n >= 4 ? 2 : kRungs;
}

bool fit_rung_scalar(int rung, const slot_fit& sl, float* w) {
    return rung == 0 ? fit_rung<16>(sl, w) : rung == 1 ? fit_rung<9>(sl, w) : fit_rung<4>(sl, w);
}

// Status of a fitted slot; a slot without an accepted rung gets zero weights.
void finish_slot(const slot_fit& sl, int rung, float* w, int* status, int s) {
    if (rung == kRungs)
        for (int j = sl.start; j < sl.end; ++j)
            for (int c = 0; c < 3; ++c) w[3 * static_cast<size_t>(j) + c] = 0.0f;
    status[s] = rung;
}

void fit_slot(const double* nodes_mm, const int* pptr, const int* pidx, const int* slot_node, float* w, int* status,
              int s) {
    const slot_fit sl = make_slot(nodes_mm, pptr, pidx, slot_node, s);
    int rung = first_rung(sl);
    while (rung < kRungs && !fit_rung_scalar(rung, sl, w)) ++rung;
    finish_slot(sl, rung, w, status, s);
}

#if defined(__x86_64__)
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
#endif

// Warp W of block B fits slot 2B + W.
void hpr_weights_host(const simt::block_range& r, const double* nodes_mm, const int* pptr, const int* pidx,
                      const int* slot_node, float* w, int* status, int n_slots) {
    if (r.grid.y != 1 || r.grid.z != 1 || r.block.x != kHprWarps * kHprLanes || r.block.y != 1 || r.block.z != 1)
        throw std::logic_error("hpr_weights host body: launch is not a one-dimensional grid of two-warp blocks");
    const int64_t first = kHprWarps * static_cast<int64_t>(r.begin);
    const int64_t end = kHprWarps * static_cast<int64_t>(r.end);
    const int64_t last = end < n_slots ? end : n_slots;
#if defined(__x86_64__)
    if (simt::host_simd()) {
        if (first < last)
            fit_groups(nodes_mm, pptr, pidx, slot_node, w, status, static_cast<int>(first), static_cast<int>(last));
        return;
    }
#endif
    for (int64_t s = first; s < last; ++s)
        fit_slot(nodes_mm, pptr, pidx, slot_node, w, status, static_cast<int>(s));
}

}  // namespace

SIMT_REGISTER_HOST_BODY(hpr_weights_kernel, hpr_weights_host);
