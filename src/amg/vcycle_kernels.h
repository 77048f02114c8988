// The V-cycle kernels that have host bodies, declared once for vcycle.cu
// (which defines them) and vcycle_host.cpp (which registers their bodies),
// and the launch geometry both rely on.
#pragma once

#include <cstdint>

#include "device/device.h"

namespace stimfield::vcycle_kernels {
// Lanes per row of the restriction and of the dense coarse product: one warp.
constexpr int kWarpRowLanes = 32;
}  // namespace stimfield::vcycle_kernels

template <int K, int TPR>
__global__ void vc_cheby_step_kernel(int n, const int* row_ptr, const int* col_idx, const __half* values_half,
                                     const float* row_scale, const float* dinv, const float* g, const float* cur,
                                     const float* prev, float c_cur, float c_prev, float c_res, float* out);
template <int K, int TPR>
__global__ void vc_residual_kernel(int n, const int* row_ptr, const int* col_idx, const __half* values_half,
                                   const float* row_scale, const float* x, const float* g, float* r);
template <int K>
__global__ void vc_restrict_kernel(int nc, const int* r_row_ptr, const int* r_col_idx, const float* r_values,
                                   const float* fine, float* coarse);
template <int K>
__global__ void vc_coarse_gemv_kernel(int m, const float* ainv, const float* g, float* out);
template <int K>
__global__ void vc_jacobi_zero_kernel(uint64_t count, const float* dinv, const float* g, float scale, float* out);
template <int K>
__global__ void vc_prolongate_kernel(int n, const int* p_row_ptr, const int* p_col_idx, const float* p_values,
                                     const float* coarse, float* fine);
