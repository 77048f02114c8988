// Host body of hpr_weights_kernel (CPU build only).
//
// The kernel fits one slot per warp with the work dealt to lanes; here one
// slot is fitted by a plain loop that performs every lane's arithmetic in the
// lane's order: each normal-matrix entry is one fma chain over the patch in
// CSR order, the Cholesky columns and the three solves subtract their
// products one at a time in increasing order, each lane sums |g| over its own
// entries (j = start + lane, + 32, ...) and the lane sums are combined by the
// butterfly tree on a 32-lane array. With AVX2 and FMA, the vector path
// (hpr_fit_simd_host.cpp) fits four slots side by side with the same
// sequence per slot. This file is built with the kernel's floating-point
// options (no contraction), so the same expressions round the same way.
#include <math.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "device/device.h"
#include "recovery/hpr_fit_host.h"
#include "recovery/recovery_kernels.h"
#include "simt/host_body.h"

namespace {

using stimfield::hpr_host::slot_fit;
using stimfield::recovery_kernels::kHprLanes;
using stimfield::recovery_kernels::kHprWarps;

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

}  // namespace

namespace stimfield::hpr_host {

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

int first_rung(const slot_fit& sl) {
    const int n = sl.end - sl.start;
    if (!(sl.h > 0.0)) return kRungs;
    return n >= 20 ? 0 : n >= 9 ? 1 : n >= 4 ? 2 : kRungs;
}

bool fit_rung_scalar(int rung, const slot_fit& sl, float* w) {
    return rung == 0 ? fit_rung<16>(sl, w) : rung == 1 ? fit_rung<9>(sl, w) : fit_rung<4>(sl, w);
}

void finish_slot(const slot_fit& sl, int rung, float* w, int* status, int s) {
    if (rung == kRungs)
        for (int j = sl.start; j < sl.end; ++j)
            for (int c = 0; c < 3; ++c) w[3 * static_cast<size_t>(j) + c] = 0.0f;
    status[s] = rung;
}

}  // namespace stimfield::hpr_host

namespace {

using stimfield::hpr_host::finish_slot;
using stimfield::hpr_host::first_rung;
using stimfield::hpr_host::fit_rung_scalar;
using stimfield::hpr_host::kRungs;
using stimfield::hpr_host::make_slot;

void fit_slot(const double* nodes_mm, const int* pptr, const int* pidx, const int* slot_node, float* w, int* status,
              int s) {
    const slot_fit sl = make_slot(nodes_mm, pptr, pidx, slot_node, s);
    int rung = first_rung(sl);
    while (rung < kRungs && !fit_rung_scalar(rung, sl, w)) ++rung;
    finish_slot(sl, rung, w, status, s);
}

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
            stimfield::hpr_host::fit_groups(nodes_mm, pptr, pidx, slot_node, w, status, static_cast<int>(first),
                                            static_cast<int>(last));
        return;
    }
#endif
    for (int64_t s = first; s < last; ++s)
        fit_slot(nodes_mm, pptr, pidx, slot_node, w, status, static_cast<int>(s));
}

}  // namespace

SIMT_REGISTER_HOST_BODY(hpr_weights_kernel, hpr_weights_host);
