// Host bodies of the V-cycle's kernels (CPU build only).
//
// Each body runs whole blocks of its kernel as loops over rows and performs
// the kernel's arithmetic in the kernel's order: lane l of a row's group of W
// lanes accumulates the nonzeros begin + l, + W, ... with one fma chain per
// column, then the shuffle-down tree adds lane l + offset into lane l for
// offset = W/2, ..., 1, and the row's epilogue is the kernel's expression.
// This file is built with the kernels' floating-point options (no
// contraction), so the same expressions round the same way.
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "device/device.h"
#include "simt/host_body.h"

// The kernels, defined in vcycle.cu.
template <int K, int TPR>
void vc_cheby_step_kernel(int n, const int* row_ptr, const int* col_idx, const __half* values_half,
                          const float* row_scale, const float* dinv, const float* g, const float* cur,
                          const float* prev, float c_cur, float c_prev, float c_res, float* out);
template <int K, int TPR>
void vc_residual_kernel(int n, const int* row_ptr, const int* col_idx, const __half* values_half,
                        const float* row_scale, const float* x, const float* g, float* r);
template <int K>
void vc_restrict_kernel(int nc, const int* r_row_ptr, const int* r_col_idx, const float* r_values,
                        const float* fine, float* coarse);
template <int K>
void vc_coarse_gemv_kernel(int m, const float* ainv, const float* g, float* out);
template <int K>
void vc_jacobi_zero_kernel(uint64_t count, const float* dinv, const float* g, float scale, float* out);
template <int K>
void vc_prolongate_kernel(int n, const int* p_row_ptr, const int* p_col_idx, const float* p_values,
                          const float* coarse, float* fine);

namespace {

// Rows [first, last) below `rows` owned by a range of blocks of a launch
// that gives each row `per_row` consecutive threads of a one-dimensional grid.
std::pair<int64_t, int64_t> rows_of(const simt::block_range& r, int per_row, int64_t rows) {
    if (r.grid.y != 1 || r.grid.z != 1 || r.block.y != 1 || r.block.z != 1 || r.block.x % per_row != 0)
        throw std::logic_error("V-cycle host body: launch is not a one-dimensional grid of whole row groups");
    const int64_t rows_per_block = r.block.x / per_row;
    const int64_t first = static_cast<int64_t>(r.begin) * rows_per_block;
    const int64_t last = static_cast<int64_t>(r.end) * rows_per_block;
    return {first < rows ? first : rows, last < rows ? last : rows};
}

inline float value_of(__half h) { return __half2float(h); }
inline float value_of(float f) { return f; }

// One row of a W-lane product: term(q) gives the coefficient of item q and
// the K values it multiplies. sum receives lane 0's total after the tree.
// Each lane's chain runs in item order. For K = 1 the lanes advance
// together, W items at a time, so that the compiler vectorises across lanes;
// for wider K lane by lane, so that it vectorises across the K columns.
// Lanes without items hold +0.0 throughout, so only the `live` lanes that
// got items are stored, and a live lane whose partner is empty adds +0.0 as
// the shuffle would (which turns -0.0 into +0.0).
template <int K, int W, class Term>
inline void lane_tree(int64_t begin, int64_t end, Term&& term, float (&sum)[K]) {
    int live = end - begin < W ? static_cast<int>(end > begin ? end - begin : 0) : W;
    float acc[W][K];
    if constexpr (K == 1) {
        for (int l = 0; l < live; ++l) acc[l][0] = 0.0f;
        int64_t q0 = begin;
        for (; q0 + W <= end; q0 += W)
            for (int l = 0; l < W; ++l) {
                const auto [coef, v] = term(q0 + l);
                acc[l][0] = fmaf(coef, v[0], acc[l][0]);
            }
        for (int l = 0; l < end - q0; ++l) {
            const auto [coef, v] = term(q0 + l);
            acc[l][0] = fmaf(coef, v[0], acc[l][0]);
        }
    } else {
        for (int l = 0; l < live; ++l) {
            float a[K];
            for (int c = 0; c < K; ++c) a[c] = 0.0f;
            for (int64_t q = begin + l; q < end; q += W) {
                const auto [coef, v] = term(q);
                for (int c = 0; c < K; ++c) a[c] = fmaf(coef, v[c], a[c]);
            }
            for (int c = 0; c < K; ++c) acc[l][c] = a[c];
        }
    }
    // Shuffle down by `offset` within W lanes: lane l < offset reads lane l + offset.
    for (int offset = W / 2; offset > 0; offset /= 2) {
        const int reached = live < offset ? live : offset;
        for (int l = 0; l < reached; ++l)
            for (int c = 0; c < K; ++c) acc[l][c] = acc[l][c] + (l + offset < live ? acc[l + offset][c] : 0.0f);
        live = reached;
    }
    for (int c = 0; c < K; ++c) sum[c] = live > 0 ? acc[0][c] : 0.0f;
}

// Sparse row `row` times the block vector v (n x K) over W lanes.
template <int K, int W, class V>
inline void sparse_row(int64_t row, const int* row_ptr, const int* col_idx, const V* values, const float* v,
                       float (&sum)[K]) {
    lane_tree<K, W>(row_ptr[row], row_ptr[row + 1],
                    [&](int64_t q) {
                        return std::pair<float, const float*>(value_of(values[q]),
                                                              v + static_cast<size_t>(col_idx[q]) * K);
                    },
                    sum);
}

template <int K, int TPR>
void cheby_step_host(const simt::block_range& r, int n, const int* row_ptr, const int* col_idx,
                     const __half* values_half, const float* row_scale, const float* dinv, const float* g,
                     const float* cur, const float* prev, float c_cur, float c_prev, float c_res, float* out) {
    const auto [first, last] = rows_of(r, TPR, n);
    for (int64_t row = first; row < last; ++row) {
        float acc[K];
        sparse_row<K, TPR>(row, row_ptr, col_idx, values_half, cur, acc);
        const float s = c_res * dinv[row];
        const float rs = row_scale[row];
        for (int c = 0; c < K; ++c) {
            const int64_t e = row * K + c;
            const float base = fmaf(c_cur, cur[e], c_prev * prev[e]);
            const float res = g[e] - rs * acc[c];
            out[e] = fmaf(s, res, base);
        }
    }
}

template <int K, int TPR>
void residual_host(const simt::block_range& r, int n, const int* row_ptr, const int* col_idx,
                   const __half* values_half, const float* row_scale, const float* x, const float* g, float* res) {
    const auto [first, last] = rows_of(r, TPR, n);
    for (int64_t row = first; row < last; ++row) {
        float acc[K];
        sparse_row<K, TPR>(row, row_ptr, col_idx, values_half, x, acc);
        const float rs = row_scale[row];
        for (int c = 0; c < K; ++c) {
            const int64_t e = row * K + c;
            res[e] = g[e] - rs * acc[c];
        }
    }
}

template <int K>
void restrict_host(const simt::block_range& r, int nc, const int* r_row_ptr, const int* r_col_idx,
                   const float* r_values, const float* fine, float* coarse) {
    const auto [first, last] = rows_of(r, 32, nc);
    for (int64_t row = first; row < last; ++row) {
        float acc[K];
        sparse_row<K, 32>(row, r_row_ptr, r_col_idx, r_values, fine, acc);
        for (int c = 0; c < K; ++c) coarse[row * K + c] = acc[c];
    }
}

template <int K>
void coarse_gemv_host(const simt::block_range& r, int m, const float* ainv, const float* g, float* out) {
    const auto [first, last] = rows_of(r, 32, m);
    for (int64_t row = first; row < last; ++row) {
        const float* a = ainv + row * m;
        float acc[K];
        lane_tree<K, 32>(0, m,
                         [&](int64_t j) { return std::pair<float, const float*>(a[j], g + static_cast<size_t>(j) * K); },
                         acc);
        for (int c = 0; c < K; ++c) out[row * K + c] = acc[c];
    }
}

// The plain kernels, as loops without the per-thread dispatch.
template <int K>
void jacobi_zero_host(const simt::block_range& r, uint64_t count, const float* dinv, const float* g, float scale,
                      float* out) {
    const auto [first, last] = rows_of(r, 1, static_cast<int64_t>(count));
    for (int64_t t = first; t < last; ++t) out[t] = (scale * dinv[t / K]) * g[t];
}

template <int K>
void prolongate_host(const simt::block_range& r, int n, const int* p_row_ptr, const int* p_col_idx,
                     const float* p_values, const float* coarse, float* fine) {
    const auto [first, last] = rows_of(r, 1, n);
    for (int64_t row = first; row < last; ++row) {
        float acc[K];
        sparse_row<K, 1>(row, p_row_ptr, p_col_idx, p_values, coarse, acc);
        for (int c = 0; c < K; ++c) {
            const int64_t e = row * K + c;
            fine[e] = acc[c] + fine[e];
        }
    }
}

}  // namespace

#define VC_HOST_BODIES(K)                                                                    \
    SIMT_REGISTER_HOST_BODY((vc_jacobi_zero_kernel<K>), (jacobi_zero_host<K>));              \
    SIMT_REGISTER_HOST_BODY((vc_prolongate_kernel<K>), (prolongate_host<K>));                \
    SIMT_REGISTER_HOST_BODY((vc_restrict_kernel<K>), (restrict_host<K>));                    \
    SIMT_REGISTER_HOST_BODY((vc_coarse_gemv_kernel<K>), (coarse_gemv_host<K>));              \
    SIMT_REGISTER_HOST_BODY((vc_cheby_step_kernel<K, 4>), (cheby_step_host<K, 4>));          \
    SIMT_REGISTER_HOST_BODY((vc_cheby_step_kernel<K, 8>), (cheby_step_host<K, 8>));          \
    SIMT_REGISTER_HOST_BODY((vc_cheby_step_kernel<K, 16>), (cheby_step_host<K, 16>));        \
    SIMT_REGISTER_HOST_BODY((vc_cheby_step_kernel<K, 32>), (cheby_step_host<K, 32>));        \
    SIMT_REGISTER_HOST_BODY((vc_residual_kernel<K, 4>), (residual_host<K, 4>));              \
    SIMT_REGISTER_HOST_BODY((vc_residual_kernel<K, 8>), (residual_host<K, 8>));              \
    SIMT_REGISTER_HOST_BODY((vc_residual_kernel<K, 16>), (residual_host<K, 16>));            \
    SIMT_REGISTER_HOST_BODY((vc_residual_kernel<K, 32>), (residual_host<K, 32>))

VC_HOST_BODIES(1);
VC_HOST_BODIES(2);
VC_HOST_BODIES(4);
VC_HOST_BODIES(8);
