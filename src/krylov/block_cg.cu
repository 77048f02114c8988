// Block-CG kernels: sparse products, partial and final reductions, the fused
// x/r update, scalar recurrences and conversions, each for widths 1, 2, 4, 8.
//
// The reduction geometry is fixed: 256-thread blocks, each thread covering up
// to 8 rows strided by the grid's thread count, a full-warp shuffle tree, then
// the 8 warp values summed in warp order. The final reduction sums the
// partials of one column in one block with a fixed shared-memory tree.
#include <math.h>

#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "device/device.h"
#include "device/launch.h"
#include "krylov/block_cg.h"
#include "krylov/block_cg_kernels.h"
#include "module/launch_default.h"

namespace {

constexpr unsigned kFullMask = 0xffffffffu;
using stimfield::block_cg_kernels::kRowsPerThread;
using stimfield::block_cg_kernels::kThreads;
using stimfield::block_cg_kernels::kWarps;

// Sums a thread's K values over the warp (shuffle-down 16, 8, 4, 2, 1), stores
// the warp totals in shared memory and has thread c sum the 8 warp values of
// column c in warp order into partials[c * n_partials + block].
template <int K>
__device__ __forceinline__ void block_partials(double (&t)[K], double* __restrict__ partials, int n_partials) {
    __shared__ double warp_sums[kWarps * K];
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1)
#pragma unroll
        for (int c = 0; c < K; ++c) t[c] = t[c] + __shfl_down_sync(kFullMask, t[c], offset);
    const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
    if (lane == 0)
#pragma unroll
        for (int c = 0; c < K; ++c) warp_sums[warp * K + c] = t[c];
    __syncthreads();
    if (threadIdx.x < K) {
        const int c = threadIdx.x;
        double u = 0.0;
#pragma unroll
        for (int w = 0; w < kWarps; ++w) u = u + warp_sums[w * K + c];
        partials[static_cast<int64_t>(c) * n_partials + blockIdx.x] = u;
    }
}

// Calls f(i, m) for the rows i = i0 + m * S (m = 0..7, while i < n) that this
// thread covers, S being the grid's thread count: the row-to-thread
// assignment of every partial-sum kernel, a function of n alone.
template <class F>
__device__ __forceinline__ void for_thread_rows(int n, F&& f) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * kThreads;
    const int64_t i0 = static_cast<int64_t>(blockIdx.x) * kThreads + threadIdx.x;
    for (int m = 0; m < kRowsPerThread; ++m) {
        const int64_t i = i0 + m * stride;
        if (i >= n) return;
        f(i, m);
    }
}

// Sum of column c = blockIdx.x of the partials, by a fixed tree over 256 threads.
__device__ __forceinline__ double reduce_column(const double* __restrict__ partials, int n_partials) {
    __shared__ double s[kThreads];
    const int t = threadIdx.x;
    const double* col = partials + static_cast<int64_t>(blockIdx.x) * n_partials;
    double v = 0.0;
    for (int i = t; i < n_partials; i += kThreads) v = v + __ldg(&col[i]);
    s[t] = v;
    for (int d = kThreads / 2; d > 0; d >>= 1) {
        __syncthreads();
        if (t < d) s[t] = s[t + d] + s[t];
    }
    return s[0];  // meaningful in thread 0, which wrote it last
}

}  // namespace

// ---------------------------------------------------------------------------
// Sparse matrix times block
// ---------------------------------------------------------------------------

// K = 1, 2: a group of 8 lanes per row, lane l chaining the row's entries
// l, l + 8, ...; the group folds its sums by shuffle-down 4, 2, 1.
template <int K>
__global__ void __launch_bounds__(256, 6)
bcsrmv_f64_kernel(int n, const int* __restrict__ row_ptr, const int* __restrict__ col_idx,
                  const double* __restrict__ values, const double* __restrict__ X, double* __restrict__ Y) {
    const int t = blockIdx.x * kThreads + threadIdx.x;
    const int row = t >> 3;
    const int lane = threadIdx.x & 7;
    double s[K];
#pragma unroll
    for (int c = 0; c < K; ++c) s[c] = 0.0;
    if (row < n) {
        const int end = __ldg(&row_ptr[row + 1]);
        for (int j = __ldg(&row_ptr[row]) + lane; j < end; j += 8) {
            const double a = __ldg(&values[j]);
            const int64_t col = static_cast<int64_t>(__ldg(&col_idx[j])) * K;
#pragma unroll
            for (int c = 0; c < K; ++c) s[c] = fma(a, __ldg(&X[col + c]), s[c]);
        }
    }
#pragma unroll
    for (int offset = 4; offset > 0; offset >>= 1)
#pragma unroll
        for (int c = 0; c < K; ++c) s[c] = s[c] + __shfl_down_sync(kFullMask, s[c], offset, 8);
    if (row < n && lane == 0)
#pragma unroll
        for (int c = 0; c < K; ++c) Y[static_cast<int64_t>(row) * K + c] = s[c];
}
REGISTER_KERNEL(bcsrmv_f64_kernel<1>, 256, cooperative);
REGISTER_KERNEL(bcsrmv_f64_kernel<2>, 256, cooperative);

// K = 4, 8: one thread per (row, column) with 8 accumulators that are exactly
// the lane chains of the row-group kernel, folded by the same tree.
template <int K>
__global__ void __launch_bounds__(256, 6)
bcsrmv_f64_collane_kernel(int n, const int* __restrict__ row_ptr, const int* __restrict__ col_idx,
                          const double* __restrict__ values, const double* __restrict__ X, double* __restrict__ Y) {
    const int64_t t = static_cast<int64_t>(blockIdx.x) * kThreads + threadIdx.x;
    const int64_t row = t / K;
    const int c = static_cast<int>(t % K);
    if (row >= n) return;
    double a[8];
#pragma unroll
    for (int u = 0; u < 8; ++u) a[u] = 0.0;
    const int end = __ldg(&row_ptr[row + 1]);
    int j = __ldg(&row_ptr[row]);
    for (; j + 8 <= end; j += 8)
#pragma unroll
        for (int u = 0; u < 8; ++u)
            a[u] = fma(__ldg(&values[j + u]), __ldg(&X[static_cast<int64_t>(__ldg(&col_idx[j + u])) * K + c]), a[u]);
#pragma unroll
    for (int u = 0; u < 8; ++u)
        if (j + u < end)
            a[u] = fma(__ldg(&values[j + u]), __ldg(&X[static_cast<int64_t>(__ldg(&col_idx[j + u])) * K + c]), a[u]);
    Y[row * K + c] = ((a[0] + a[4]) + (a[2] + a[6])) + ((a[1] + a[5]) + (a[3] + a[7]));
}
REGISTER_KERNEL(bcsrmv_f64_collane_kernel<4>, 256, plain);
REGISTER_KERNEL(bcsrmv_f64_collane_kernel<8>, 256, plain);

// ---------------------------------------------------------------------------
// Partial sums: one block per 2048 rows
// ---------------------------------------------------------------------------

// Dot = true: column dot products A . B. Dot = false: squared column norms
// A . A, B unread.
template <int K, bool Dot>
__global__ void __launch_bounds__(256)
bcg_partials_kernel(int n, const double* __restrict__ A, const double* __restrict__ B, double* __restrict__ partials,
                    int n_partials) {
    double t[K];
#pragma unroll
    for (int c = 0; c < K; ++c) t[c] = 0.0;
    for_thread_rows(n, [&](int64_t i, int m) {
#pragma unroll
        for (int c = 0; c < K; ++c) {
            const double a = __ldg(&A[i * K + c]);
            if (Dot)
                t[c] = fma(a, __ldg(&B[i * K + c]), t[c]);
            else
                t[c] = m == 0 ? a * a : fma(a, a, t[c]);
        }
    });
    block_partials<K>(t, partials, n_partials);
}
REGISTER_KERNEL((bcg_partials_kernel<1, true>), 256, cooperative, 8 * 1 * sizeof(double));
REGISTER_KERNEL((bcg_partials_kernel<2, true>), 256, cooperative, 8 * 2 * sizeof(double));
REGISTER_KERNEL((bcg_partials_kernel<4, true>), 256, cooperative, 8 * 4 * sizeof(double));
REGISTER_KERNEL((bcg_partials_kernel<8, true>), 256, cooperative, 8 * 8 * sizeof(double));
REGISTER_KERNEL((bcg_partials_kernel<1, false>), 256, cooperative, 8 * 1 * sizeof(double));
REGISTER_KERNEL((bcg_partials_kernel<2, false>), 256, cooperative, 8 * 2 * sizeof(double));
REGISTER_KERNEL((bcg_partials_kernel<4, false>), 256, cooperative, 8 * 4 * sizeof(double));
REGISTER_KERNEL((bcg_partials_kernel<8, false>), 256, cooperative, 8 * 8 * sizeof(double));

// R . double(ZF) per column; the float32 value is widened exactly.
template <int K>
__global__ void __launch_bounds__(256)
bcg_cast_dot_kernel(int n, const float* __restrict__ ZF, const double* __restrict__ R, double* __restrict__ partials,
                    int n_partials) {
    double t[K];
#pragma unroll
    for (int c = 0; c < K; ++c) t[c] = 0.0;
    for_thread_rows(n, [&](int64_t i, int) {
#pragma unroll
        for (int c = 0; c < K; ++c)
            t[c] = fma(__ldg(&R[i * K + c]), static_cast<double>(__ldg(&ZF[i * K + c])), t[c]);
    });
    block_partials<K>(t, partials, n_partials);
}
REGISTER_KERNEL(bcg_cast_dot_kernel<1>, 256, cooperative, 8 * 1 * sizeof(double));
REGISTER_KERNEL(bcg_cast_dot_kernel<2>, 256, cooperative, 8 * 2 * sizeof(double));
REGISTER_KERNEL(bcg_cast_dot_kernel<4>, 256, cooperative, 8 * 4 * sizeof(double));
REGISTER_KERNEL(bcg_cast_dot_kernel<8>, 256, cooperative, 8 * 8 * sizeof(double));

// X += alpha P and R -= alpha AP (one fma each), RF = float(R), and the
// partials of the new R . R.
template <int K>
__global__ void __launch_bounds__(256)
bcg_update_xr_kernel(int n, const double* alpha, const double* neg_alpha, const double* __restrict__ P,
                     const double* __restrict__ AP, double* __restrict__ X, double* __restrict__ R,
                     float* __restrict__ RF, double* __restrict__ partials, int n_partials) {
    double a[K], na[K], t[K];
#pragma unroll
    for (int c = 0; c < K; ++c) {
        a[c] = alpha[c];
        na[c] = neg_alpha[c];
        t[c] = 0.0;
    }
    for_thread_rows(n, [&](int64_t i, int m) {
#pragma unroll
        for (int c = 0; c < K; ++c) {
            const int64_t e = i * K + c;
            const double x = fma(a[c], __ldg(&P[e]), X[e]);
            const double r = fma(na[c], __ldg(&AP[e]), R[e]);
            X[e] = x;
            R[e] = r;
            RF[e] = static_cast<float>(r);
            t[c] = m == 0 ? r * r : fma(r, r, t[c]);
        }
    });
    block_partials<K>(t, partials, n_partials);
}
REGISTER_KERNEL(bcg_update_xr_kernel<1>, 256, cooperative, 8 * 1 * sizeof(double));
REGISTER_KERNEL(bcg_update_xr_kernel<2>, 256, cooperative, 8 * 2 * sizeof(double));
REGISTER_KERNEL(bcg_update_xr_kernel<4>, 256, cooperative, 8 * 4 * sizeof(double));
REGISTER_KERNEL(bcg_update_xr_kernel<8>, 256, cooperative, 8 * 8 * sizeof(double));

// P = fma(beta, P, double(ZF)), one thread per row.
template <int K>
__global__ void __launch_bounds__(256)
bcg_update_p_kernel(int n, const double* beta, const float* __restrict__ ZF, double* __restrict__ P) {
    const int i = blockIdx.x * kThreads + threadIdx.x;
    if (i >= n) return;
#pragma unroll
    for (int c = 0; c < K; ++c) {
        const int64_t e = static_cast<int64_t>(i) * K + c;
        P[e] = fma(beta[c], P[e], static_cast<double>(__ldg(&ZF[e])));
    }
}
REGISTER_KERNEL(bcg_update_p_kernel<1>, 256, plain);
REGISTER_KERNEL(bcg_update_p_kernel<2>, 256, plain);
REGISTER_KERNEL(bcg_update_p_kernel<4>, 256, plain);
REGISTER_KERNEL(bcg_update_p_kernel<8>, 256, plain);

// ---------------------------------------------------------------------------
// Final reductions and scalar recurrences
// ---------------------------------------------------------------------------

// out[c] = sum of column c's partials; one block per column.
__global__ void __launch_bounds__(256) bcg_reduce_kernel(const double* __restrict__ partials, int n_partials,
                                                         double* __restrict__ out) {
    const double q = reduce_column(partials, n_partials);
    if (threadIdx.x == 0) out[blockIdx.x] = q;
}
REGISTER_KERNEL(bcg_reduce_kernel, 256, cooperative, 256 * sizeof(double));

// q = column sum; beta = q / old rho (0 when frozen, a NaN flag included); rho = q.
__global__ void __launch_bounds__(256)
bcg_reduce_beta_kernel(const double* __restrict__ partials, int n_partials, const double* frozen, double* rho,
                       double* beta) {
    const double q = reduce_column(partials, n_partials);
    if (threadIdx.x != 0) return;
    const int c = blockIdx.x;
    const double b = (frozen == nullptr || frozen[c] == 0.0) ? q / rho[c] : 0.0;
    beta[c] = b;
    rho[c] = q;
}
REGISTER_KERNEL(bcg_reduce_beta_kernel, 256, cooperative, 256 * sizeof(double));

__global__ void __launch_bounds__(256)
bcg_alpha_kernel(int k, const double* rho, const double* pap, const double* frozen, double* alpha,
                 double* neg_alpha) {
    const int c = threadIdx.x;
    if (c >= k) return;
    const double a = (frozen != nullptr && !(frozen[c] == 0.0)) ? 0.0 : rho[c] / pap[c];
    alpha[c] = a;
    neg_alpha[c] = -a;
}
REGISTER_KERNEL(bcg_alpha_kernel, 256, plain);

// Not sticky: a frozen column keeps its flag because its residual stays put.
__global__ void __launch_bounds__(256)
bcg_mark_converged_kernel(int k, const double* rr, const double* ref, double tolerance, double* converged) {
    const int c = threadIdx.x;
    if (c >= k) return;
    converged[c] = sqrt(rr[c]) / sqrt(ref[c]) <= tolerance ? 1.0 : 0.0;
}
REGISTER_KERNEL(bcg_mark_converged_kernel, 256, plain);

// ---------------------------------------------------------------------------
// Elementwise
// ---------------------------------------------------------------------------

__global__ void __launch_bounds__(256) bcg_f2d_kernel(int64_t count, const float* __restrict__ src,
                                                      double* __restrict__ dst) {
    const int64_t e = static_cast<int64_t>(blockIdx.x) * kThreads + threadIdx.x;
    if (e < count) dst[e] = static_cast<double>(__ldg(&src[e]));
}
REGISTER_KERNEL(bcg_f2d_kernel, 256, plain);

__global__ void __launch_bounds__(256) bcg_d2f_kernel(int64_t count, const double* __restrict__ src,
                                                      float* __restrict__ dst) {
    const int64_t e = static_cast<int64_t>(blockIdx.x) * kThreads + threadIdx.x;
    if (e < count) dst[e] = static_cast<float>(__ldg(&src[e]));
}
REGISTER_KERNEL(bcg_d2f_kernel, 256, plain);

__global__ void __launch_bounds__(256) bcg_residual_kernel(int64_t count, const double* __restrict__ B,
                                                           const double* __restrict__ AX, double* __restrict__ R) {
    const int64_t e = static_cast<int64_t>(blockIdx.x) * kThreads + threadIdx.x;
    if (e < count) R[e] = __ldg(&B[e]) - __ldg(&AX[e]);
}
REGISTER_KERNEL(bcg_residual_kernel, 256, plain);

// ---------------------------------------------------------------------------
// Launchers
// ---------------------------------------------------------------------------

namespace stimfield {

namespace {

constexpr const char* kWidths = "block CG supports k in {1, 2, 4, 8}";

// A negative k wraps to a huge size_t and is rejected like any other width.
template <class F>
void with_k(int k, F&& f) {
    with_block_width(static_cast<size_t>(k), kWidths, std::forward<F>(f));
}

unsigned blocks_of(int64_t threads) { return static_cast<unsigned>((threads + kThreads - 1) / kThreads); }

void launch_reduce(int k, const double* partials, int n_partials, double* out, cudaStream_t stream) {
    launch(bcg_reduce_kernel, dim3(k), dim3(kThreads), 0, stream, partials, n_partials, out);
}

// One partial kernel over n rows (nothing when n < 1), then the final sums.
template <class Kernel, class... Args>
void reduce_rows(Kernel kernel, int n, int k, double* partials, double* out, cudaStream_t stream, Args... args) {
    const int np = bcg_partials_count(n);
    if (np > 0) launch(kernel, dim3(np), dim3(kThreads), 0, stream, n, args..., partials, np);
    launch_reduce(k, partials, np, out, stream);
}

}  // namespace

void bcg_check_width(int k) {
    with_k(k, [](auto) {});
}

void bcg_spmv(int n, int k, const int* row_ptr, const int* col_idx, const double* values, const double* X,
              double* Y, cudaStream_t stream) {
    with_k(k, [&](auto kc) {
        constexpr int K = decltype(kc)::value;
        if (n < 1) return;
        if constexpr (K <= 2) {
            launch(bcsrmv_f64_kernel<K>, dim3(blocks_of(8 * static_cast<int64_t>(n))), dim3(kThreads), 0, stream, n,
                   row_ptr, col_idx, values, X, Y);
        } else {
            launch(bcsrmv_f64_collane_kernel<K>, dim3(blocks_of(static_cast<int64_t>(K) * n)), dim3(kThreads), 0,
                   stream, n, row_ptr, col_idx, values, X, Y);
        }
    });
}

void bcg_dot(int n, int k, const double* A, const double* B, double* partials, double* out, cudaStream_t stream) {
    with_k(k, [&](auto kc) {
        reduce_rows(bcg_partials_kernel<decltype(kc)::value, true>, n, k, partials, out, stream, A, B);
    });
}

void bcg_norm2(int n, int k, const double* A, double* partials, double* out, cudaStream_t stream) {
    with_k(k, [&](auto kc) {
        reduce_rows(bcg_partials_kernel<decltype(kc)::value, false>, n, k, partials, out, stream, A,
                    static_cast<const double*>(nullptr));
    });
}

void bcg_rho(int n, int k, const float* ZF, const double* R, double* partials, double* out, cudaStream_t stream) {
    with_k(k, [&](auto kc) {
        reduce_rows(bcg_cast_dot_kernel<decltype(kc)::value>, n, k, partials, out, stream, ZF, R);
    });
}

void bcg_alpha(int k, const double* rho, const double* pap, const double* frozen, double* alpha, double* neg_alpha,
               cudaStream_t stream) {
    bcg_check_width(k);
    launch(bcg_alpha_kernel, dim3(1), dim3(k), 0, stream, k, rho, pap, frozen, alpha, neg_alpha);
}

void bcg_update_xr(int n, int k, const double* alpha, const double* neg_alpha, const double* P, const double* AP,
                   double* X, double* R, float* RF, double* partials, double* rr, cudaStream_t stream) {
    with_k(k, [&](auto kc) {
        reduce_rows(bcg_update_xr_kernel<decltype(kc)::value>, n, k, partials, rr, stream, alpha, neg_alpha, P, AP,
                    X, R, RF);
    });
}

void bcg_mark_converged(int k, const double* rr, const double* ref, double tolerance, double* converged,
                        cudaStream_t stream) {
    bcg_check_width(k);
    launch(bcg_mark_converged_kernel, dim3(1), dim3(k), 0, stream, k, rr, ref, tolerance, converged);
}

void bcg_beta(int n, int k, const float* ZF, const double* R, const double* frozen, double* partials, double* rho,
              double* beta, cudaStream_t stream) {
    with_k(k, [&](auto kc) {
        const int np = bcg_partials_count(n);
        if (np > 0)
            launch(bcg_cast_dot_kernel<decltype(kc)::value>, dim3(np), dim3(kThreads), 0, stream, n, ZF, R, partials,
                   np);
        launch(bcg_reduce_beta_kernel, dim3(k), dim3(kThreads), 0, stream, static_cast<const double*>(partials), np,
               frozen, rho, beta);
    });
}

void bcg_update_p(int n, int k, const double* beta, const float* ZF, double* P, cudaStream_t stream) {
    with_k(k, [&](auto kc) { launch_default(bcg_update_p_kernel<decltype(kc)::value>, n, stream, n, beta, ZF, P); });
}

void bcg_d2f(int64_t count, const double* src, float* dst, cudaStream_t stream) {
    launch_default(bcg_d2f_kernel, count, stream, count, src, dst);
}

void bcg_f2d(int64_t count, const float* src, double* dst, cudaStream_t stream) {
    launch_default(bcg_f2d_kernel, count, stream, count, src, dst);
}

void bcg_residual(int64_t count, const double* B, const double* AX, double* R, cudaStream_t stream) {
    launch_default(bcg_residual_kernel, count, stream, count, B, AX, R);
}

}  // namespace stimfield
