// dA/dt at nodes as a direct sum over dipoles, float32 with flush to zero.
//
// The vector potential of a dipole m at s is mu0/4pi * m x (r - s) / |r - s|^3.
// With a = m and b = m x s, the sum over dipoles factors into
//   (sum_d a_d / |r - s_d|^3) x r - sum_d b_d / |r - s_d|^3,
// so a node keeps six running sums and takes one cross product at the end.
// Dipoles are staged through shared memory in tiles of one block's width;
// each thread holds its nodes in registers and uses every staged dipole for
// all of them.
#include <stdexcept>

#include "coil/dadt.h"
#include "coil/dadt_kernels.h"
#include "device/device.h"
#include "device/launch.h"

namespace {

using stimfield::dadt_kernels::kNodesPerThread;
using stimfield::dadt_kernels::kThreads;

}  // namespace

template <int NPT>
__global__ void __launch_bounds__(128)
dadt_kernel(const float* __restrict__ s, const float* __restrict__ mp, const float* __restrict__ sn,
            const float* __restrict__ r, float* __restrict__ out, int n_dip, int n_nodes, float didt,
            float mu0_4pi) {
    __shared__ float tile_s[3 * kThreads];
    __shared__ float tile_mp[6 * kThreads];
    __shared__ float tile_sn[kThreads];

    const int tid = threadIdx.x;
    const long long stride = static_cast<long long>(gridDim.x) * kThreads;
    const long long first = static_cast<long long>(blockIdx.x) * kThreads + tid;

    // Owned nodes first + m * stride; those past the end sit at the origin
    // and are never stored.
    float x[NPT], y[NPT], z[NPT], rr[NPT];
    float ax[NPT], ay[NPT], az[NPT], bx[NPT], by[NPT], bz[NPT];
#pragma unroll
    for (int m = 0; m < NPT; ++m) {
        const long long i = first + m * stride;
        x[m] = y[m] = z[m] = rr[m] = 0.0f;
        if (i < n_nodes) {
            x[m] = __ldg(&r[3 * i + 0]);
            y[m] = __ldg(&r[3 * i + 1]);
            z[m] = __ldg(&r[3 * i + 2]);
            rr[m] = fmaf(z[m], z[m], fmaf(x[m], x[m], y[m] * y[m]));
        }
        ax[m] = ay[m] = az[m] = bx[m] = by[m] = bz[m] = 0.0f;
    }

    for (int t0 = 0; t0 < n_dip; t0 += kThreads) {
        const int c = min(n_dip - t0, kThreads);
        // Every thread takes part in the load and both barriers, whether or
        // not it owns a node in range.
        for (int j = tid; j < 3 * c; j += kThreads) tile_s[j] = __ldg(&s[3 * static_cast<size_t>(t0) + j]);
        for (int j = tid; j < 6 * c; j += kThreads) tile_mp[j] = __ldg(&mp[6 * static_cast<size_t>(t0) + j]);
        if (tid < c) tile_sn[tid] = __ldg(&sn[t0 + tid]);
        __syncthreads();

        for (int d = 0; d < c; ++d) {
            const float sx = tile_s[3 * d + 0], sy = tile_s[3 * d + 1], sz = tile_s[3 * d + 2];
            const float snd = tile_sn[d];
            const float* a = &tile_mp[6 * d];
#pragma unroll
            for (int m = 0; m < NPT; ++m) {
                const float dot = fmaf(sz, z[m], fmaf(sx, x[m], sy * y[m]));
                const float q = (snd + rr[m]) - (dot + dot);  // |r - s_d|^2
                const float w = rsqrtf(q);
                const float w3 = w * (w * w);
                ax[m] = fmaf(a[0], w3, ax[m]);
                ay[m] = fmaf(a[1], w3, ay[m]);
                az[m] = fmaf(a[2], w3, az[m]);
                bx[m] = fmaf(a[3], w3, bx[m]);
                by[m] = fmaf(a[4], w3, by[m]);
                bz[m] = fmaf(a[5], w3, bz[m]);
            }
        }
        __syncthreads();
    }

    const float scale = didt * mu0_4pi;
#pragma unroll
    for (int m = 0; m < NPT; ++m) {
        const long long i = first + m * stride;
        if (i < n_nodes) {
            out[3 * i + 0] = scale * ((ay[m] * z[m] - az[m] * y[m]) - bx[m]);
            out[3 * i + 1] = scale * ((az[m] * x[m] - ax[m] * z[m]) - by[m]);
            out[3 * i + 2] = scale * ((ax[m] * y[m] - ay[m] * x[m]) - bz[m]);
        }
    }
}
// The device build compiles this file with flush-to-zero; so runs the host build.
REGISTER_KERNEL(dadt_kernel<4>, 128, cooperative, 10 * 128 * sizeof(float), simt::fp_mode::flush_to_zero);

namespace stimfield {

void dadt_nbody(array_ref<const float, 2> s, array_ref<const float, 2> mp, array_ref<const float, 1> sn,
                array_ref<const float, 2> r, array_ref<float, 2> out, float didt, float mu0_4pi,
                cudaStream_t stream) {
    const int64_t n_dip = s.shape[0];
    const int64_t n_nodes = r.shape[0];
    if (s.shape[1] != 3) throw std::invalid_argument("dadt_nbody: s must be (n_dip, 3)");
    if (mp.shape[0] != n_dip || mp.shape[1] != 6) throw std::invalid_argument("dadt_nbody: mp must be (n_dip, 6)");
    if (sn.shape[0] != n_dip) throw std::invalid_argument("dadt_nbody: sn must have one entry per dipole");
    if (r.shape[1] != 3) throw std::invalid_argument("dadt_nbody: r must be (n_nodes, 3)");
    if (out.shape[0] != n_nodes || out.shape[1] != 3)
        throw std::invalid_argument("dadt_nbody: out must be (n_nodes, 3)");
    if (n_nodes <= 0) return;

    const int64_t groups = (n_nodes + kNodesPerThread - 1) / kNodesPerThread;
    const unsigned grid = static_cast<unsigned>((groups + kThreads - 1) / kThreads);
    launch(dadt_kernel<kNodesPerThread>, dim3(grid), dim3(kThreads), 0, stream, s.data, mp.data, sn.data,
           r.data, out.data, static_cast<int>(n_dip), static_cast<int>(n_nodes), didt, mu0_4pi);
}

}  // namespace stimfield
