// Patch recovery kernels and their host launchers.
//
// mark_outer_boundary and spr_weights prepare superconvergent patch recovery
// (SPR) once per mesh; recover_nodes and recover_elements apply its weights to
// up to eight placements. hpr_weights fits harmonic polynomials per slot (one
// warp per slot) and hpr_grad applies the resulting gradient weights to nodal
// potentials. Block kernels are compiled once per width k so that their
// accumulators stay in registers; each column runs the same operations as a
// k = 1 call, so block results equal single results bit for bit.
#include <stdexcept>
#include <type_traits>

#include "device/device.h"
#include "device/launch.h"
#include "module/checks.h"
#include "module/launch_default.h"
#include "recovery/hpr_basis.h"
#include "recovery/recovery.h"
#include "recovery/recovery_kernels.h"

namespace {

// A row of a (n, 4) int32 tetrahedron array, read as one 16-byte load.
struct __align__(16) tet_row {
    int n[4];
};

__device__ __forceinline__ tet_row load_tet(const int* __restrict__ tet_nodes, int t) {
    return *reinterpret_cast<const tet_row*>(tet_nodes + 4 * static_cast<size_t>(t));
}

}  // namespace

// ---------------------------------------------------------------------------
// Outer boundary
// ---------------------------------------------------------------------------

// Thread f examines the face of tetrahedron f / 4 opposite local corner f % 4:
// it counts the tetrahedra around the face's lowest-degree node that contain
// the face, and marks the face's nodes when only its own tetrahedron does.
__global__ void __launch_bounds__(256)
mark_outer_boundary_kernel(const int* __restrict__ tet_nodes, const int* __restrict__ ptr,
                           const int* __restrict__ idx, int* __restrict__ is_boundary, int n_faces) {
    const int f = blockIdx.x * blockDim.x + threadIdx.x;
    if (f >= n_faces) return;
    const tet_row row = load_tet(tet_nodes, f >> 2);
    const int opposite = f & 3;
    int a[3];
    int deg[3];
    for (int i = 0, m = 0; i < 4; ++i) {
        if (i == opposite) continue;
        a[m] = row.n[i];
        deg[m] = __ldg(&ptr[a[m] + 1]) - __ldg(&ptr[a[m]]);
        ++m;
    }
    int p = 0;  // pivot: smallest degree, earliest on ties
    if (deg[1] < deg[p]) p = 1;
    if (deg[2] < deg[p]) p = 2;
    if (deg[p] < 1) return;
    const int pivot = a[p], b1 = a[(p + 1) % 3], b2 = a[(p + 2) % 3];

    int count = 0;
    const int end = __ldg(&ptr[pivot + 1]);
    for (int j = __ldg(&ptr[pivot]); j < end && count < 2; ++j) {
        const tet_row u = load_tet(tet_nodes, __ldg(&idx[j]) >> 2);
        bool has1 = false, has2 = false;
        for (int i = 0; i < 4; ++i) {
            has1 |= u.n[i] == b1;
            has2 |= u.n[i] == b2;
        }
        if (has1 && has2) ++count;
    }
    if (count == 1) {
        // Every writer stores the same value: no read-modify-write needed.
        store_relaxed(&is_boundary[pivot], 1);
        store_relaxed(&is_boundary[b1], 1);
        store_relaxed(&is_boundary[b2], 1);
    }
}
REGISTER_KERNEL(mark_outer_boundary_kernel, 256, plain);

// ---------------------------------------------------------------------------
// SPR weights
// ---------------------------------------------------------------------------

namespace {

// Centroid of tetrahedron t: corner coordinates summed in local-corner order.
__device__ __forceinline__ void centroid(const double* __restrict__ nodes, const int* __restrict__ tet_nodes, int t,
                                         double (&c)[3]) {
    const tet_row row = load_tet(tet_nodes, t);
    for (int k = 0; k < 3; ++k) {
        double s = 0.0;
        for (int i = 0; i < 4; ++i) s = s + __ldg(&nodes[3 * static_cast<size_t>(row.n[i]) + k]);
        c[k] = s * 0.25;
    }
}

}  // namespace

// Thread s fits a linear polynomial through the centroids of its patch's
// tetrahedra by least squares and stores, per entry, the coefficient with
// which that centroid's value enters the fit's value at the slot's node.
// Slots where the fit is not trusted take volume-weighted averages instead.
__global__ void __launch_bounds__(256)
spr_weights_kernel(const double* __restrict__ nodes_mm, const int* __restrict__ tet_nodes,
                   const float* __restrict__ vols, const int* __restrict__ ptr, const int* __restrict__ idx,
                   const int* __restrict__ slot_node, const int* __restrict__ is_boundary, float* __restrict__ w,
                   int* __restrict__ n_fallback, int n_slots) {
    const int s = blockIdx.x * blockDim.x + threadIdx.x;
    if (s >= n_slots) return;
    const int node = slot_node ? __ldg(&slot_node[s]) : s;
    const int begin = __ldg(&ptr[s]), end = __ldg(&ptr[s + 1]);
    const int m = end - begin;
    if (m < 1) return;
    const double x0[3] = {__ldg(&nodes_mm[3 * static_cast<size_t>(node)]),
                          __ldg(&nodes_mm[3 * static_cast<size_t>(node) + 1]),
                          __ldg(&nodes_mm[3 * static_cast<size_t>(node) + 2])};

    bool fallback = m < 4 || (is_boundary && __ldg(&is_boundary[node]) != 0);
    double h = 0.0;
    double z0 = 0.0, z1 = 0.0, z2 = 0.0, z3 = 0.0;
    if (!fallback) {
        // Patch scale; fmax passes over NaN operands.
        for (int j = begin; j < end; ++j) {
            double c[3];
            centroid(nodes_mm, tet_nodes, __ldg(&idx[j]) >> 2, c);
            for (int k = 0; k < 3; ++k) h = fmax(h, fabs(c[k] - x0[k]));
        }
        fallback = !(h > 0.0);
    }
    if (!fallback) {
        // Normal matrix of the basis (1, xi, eta, zeta) in local coordinates.
        double S1 = 0.0, Sx = 0.0, Sy = 0.0, Sz = 0.0;
        double Sxx = 0.0, Sxy = 0.0, Syy = 0.0, Sxz = 0.0, Syz = 0.0, Szz = 0.0;
        for (int j = begin; j < end; ++j) {
            double c[3];
            centroid(nodes_mm, tet_nodes, __ldg(&idx[j]) >> 2, c);
            const double xi = (c[0] - x0[0]) / h, eta = (c[1] - x0[1]) / h, zeta = (c[2] - x0[2]) / h;
            S1 += 1.0;
            Sx += xi;
            Sxx = fma(xi, xi, Sxx);
            Sy += eta;
            Sxy = fma(eta, xi, Sxy);
            Syy = fma(eta, eta, Syy);
            Sz += zeta;
            Sxz = fma(zeta, xi, Sxz);
            Syz = fma(zeta, eta, Syz);
            Szz = fma(zeta, zeta, Szz);
        }
        // Cholesky factorisation; a pivot at or below tau (or NaN) rejects the fit.
        const double tau = S1 * 1e-12;
        double L00 = 0, L10 = 0, L20 = 0, L30 = 0, L11 = 0, L21 = 0, L31 = 0, L22 = 0, L32 = 0, L33 = 0;
        bool ok = S1 > tau;
        if (ok) {
            L00 = sqrt(S1);
            L10 = Sx / L00;
            L20 = Sy / L00;
            L30 = Sz / L00;
            const double d1 = Sxx - L10 * L10;
            ok = d1 > tau;
            if (ok) {
                L11 = sqrt(d1);
                L21 = (Sxy - L20 * L10) / L11;
                L31 = (Sxz - L30 * L10) / L11;
                const double d2 = (Syy - L20 * L20) - L21 * L21;
                ok = d2 > tau;
                if (ok) {
                    L22 = sqrt(d2);
                    L32 = ((Syz - L30 * L20) - L31 * L21) / L22;
                    const double d3 = ((Szz - L30 * L30) - L31 * L31) - L32 * L32;
                    ok = d3 > tau;
                    if (ok) L33 = sqrt(d3);
                }
            }
        }
        if (ok) {
            // A z = (1, 0, 0, 0): z is the row of the inverse that yields the
            // constant coefficient, the fitted value at the slot's node.
            const double y0 = 1.0 / L00;
            const double y1 = (0.0 - L10 * y0) / L11;
            const double y2 = ((0.0 - L20 * y0) - L21 * y1) / L22;
            const double y3 = (((0.0 - L30 * y0) - L31 * y1) - L32 * y2) / L33;
            z3 = y3 / L33;
            z2 = (y2 - L32 * z3) / L22;
            z1 = ((y1 - L21 * z2) - L31 * z3) / L11;
            z0 = (((y0 - L10 * z1) - L20 * z2) - L30 * z3) / L00;
            // Stability: a large sum of |w_j| means an ill-conditioned patch.
            double sum = 0.0;
            for (int j = begin; j < end; ++j) {
                double c[3];
                centroid(nodes_mm, tet_nodes, __ldg(&idx[j]) >> 2, c);
                const double wj = ((z0 + ((c[0] - x0[0]) * z1) / h) + ((c[1] - x0[1]) * z2) / h) +
                                  ((c[2] - x0[2]) * z3) / h;
                sum = sum + fabs(wj);
            }
            ok = sum <= 8.0;
        }
        fallback = !ok;
    }

    if (!fallback) {
        for (int j = begin; j < end; ++j) {
            double c[3];
            centroid(nodes_mm, tet_nodes, __ldg(&idx[j]) >> 2, c);
            const double wj =
                ((z0 + ((c[0] - x0[0]) * z1) / h) + ((c[1] - x0[1]) * z2) / h) + ((c[2] - x0[2]) * z3) / h;
            w[j] = static_cast<float>(wj);
        }
        return;
    }

    // Fallback: volume fractions, or equal weights when the volumes do not
    // give a positive total.
    if (n_fallback) atomicAdd(&n_fallback[0], 1);
    double V = 0.0;
    for (int j = begin; j < end; ++j) V = V + static_cast<double>(__ldg(&vols[__ldg(&idx[j]) >> 2]));
    if (V > 0.0) {
        const double r = 1.0 / V;
        for (int j = begin; j < end; ++j)
            w[j] = static_cast<float>(r * static_cast<double>(__ldg(&vols[__ldg(&idx[j]) >> 2])));
    } else {
        const float r = static_cast<float>(1.0 / static_cast<double>(m));
        for (int j = begin; j < end; ++j) w[j] = r;
    }
}
REGISTER_KERNEL(spr_weights_kernel, 256, plain);

// ---------------------------------------------------------------------------
// Harmonic patch recovery
// ---------------------------------------------------------------------------

namespace {

constexpr unsigned full_mask = 0xffffffffu;
using stimfield::recovery_kernels::kHprLanes;
using stimfield::recovery_kernels::kHprWarps;

// The per-warp working set in shared memory.
struct hpr_scratch {
    double (*q)[16];   // basis values of the current chunk of 32 patch entries
    double (*a)[16];   // normal matrix, then its Cholesky factor (lower triangle)
    double (*yz)[16];  // three solves: forward solution, overwritten by the backward one
    int* singular;
};

// Everything a lane knows about its slot.
struct hpr_slot {
    const double* nodes;
    const int* pidx;
    int start, end;
    double x0, y0, z0, h;
    int lane;
};

template <int K>
__device__ __forceinline__ void hpr_local_basis(const hpr_slot& sl, int j, double* q) {
    hpr_point_basis<K>(sl.nodes + 3 * static_cast<size_t>(__ldg(&sl.pidx[j])), sl.x0, sl.y0, sl.z0, sl.h, q);
}

// Fits the first K basis functions by least squares and writes the gradient
// weights of every patch entry. Returns whether the rung is accepted; the
// result is the same in every lane. All lanes of the warp call it together.
template <int K>
__device__ bool hpr_rung(const hpr_slot& sl, const hpr_scratch& sc, float* __restrict__ w) {
    constexpr int n_tri = K * (K + 1) / 2;
    constexpr int per_lane = (n_tri + 31) / 32;
    const int lane = sl.lane;

    // Lanes may still be reading the previous rung's flag.
    __syncwarp();
    if (lane == 0) *sc.singular = 0;

    // a. Normal matrix: lower-triangle entry e (row by row) belongs to lane
    // e mod 32; each entry sums the patch entries in CSR order.
    int er[per_lane], ec[per_lane];
    double acc[per_lane];
#pragma unroll
    for (int u = 0; u < per_lane; ++u) {
        const int e = lane + 32 * u;
        int r = 0;
        while ((r + 1) * (r + 2) / 2 <= e) ++r;
        er[u] = r < K ? r : 0;
        ec[u] = r < K ? e - r * (r + 1) / 2 : 0;
        acc[u] = 0.0;
    }
    for (int cs = sl.start; cs < sl.end; cs += 32) {
        if (cs + lane < sl.end) hpr_local_basis<K>(sl, cs + lane, sc.q[lane]);
        __syncwarp();
        const int rows = min(32, sl.end - cs);
        for (int i = 0; i < rows; ++i) {
#pragma unroll
            for (int u = 0; u < per_lane; ++u)
                if (lane + 32 * u < n_tri) acc[u] = fma(sc.q[i][er[u]], sc.q[i][ec[u]], acc[u]);
        }
        __syncwarp();
    }
#pragma unroll
    for (int u = 0; u < per_lane; ++u)
        if (lane + 32 * u < n_tri) sc.a[er[u]][ec[u]] = acc[u];
    __syncwarp();

    // b. Cholesky factorisation in place. The tolerance is A[0][0] * 1e-12;
    // A[0][0] is a sum of n ones, exactly n, taken from the count so that no
    // lane reads it while lane 0 overwrites it with L[0][0].
    const double tau = static_cast<double>(sl.end - sl.start) * 1e-12;
    for (int k = 0; k < K; ++k) {
        if (lane == k) {
            double d = sc.a[k][k];
            for (int i = 0; i < k; ++i) d = d - sc.a[k][i] * sc.a[k][i];
            if (d > tau)
                sc.a[k][k] = sqrt(d);
            else
                *sc.singular = 1;
        }
        __syncwarp();
        if (*sc.singular) return false;
        if (lane > k && lane < K) {
            double v = sc.a[lane][k];
            for (int i = 0; i < k; ++i) v = v - sc.a[lane][i] * sc.a[k][i];
            sc.a[lane][k] = v / sc.a[k][k];
        }
        __syncwarp();
    }

    // c. Lane c solves A z = e_(c+1), the selector of linear coefficient c.
    if (lane < 3) {
        double* y = sc.yz[lane];
        for (int i = 0; i < K; ++i) {
            double v = i == lane + 1 ? 1.0 : 0.0;
            for (int j = 0; j < i; ++j) v = v - sc.a[i][j] * y[j];
            y[i] = v / sc.a[i][i];
        }
        for (int i = K - 1; i >= 0; --i) {
            double v = y[i];
            for (int j = i + 1; j < K; ++j) v = v - sc.a[j][i] * y[j];
            y[i] = v / sc.a[i][i];
        }
    }
    __syncwarp();

    // d. Weights of the lane's entries and the sums of their magnitudes.
    double sum[3] = {0.0, 0.0, 0.0};
    for (int j = sl.start + lane; j < sl.end; j += 32) {
        double q[K];
        hpr_local_basis<K>(sl, j, q);
        for (int c = 0; c < 3; ++c) {
            double g = sc.yz[c][0];
#pragma unroll
            for (int i = 1; i < K; ++i) g = fma(sc.yz[c][i], q[i], g);
            w[3 * static_cast<size_t>(j) + c] = static_cast<float>(g / sl.h);
            sum[c] = sum[c] + fabs(g);
        }
    }
    for (int c = 0; c < 3; ++c)
        for (int d = 16; d >= 1; d >>= 1) sum[c] = sum[c] + __shfl_xor_sync(full_mask, sum[c], d);

    // e. Acceptance: the weights must not amplify the data too much.
    const double largest = fmax(fmax(sum[0], sum[1]), sum[2]);
    return largest <= 50.0;
}

}  // namespace

// Warp W of block B fits slot 2B + W. Rungs are tried from the widest basis
// down; a slot with no accepted rung gets status 3 and zero weights.
__global__ void __launch_bounds__(64)
hpr_weights_kernel(const double* __restrict__ nodes_mm, const int* __restrict__ pptr, const int* __restrict__ pidx,
                   const int* __restrict__ slot_node, float* __restrict__ w, int* __restrict__ status,
                   int n_slots) {
    __shared__ double warp_q[kHprWarps][kHprLanes][16];
    __shared__ double warp_a[kHprWarps][16][16];
    __shared__ double warp_yz[kHprWarps][3][16];
    __shared__ int warp_singular[kHprWarps];

    const int warp = threadIdx.x >> 5;
    const int lane = threadIdx.x & 31;
    const int s = kHprWarps * blockIdx.x + warp;
    if (s >= n_slots) return;  // the whole warp leaves together

    hpr_slot sl;
    sl.nodes = nodes_mm;
    sl.pidx = pidx;
    sl.start = __ldg(&pptr[s]);
    sl.end = __ldg(&pptr[s + 1]);
    sl.lane = lane;
    const double* x0 = nodes_mm + 3 * static_cast<size_t>(__ldg(&slot_node[s]));
    sl.x0 = __ldg(&x0[0]);
    sl.y0 = __ldg(&x0[1]);
    sl.z0 = __ldg(&x0[2]);

    // Patch scale: the largest coordinate offset from the slot's node.
    double h = 0.0;
    for (int j = sl.start + lane; j < sl.end; j += 32) {
        const double* p = nodes_mm + 3 * static_cast<size_t>(__ldg(&pidx[j]));
        h = fmax(h, fabs(__ldg(&p[0]) - sl.x0));
        h = fmax(h, fabs(__ldg(&p[1]) - sl.y0));
        h = fmax(h, fabs(__ldg(&p[2]) - sl.z0));
    }
    for (int d = 16; d >= 1; d >>= 1) h = fmax(h, __shfl_xor_sync(full_mask, h, d));
    sl.h = h;

    const hpr_scratch sc{warp_q[warp], warp_a[warp], warp_yz[warp], &warp_singular[warp]};
    const int n = sl.end - sl.start;
    int rung = 3;
    if (h > 0.0) {
        if (n >= 20 && hpr_rung<16>(sl, sc, w))
            rung = 0;
        else if (n >= 9 && hpr_rung<9>(sl, sc, w))
            rung = 1;
        else if (n >= 4 && hpr_rung<4>(sl, sc, w))
            rung = 2;
    }
    if (rung == 3)
        for (int j = sl.start + lane; j < sl.end; j += 32)
            for (int c = 0; c < 3; ++c) w[3 * static_cast<size_t>(j) + c] = 0.0f;
    if (lane == 0) status[s] = rung;
}
REGISTER_KERNEL(hpr_weights_kernel, 64, cooperative,
                (kHprWarps * kHprLanes * 16 + kHprWarps * 16 * 16 + kHprWarps * 3 * 16) * sizeof(double) +
                    kHprWarps * sizeof(int));

// Thread s applies its slot's weights to K potentials: E = -grad_v - dA/dt.
template <int K>
__global__ void __launch_bounds__(256)
hpr_grad_kernel(const double* __restrict__ v_block, const float* __restrict__ w, const int* __restrict__ pptr,
                const int* __restrict__ pidx, const int* __restrict__ slot_node,
                stimfield::ptr8<const float> dadt_nodes, stimfield::ptr8<float> e_slots, int n_slots, int ldv) {
    const int s = blockIdx.x * blockDim.x + threadIdx.x;
    if (s >= n_slots) return;
    double G[K][3];
    for (int b = 0; b < K; ++b) G[b][0] = G[b][1] = G[b][2] = 0.0;
    const int end = __ldg(&pptr[s + 1]);
    for (int j = __ldg(&pptr[s]); j < end; ++j) {
        const double* vm = v_block + static_cast<size_t>(__ldg(&pidx[j])) * ldv;
        const double wx = __ldg(&w[3 * static_cast<size_t>(j)]);
        const double wy = __ldg(&w[3 * static_cast<size_t>(j) + 1]);
        const double wz = __ldg(&w[3 * static_cast<size_t>(j) + 2]);
#pragma unroll
        for (int b = 0; b < K; ++b) {
            const double v = __ldg(&vm[b]);
            G[b][0] = fma(v, wx, G[b][0]);
            G[b][1] = fma(v, wy, G[b][1]);
            G[b][2] = fma(v, wz, G[b][2]);
        }
    }
    const size_t nd = 3 * static_cast<size_t>(__ldg(&slot_node[s]));
    const size_t row = 3 * static_cast<size_t>(s);
#pragma unroll
    for (int b = 0; b < K; ++b)
        for (int c = 0; c < 3; ++c)
            e_slots.p[b][row + c] =
                static_cast<float>((-G[b][c]) - static_cast<double>(__ldg(&dadt_nodes.p[b][nd + c])));
}

// ---------------------------------------------------------------------------
// SPR gathers
// ---------------------------------------------------------------------------

// Thread s: E*[s] = sum of w[j] E[idx[j] >> 2] in CSR order, one float32 fma
// per entry and component, independently per column.
template <int K>
__global__ void __launch_bounds__(256)
recover_nodes_kernel(stimfield::ptr8<const float> e_in, const float* __restrict__ w, const int* __restrict__ ptr,
                     const int* __restrict__ idx, stimfield::ptr8<float> e_slots, int n_slots) {
    const int s = blockIdx.x * blockDim.x + threadIdx.x;
    if (s >= n_slots) return;
    float acc[K][3];
    for (int b = 0; b < K; ++b) acc[b][0] = acc[b][1] = acc[b][2] = 0.0f;
    const int end = __ldg(&ptr[s + 1]);
    for (int j = __ldg(&ptr[s]); j < end; ++j) {
        const size_t t = static_cast<size_t>(__ldg(&idx[j]) >> 2);
        const float wj = __ldg(&w[j]);
#pragma unroll
        for (int b = 0; b < K; ++b) {
            const float* e = e_in.p[b] + 3 * t;
            acc[b][0] = fmaf(wj, e[0], acc[b][0]);
            acc[b][1] = fmaf(wj, e[1], acc[b][1]);
            acc[b][2] = fmaf(wj, e[2], acc[b][2]);
        }
    }
#pragma unroll
    for (int b = 0; b < K; ++b) {
        float* out = e_slots.p[b] + 3 * static_cast<size_t>(s);
        out[0] = acc[b][0];
        out[1] = acc[b][1];
        out[2] = acc[b][2];
    }
}

// Thread t: mean of the slot fields at its four corners, and its magnitude
// with the operation order of the E reconstruction.
template <int K>
__global__ void __launch_bounds__(256)
recover_elements_kernel(stimfield::ptr8<const float> e_slots, const int* __restrict__ slot_of_corner,
                        stimfield::ptr8<float> e_out, stimfield::ptr8<float> magn_out, int n_tet) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= n_tet) return;
    size_t s[4];
    for (int i = 0; i < 4; ++i) s[i] = 3 * static_cast<size_t>(__ldg(&slot_of_corner[4 * static_cast<size_t>(t) + i]));
    const size_t row = 3 * static_cast<size_t>(t);
#pragma unroll
    for (int b = 0; b < K; ++b) {
        const float* e = e_slots.p[b];
        double mean[3];
        for (int c = 0; c < 3; ++c) {
            double sum = 0.0;
            for (int i = 0; i < 4; ++i) sum = sum + static_cast<double>(e[s[i] + c]);
            mean[c] = sum * 0.25;
            e_out.p[b][row + c] = static_cast<float>(mean[c]);
        }
        double q = mean[1] * mean[1];
        q = fma(mean[0], mean[0], q);
        q = fma(mean[2], mean[2], q);
        magn_out.p[b][t] = static_cast<float>(sqrt(q));
    }
}

#define REGISTER_EACH_WIDTH(kernel)            \
    REGISTER_KERNEL(kernel<1>, 256, plain);    \
    REGISTER_KERNEL(kernel<2>, 256, plain);    \
    REGISTER_KERNEL(kernel<3>, 256, plain);    \
    REGISTER_KERNEL(kernel<4>, 256, plain);    \
    REGISTER_KERNEL(kernel<5>, 256, plain);    \
    REGISTER_KERNEL(kernel<6>, 256, plain);    \
    REGISTER_KERNEL(kernel<7>, 256, plain);    \
    REGISTER_KERNEL(kernel<8>, 256, plain)

REGISTER_EACH_WIDTH(hpr_grad_kernel);
REGISTER_EACH_WIDTH(recover_nodes_kernel);
REGISTER_EACH_WIDTH(recover_elements_kernel);

// ---------------------------------------------------------------------------
// Host launchers
// ---------------------------------------------------------------------------

namespace stimfield {

void mark_outer_boundary(array_ref<const int, 2> tet_nodes, array_ref<const int, 1> ptr,
                         array_ref<const int, 1> idx, array_ref<int, 1> is_boundary, cudaStream_t stream) {
    const int n_tet = static_cast<int>(tet_nodes.shape[0]);
    if (idx.shape[0] != 4 * static_cast<int64_t>(n_tet))
        throw std::invalid_argument("mark_outer_boundary: idx must hold one entry per tet corner");
    if (ptr.shape[0] != is_boundary.shape[0] + 1)
        throw std::invalid_argument("mark_outer_boundary: ptr must hold n_nodes + 1 entries");
    require(tet_nodes.shape[1] == 4, "mark_outer_boundary: tet_nodes must be (n_tet, 4)");
    if (n_tet <= 0) return;
    const int64_t n_faces = 4 * static_cast<int64_t>(n_tet);
    launch_default(mark_outer_boundary_kernel, n_faces, stream, tet_nodes.data, ptr.data, idx.data,
                   is_boundary.data, static_cast<int>(n_faces));
}

void spr_weights(array_ref<const double, 2> nodes_mm, array_ref<const int, 2> tet_nodes,
                 array_ref<const float, 1> vols, array_ref<const int, 1> ptr, array_ref<const int, 1> idx,
                 std::optional<array_ref<const int, 1>> slot_node, std::optional<array_ref<const int, 1>> is_boundary,
                 array_ref<float, 1> w, std::optional<array_ref<int, 1>> n_fallback, cudaStream_t stream) {
    if (w.shape[0] != idx.shape[0]) throw std::invalid_argument("spr_weights: w must have one entry per corner");
    const int64_t n_slots = ptr.shape[0] - 1;
    if (slot_node && slot_node->shape[0] != n_slots)
        throw std::invalid_argument("spr_weights: slot_node must have one entry per slot");
    require(tet_nodes.shape[1] == 4, "spr_weights: tet_nodes must be (n_tet, 4)");
    require(!is_boundary || is_boundary->shape[0] >= nodes_mm.shape[0],
            "spr_weights: is_boundary must hold at least one entry per node");
    require(!n_fallback || n_fallback->shape[0] >= 1, "spr_weights: n_fallback must have at least one entry");
    launch_default(spr_weights_kernel, n_slots, stream, nodes_mm.data, tet_nodes.data, vols.data, ptr.data, idx.data,
                   slot_node ? slot_node->data : nullptr, is_boundary ? is_boundary->data : nullptr, w.data,
                   n_fallback ? n_fallback->data : nullptr, static_cast<int>(n_slots));
}

void hpr_weights(array_ref<const double, 2> nodes_mm, array_ref<const int, 1> pptr, array_ref<const int, 1> pidx,
                 array_ref<const int, 1> slot_node, array_ref<float, 2> w, array_ref<int, 1> status,
                 cudaStream_t stream) {
    if (w.shape[0] != pidx.shape[0] || w.shape[1] != 3)
        throw std::invalid_argument("hpr_weights: w must be (nnz, 3)");
    const int64_t n_slots = pptr.shape[0] - 1;
    if (slot_node.shape[0] != n_slots || status.shape[0] != n_slots)
        throw std::invalid_argument("hpr_weights: slot_node/status must be per slot");
    if (n_slots <= 0) return;
    // One warp per slot, two warps per block, static shared memory only.
    launch(hpr_weights_kernel, dim3(static_cast<unsigned>((n_slots + kHprWarps - 1) / kHprWarps)),
           dim3(kHprWarps * kHprLanes), 0, stream, nodes_mm.data, pptr.data, pidx.data, slot_node.data, w.data,
           status.data, static_cast<int>(n_slots));
}

void hpr_grad(array_ref<const double, 2> v_block, array_ref<const float, 2> w, array_ref<const int, 1> pptr,
              array_ref<const int, 1> pidx, array_ref<const int, 1> slot_node,
              const std::vector<array_ref<const float, 2>>& dadt_nodes,
              const std::vector<array_ref<float, 2>>& e_slots, cudaStream_t stream) {
    const size_t k = dadt_nodes.size();
    if (k < 1 || k > 8 || e_slots.size() != k) throw std::invalid_argument("hpr_grad: bad list sizes");
    if (v_block.shape[1] < static_cast<int64_t>(k))
        throw std::invalid_argument("hpr_grad: v_block has fewer columns than placements");
    const int64_t n_slots = pptr.shape[0] - 1;
    require(holds_rows(e_slots, n_slots, 3), "hpr_grad: every e_slots must have 3 columns and at least n_slots rows");
    const auto dadt = make_ptr8(dadt_nodes);
    const auto e = make_ptr8(e_slots);
    const int ldv = static_cast<int>(v_block.shape[1]);
    with_width(k, "hpr_grad: unsupported block width", [&](auto width) {
        launch_default(hpr_grad_kernel<decltype(width)::value>, n_slots, stream, v_block.data, w.data, pptr.data,
                       pidx.data, slot_node.data, dadt, e, static_cast<int>(n_slots), ldv);
    });
}

void recover_nodes(const std::vector<array_ref<const float, 2>>& e_in, array_ref<const float, 1> w,
                   array_ref<const int, 1> ptr, array_ref<const int, 1> idx,
                   const std::vector<array_ref<float, 2>>& e_slots, cudaStream_t stream) {
    const size_t k = e_in.size();
    if (k < 1 || k > 8 || e_slots.size() != k) throw std::invalid_argument("recover_nodes: bad list sizes");
    const int64_t n_slots = ptr.shape[0] - 1;
    require(holds_rows(e_slots, n_slots, 3),
            "recover_nodes: every e_slots must have 3 columns and at least n_slots rows");
    const auto ein = make_ptr8(e_in);
    const auto es = make_ptr8(e_slots);
    with_width(k, "recover_nodes: unsupported block width", [&](auto width) {
        launch_default(recover_nodes_kernel<decltype(width)::value>, n_slots, stream, ein, w.data, ptr.data,
                       idx.data, es, static_cast<int>(n_slots));
    });
}

void recover_elements(const std::vector<array_ref<const float, 2>>& e_slots,
                      array_ref<const int, 1> slot_of_corner, const std::vector<array_ref<float, 2>>& e_out,
                      const std::vector<array_ref<float, 1>>& magn_out, cudaStream_t stream) {
    const size_t k = e_slots.size();
    if (k < 1 || k > 8 || e_out.size() != k || magn_out.size() != k)
        throw std::invalid_argument("recover_elements: bad list sizes");
    const int64_t n_tet = slot_of_corner.shape[0] / 4;
    require(holds_rows(e_out, n_tet, 3), "recover_elements: every e_out must have 3 columns and at least n_tet rows");
    require(holds_rows(magn_out, n_tet), "recover_elements: every magn_out must hold at least one entry per tet");
    const auto es = make_ptr8(e_slots);
    const auto eo = make_ptr8(e_out);
    const auto mo = make_ptr8(magn_out);
    with_width(k, "recover_elements: unsupported block width", [&](auto width) {
        launch_default(recover_elements_kernel<decltype(width)::value>, n_tet, stream, es, slot_of_corner.data, eo,
                       mo, static_cast<int>(n_tet));
    });
}

}  // namespace stimfield
