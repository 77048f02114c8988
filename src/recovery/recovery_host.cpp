// Host body of hpr_weights_kernel (CPU build only).
//
// The kernel fits one slot per warp with the work dealt to lanes; here one
// slot is fitted by a plain loop that performs every lane's arithmetic in the
// lane's order: each normal-matrix entry is one fma chain over the patch in
// CSR order, the Cholesky columns and the three solves subtract their
// products one at a time in increasing order, each lane sums |g| over its own
// entries (j = start + lane, + 32, ...) and the lane sums are combined by the
// butterfly tree on a 32-lane array. This file is built with the kernel's
// floating-point options (no contraction), so the same expressions round the
// same way.
#include <math.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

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

void fit_slot(const double* nodes_mm, const int* pptr, const int* pidx, const int* slot_node, float* w, int* status,
              int s) {
    slot_fit sl;
    sl.nodes = nodes_mm;
    sl.pidx = pidx;
    sl.start = pptr[s];
    sl.end = pptr[s + 1];
    const double* x0 = nodes_mm + 3 * static_cast<size_t>(slot_node[s]);
    sl.x0 = x0[0];
    sl.y0 = x0[1];
    sl.z0 = x0[2];

    // Patch scale: lane maxima over the lane's entries, then the butterfly maximum.
    double h[kHprLanes] = {};
    for (int j = sl.start; j < sl.end; ++j) {
        double& m = h[(j - sl.start) % kHprLanes];
        const double* p = nodes_mm + 3 * static_cast<size_t>(pidx[j]);
        m = fmax(m, fabs(p[0] - sl.x0));
        m = fmax(m, fabs(p[1] - sl.y0));
        m = fmax(m, fabs(p[2] - sl.z0));
    }
    for (int d = 16; d >= 1; d >>= 1) {
        double next[kHprLanes];
        for (int l = 0; l < kHprLanes; ++l) next[l] = fmax(h[l], h[l ^ d]);
        for (int l = 0; l < kHprLanes; ++l) h[l] = next[l];
    }
    sl.h = h[0];

    const int n = sl.end - sl.start;
    int rung = 3;
    if (sl.h > 0.0) {
        if (n >= 20 && fit_rung<16>(sl, w))
            rung = 0;
        else if (n >= 9 && fit_rung<9>(sl, w))
            rung = 1;
        else if (n >= 4 && fit_rung<4>(sl, w))
            rung = 2;
    }
    if (rung == 3)
        for (int j = sl.start; j < sl.end; ++j)
            for (int c = 0; c < 3; ++c) w[3 * static_cast<size_t>(j) + c] = 0.0f;
    status[s] = rung;
}

// Warp W of block B fits slot 2B + W.
void hpr_weights_host(const simt::block_range& r, const double* nodes_mm, const int* pptr, const int* pidx,
                      const int* slot_node, float* w, int* status, int n_slots) {
    if (r.grid.y != 1 || r.grid.z != 1 || r.block.x != kHprWarps * kHprLanes || r.block.y != 1 || r.block.z != 1)
        throw std::logic_error("hpr_weights host body: launch is not a one-dimensional grid of two-warp blocks");
    const int64_t first = kHprWarps * static_cast<int64_t>(r.begin);
    const int64_t end = kHprWarps * static_cast<int64_t>(r.end);
    const int64_t last = end < n_slots ? end : n_slots;
    for (int64_t s = first; s < last; ++s)
        fit_slot(nodes_mm, pptr, pidx, slot_node, w, status, static_cast<int>(s));
}

}  // namespace

SIMT_REGISTER_HOST_BODY(hpr_weights_kernel, hpr_weights_host);
