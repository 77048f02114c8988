// The block-CG kernels that have host bodies, declared once for block_cg.cu
// (which defines them) and block_cg_host.cpp (which registers their bodies),
// and the reduction geometry both rely on.
#pragma once

#include <cstdint>

#include "device/device.h"
#include "krylov/block_cg.h"

namespace stimfield::block_cg_kernels {
constexpr int kThreads = 256;      // threads per block
constexpr int kWarps = kThreads / 32;
constexpr int kRowsPerThread = 8;  // rows a thread covers in a partial sum
static_assert(kThreads * kRowsPerThread == kBcgRowsPerPartial, "a partial sums one block's rows");
}  // namespace stimfield::block_cg_kernels

template <int K>
__global__ void bcsrmv_f64_kernel(int n, const int* row_ptr, const int* col_idx, const double* values,
                                  const double* X, double* Y);
template <int K>
__global__ void bcsrmv_f64_collane_kernel(int n, const int* row_ptr, const int* col_idx, const double* values,
                                          const double* X, double* Y);
template <int K, bool Dot>
__global__ void bcg_partials_kernel(int n, const double* A, const double* B, double* partials, int n_partials);
template <int K>
__global__ void bcg_cast_dot_kernel(int n, const float* ZF, const double* R, double* partials, int n_partials);
template <int K>
__global__ void bcg_update_xr_kernel(int n, const double* alpha, const double* neg_alpha, const double* P,
                                     const double* AP, double* X, double* R, float* RF, double* partials,
                                     int n_partials);
template <int K>
__global__ void bcg_update_p_kernel(int n, const double* beta, const float* ZF, double* P);
__global__ void bcg_f2d_kernel(int64_t count, const float* src, double* dst);
__global__ void bcg_d2f_kernel(int64_t count, const double* src, float* dst);
__global__ void bcg_residual_kernel(int64_t count, const double* B, const double* AX, double* R);
__global__ void bcg_reduce_kernel(const double* partials, int n_partials, double* out);
__global__ void bcg_reduce_beta_kernel(const double* partials, int n_partials, const double* frozen, double* rho,
                                       double* beta);
