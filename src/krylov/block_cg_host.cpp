// Host bodies of the block-CG kernels (CPU build only).
//
// Each body runs whole blocks of its kernel as loops and performs the
// kernel's arithmetic in the kernel's order: the SpMV row groups keep one
// fma chain per lane and fold the lanes by the shuffle-down tree; the
// partial-sum kernels keep one chain per thread over its rows, fold each
// warp by the shuffle-down tree and sum the eight warp values in warp order;
// the final reductions use the kernel's shared-memory tree; the elementwise
// kernels are plain loops without the per-thread dispatch. This file is
// built with the kernels' floating-point options (no contraction), so the
// same expressions round the same way.
#include <math.h>

#include <cstdint>
#include <stdexcept>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "device/device.h"
#include "krylov/block_cg_kernels.h"
#include "simt/host_body.h"

namespace {

using stimfield::block_cg_kernels::kRowsPerThread;
using stimfield::block_cg_kernels::kThreads;
using stimfield::block_cg_kernels::kWarps;

void require_kernel_geometry(const simt::block_range& r) {
    if (r.grid.y != 1 || r.grid.z != 1 || r.block.x != kThreads || r.block.y != 1 || r.block.z != 1)
        throw std::logic_error("block-CG host body: launch is not a one-dimensional grid of 256-thread blocks");
}

// Rows [first, last) below n of the blocks of r, rows_per_block rows each.
void rows_of(const simt::block_range& r, int64_t rows_per_block, int64_t n, int64_t& first, int64_t& last) {
    require_kernel_geometry(r);
    first = static_cast<int64_t>(r.begin) * rows_per_block;
    last = static_cast<int64_t>(r.end) * rows_per_block;
    if (first > n) first = n;
    if (last > n) last = n;
}

// The row's eight lane chains (lane l takes entries start + l, + 8, ...) for
// the K columns, folded as ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)):
// the shuffle-down tree of the row group and the fold of the column-lane form.
template <int K>
inline void row_times_block(int64_t row, const int* row_ptr, const int* col_idx, const double* values,
                            const double* X, double* y) {
    double a[8][K] = {};
    const int start = row_ptr[row], end = row_ptr[row + 1];
    // One entry at a time into its lane's chain: the loop over the K columns
    // vectorises, which an unrolled loop over the eight lanes does not.
    for (int j = start; j < end; ++j) {
        double* lane = a[(j - start) & 7];
        const double v = values[j];
        const double* x = X + static_cast<int64_t>(col_idx[j]) * K;
        for (int c = 0; c < K; ++c) lane[c] = fma(v, x[c], lane[c]);
    }
    for (int c = 0; c < K; ++c)
        y[c] = ((a[0][c] + a[4][c]) + (a[2][c] + a[6][c])) + ((a[1][c] + a[5][c]) + (a[3][c] + a[7][c]));
}

#if defined(__x86_64__)
// Four entries of X at the columns j[0..3]: four scalar loads, which beat
// the gather instruction on the processors measured.
__attribute__((target("avx2,fma"))) inline __m256d gather4(const double* X, const int* j) {
    uint32_t c[4];
    simt::columns4(j, c);
    return _mm256_setr_pd(X[c[0]], X[c[1]], X[c[2]], X[c[3]]);
}

// row_times_block for one column with AVX2: lanes 0-3 and 4-7 in two
// registers, each advancing four consecutive entries as the lanes do. Entries
// past the row's end leave their lane unchanged (blended, not added: they
// belong to other rows, whose X may be inf), and the fold adds the same lane
// pairs in the same order, so the bits are row_times_block's. Both registers
// take their blended step in every row, even with no entry left, so that no
// branch depends on the row's length but the loop's exit. Whole loads that
// run past the row stay inside the arrays (below `total`).
__attribute__((target("avx2,fma"))) inline double row_times_vector_simd(int64_t row, const int* row_ptr,
                                                                        const int* col_idx, const double* values,
                                                                        const double* X, int64_t total) {
    __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    const int64_t start = row_ptr[row], end = row_ptr[row + 1];
    int64_t q = start;
    for (; q + 8 <= end; q += 8)
        for (int i = 0; i < 2; ++i) {
            const __m256d v = _mm256_loadu_pd(values + q + 4 * i);
            acc[i] = _mm256_fmadd_pd(v, gather4(X, col_idx + q + 4 * i), acc[i]);
        }
    const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
    for (int i = 0; i < 2; ++i) {
        const int64_t at = q + 4 * i;
        const __m128i live32 = _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(end - at)), lane);
        const __m256d mask = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(live32));
        __m256d x;
        __m256d v;
        if (at + 4 <= total) {  // the columns past the row are other rows' columns: valid
            x = gather4(X, col_idx + at);
            v = _mm256_loadu_pd(values + at);
        } else {
            const __m128i j = _mm_maskload_epi32(col_idx + at, live32);
            x = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), X, j, mask, 8);
            v = _mm256_maskload_pd(values + at, _mm256_castpd_si256(mask));
        }
        acc[i] = _mm256_blendv_pd(acc[i], _mm256_fmadd_pd(v, x, acc[i]), mask);
    }
    const __m256d four = _mm256_add_pd(acc[0], acc[1]);                                    // offset 4
    const __m128d two = _mm_add_pd(_mm256_castpd256_pd128(four), _mm256_extractf128_pd(four, 1));  // offset 2
    return _mm_cvtsd_f64(_mm_add_sd(two, _mm_unpackhi_pd(two, two)));                      // offset 1
}
// row_times_block for K = 4 or 8 with AVX2: the eight lane chains of each
// group of four columns in registers (the scalar loop keeps them in memory,
// indexed by lane), all K columns in one pass over the row so that each
// entry's row of X is loaded once, then the same fold. With `stream` the
// row's K sums go past the caches (Y aligned to 32 bytes).
template <int K, bool Stream>
__attribute__((target("avx2,fma"))) inline void row_times_block_simd(int64_t row, const int* row_ptr,
                                                                     const int* col_idx, const double* values,
                                                                     const double* X, double* y) {
    constexpr int G = K / 4;  // registers of four columns
    const int64_t start = row_ptr[row], end = row_ptr[row + 1];
    __m256d a[8][G];
    for (int l = 0; l < 8; ++l)
        for (int g = 0; g < G; ++g) a[l][g] = _mm256_setzero_pd();
    const auto step = [&](int64_t q, int l) __attribute__((target("avx2,fma"))) {
        const __m256d v = _mm256_set1_pd(values[q]);
        const double* x = X + static_cast<int64_t>(col_idx[q]) * K;
        for (int g = 0; g < G; ++g) a[l][g] = _mm256_fmadd_pd(v, _mm256_loadu_pd(x + 4 * g), a[l][g]);
    };
    int64_t q = start;
    for (; q + 8 <= end; q += 8)
        for (int l = 0; l < 8; ++l) step(q + l, l);
    for (int l = 0; l < 8; ++l)
        if (q + l < end) step(q + l, l);
    for (int g = 0; g < G; ++g) {
        const __m256d lo = _mm256_add_pd(_mm256_add_pd(a[0][g], a[4][g]), _mm256_add_pd(a[2][g], a[6][g]));
        const __m256d hi = _mm256_add_pd(_mm256_add_pd(a[1][g], a[5][g]), _mm256_add_pd(a[3][g], a[7][g]));
        if constexpr (Stream)
            _mm256_stream_pd(y + 4 * g, _mm256_add_pd(lo, hi));
        else
            _mm256_storeu_pd(y + 4 * g, _mm256_add_pd(lo, hi));
    }
}

// The row loops, as functions of the vector target so that the rows inline.
__attribute__((target("avx2,fma"))) void rows_times_vector_simd(int64_t first, int64_t last, const int* row_ptr,
                                                                const int* col_idx, const double* values,
                                                                const double* X, int64_t total, double* Y) {
    for (int64_t row = first; row < last; ++row) Y[row] = row_times_vector_simd(row, row_ptr, col_idx, values, X, total);
}

template <int K, bool Stream>
__attribute__((target("avx2,fma"))) void rows_times_block_simd(int64_t first, int64_t last, const int* row_ptr,
                                                               const int* col_idx, const double* values,
                                                               const double* X, double* Y) {
    for (int64_t row = first; row < last; ++row)
        row_times_block_simd<K, Stream>(row, row_ptr, col_idx, values, X, Y + row * K);
    if constexpr (Stream) _mm_sfence();
}
#endif

template <int K>
void bcsrmv_host(const simt::block_range& r, int n, const int* row_ptr, const int* col_idx, const double* values,
                 const double* X, double* Y) {
    int64_t first, last;
    rows_of(r, kThreads / 8, n, first, last);
#if defined(__x86_64__)
    if (K == 1 && simt::host_simd()) {
        rows_times_vector_simd(first, last, row_ptr, col_idx, values, X, row_ptr[n], Y);
        return;
    }
#endif
    for (int64_t row = first; row < last; ++row) row_times_block<K>(row, row_ptr, col_idx, values, X, Y + row * K);
}

// One thread per (row, column), K threads per row; the row's K columns at once.
template <int K>
void bcsrmv_collane_host(const simt::block_range& r, int n, const int* row_ptr, const int* col_idx,
                         const double* values, const double* X, double* Y) {
    if (kThreads % K != 0) throw std::logic_error("block-CG host body: rows straddle blocks");
    int64_t first, last;
    rows_of(r, kThreads / K, n, first, last);
#if defined(__x86_64__)
    if (simt::host_simd()) {
        if (simt::streaming_output(Y, static_cast<size_t>(n) * K * sizeof(double), 32))
            rows_times_block_simd<K, true>(first, last, row_ptr, col_idx, values, X, Y);
        else
            rows_times_block_simd<K, false>(first, last, row_ptr, col_idx, values, X, Y);
        return;
    }
#endif
    for (int64_t row = first; row < last; ++row) row_times_block<K>(row, row_ptr, col_idx, values, X, Y + row * K);
}

// The partial-sum kernels' shape: thread t of block b covers rows
// b * 256 + t + m * S (m = 0..7, while below n; S the grid's thread count)
// with one chain per column. `step(i, m, acc)` advances the chains of row i.
// Then each warp's 32 values are folded by the shuffle-down tree (lane l
// adds lane l + offset, offset 16 .. 1) and thread c sums the eight warp
// totals of column c in warp order.
template <int K, class Step>
void block_partials(const simt::block_range& r, int n, double* partials, int n_partials, Step&& step) {
    require_kernel_geometry(r);
    const int64_t stride = static_cast<int64_t>(r.grid.x) * kThreads;
    for (uint64_t b = r.begin; b < r.end; ++b) {
        double t[kThreads][K] = {};
        const int64_t i0 = static_cast<int64_t>(b) * kThreads;
        // m outer, threads inner: each chain still sees its rows in order of m.
        for (int m = 0; m < kRowsPerThread; ++m) {
            const int64_t base = i0 + m * stride;
            if (base >= n) break;
            const int64_t count = n - base < kThreads ? n - base : kThreads;
            for (int64_t tid = 0; tid < count; ++tid) step(base + tid, m, t[tid]);
        }
        double warp_sums[kWarps][K];
        for (int w = 0; w < kWarps; ++w) {
            double(*v)[K] = t + w * 32;
            for (int offset = 16; offset > 0; offset >>= 1)
                for (int l = 0; l < offset; ++l)
                    for (int c = 0; c < K; ++c) v[l][c] = v[l][c] + v[l + offset][c];
            for (int c = 0; c < K; ++c) warp_sums[w][c] = v[0][c];
        }
        for (int c = 0; c < K; ++c) {
            double u = 0.0;
            for (int w = 0; w < kWarps; ++w) u = u + warp_sums[w][c];
            partials[static_cast<int64_t>(c) * n_partials + static_cast<int64_t>(b)] = u;
        }
    }
}

template <int K, bool Dot>
void bcg_partials_host(const simt::block_range& r, int n, const double* A, const double* B, double* partials,
                       int n_partials) {
    block_partials<K>(r, n, partials, n_partials, [&](int64_t i, int m, double(&t)[K]) {
        for (int c = 0; c < K; ++c) {
            const double a = A[i * K + c];
            if constexpr (Dot)
                t[c] = fma(a, B[i * K + c], t[c]);
            else
                t[c] = m == 0 ? a * a : fma(a, a, t[c]);
        }
    });
}

template <int K>
void bcg_cast_dot_host(const simt::block_range& r, int n, const float* ZF, const double* R, double* partials,
                       int n_partials) {
    block_partials<K>(r, n, partials, n_partials, [&](int64_t i, int, double(&t)[K]) {
        for (int c = 0; c < K; ++c) t[c] = fma(R[i * K + c], static_cast<double>(ZF[i * K + c]), t[c]);
    });
}

template <int K>
void bcg_update_xr_host(const simt::block_range& r, int n, const double* alpha, const double* neg_alpha,
                        const double* P, const double* AP, double* X, double* R, float* RF, double* partials,
                        int n_partials) {
    double a[K], na[K];
    for (int c = 0; c < K; ++c) {
        a[c] = alpha[c];
        na[c] = neg_alpha[c];
    }
    block_partials<K>(r, n, partials, n_partials, [&](int64_t i, int m, double(&t)[K]) {
        for (int c = 0; c < K; ++c) {
            const int64_t e = i * K + c;
            const double x = fma(a[c], P[e], X[e]);
            const double rv = fma(na[c], AP[e], R[e]);
            X[e] = x;
            R[e] = rv;
            RF[e] = static_cast<float>(rv);
            t[c] = m == 0 ? rv * rv : fma(rv, rv, t[c]);
        }
    });
}

// A plain kernel, one thread per row; as a loop without the per-thread dispatch.
template <int K>
void bcg_update_p_host(const simt::block_range& r, int n, const double* beta, const float* ZF, double* P) {
    int64_t first, last;
    rows_of(r, kThreads, n, first, last);
    double b[K];
    for (int c = 0; c < K; ++c) b[c] = beta[c];
    for (int64_t e = first * K; e < last * K; e += K)
        for (int c = 0; c < K; ++c) P[e + c] = fma(b[c], P[e + c], static_cast<double>(ZF[e + c]));
}

// The elementwise kernels of a solve's start and end, one thread per element.
void bcg_f2d_host(const simt::block_range& r, int64_t count, const float* src, double* dst) {
    int64_t first, last;
    rows_of(r, kThreads, count, first, last);
    for (int64_t e = first; e < last; ++e) dst[e] = static_cast<double>(src[e]);
}

void bcg_d2f_host(const simt::block_range& r, int64_t count, const double* src, float* dst) {
    int64_t first, last;
    rows_of(r, kThreads, count, first, last);
    for (int64_t e = first; e < last; ++e) dst[e] = static_cast<float>(src[e]);
}

void bcg_residual_host(const simt::block_range& r, int64_t count, const double* B, const double* AX, double* R) {
    int64_t first, last;
    rows_of(r, kThreads, count, first, last);
    for (int64_t e = first; e < last; ++e) R[e] = B[e] - AX[e];
}

// Column b's partials: thread t sums entries t, t + 256, ... from 0.0, then
// s[t] = s[t + d] + s[t] for d = 128 .. 1.
double reduce_column(const double* partials, int n_partials, uint64_t b) {
    const double* col = partials + static_cast<int64_t>(b) * n_partials;
    double s[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        double v = 0.0;
        for (int i = t; i < n_partials; i += kThreads) v = v + col[i];
        s[t] = v;
    }
    for (int d = kThreads / 2; d > 0; d >>= 1)
        for (int t = 0; t < d; ++t) s[t] = s[t + d] + s[t];
    return s[0];
}

void bcg_reduce_host(const simt::block_range& r, const double* partials, int n_partials, double* out) {
    require_kernel_geometry(r);
    for (uint64_t b = r.begin; b < r.end; ++b) out[b] = reduce_column(partials, n_partials, b);
}

void bcg_reduce_beta_host(const simt::block_range& r, const double* partials, int n_partials, const double* frozen,
                          double* rho, double* beta) {
    require_kernel_geometry(r);
    for (uint64_t c = r.begin; c < r.end; ++c) {
        const double q = reduce_column(partials, n_partials, c);
        const double b = (frozen == nullptr || frozen[c] == 0.0) ? q / rho[c] : 0.0;
        beta[c] = b;
        rho[c] = q;
    }
}

}  // namespace

#define BCG_HOST_BODIES(K)                                                                  \
    SIMT_REGISTER_HOST_BODY((bcg_partials_kernel<K, true>), (bcg_partials_host<K, true>));   \
    SIMT_REGISTER_HOST_BODY((bcg_partials_kernel<K, false>), (bcg_partials_host<K, false>)); \
    SIMT_REGISTER_HOST_BODY((bcg_cast_dot_kernel<K>), (bcg_cast_dot_host<K>));               \
    SIMT_REGISTER_HOST_BODY((bcg_update_xr_kernel<K>), (bcg_update_xr_host<K>));            \
    SIMT_REGISTER_HOST_BODY((bcg_update_p_kernel<K>), (bcg_update_p_host<K>))

BCG_HOST_BODIES(1);
BCG_HOST_BODIES(2);
BCG_HOST_BODIES(4);
BCG_HOST_BODIES(8);
SIMT_REGISTER_HOST_BODY((bcsrmv_f64_kernel<1>), (bcsrmv_host<1>));
SIMT_REGISTER_HOST_BODY((bcsrmv_f64_kernel<2>), (bcsrmv_host<2>));
SIMT_REGISTER_HOST_BODY((bcsrmv_f64_collane_kernel<4>), (bcsrmv_collane_host<4>));
SIMT_REGISTER_HOST_BODY((bcsrmv_f64_collane_kernel<8>), (bcsrmv_collane_host<8>));
SIMT_REGISTER_HOST_BODY(bcg_f2d_kernel, bcg_f2d_host);
SIMT_REGISTER_HOST_BODY(bcg_d2f_kernel, bcg_d2f_host);
SIMT_REGISTER_HOST_BODY(bcg_residual_kernel, bcg_residual_host);
SIMT_REGISTER_HOST_BODY(bcg_reduce_kernel, bcg_reduce_host);
SIMT_REGISTER_HOST_BODY(bcg_reduce_beta_kernel, bcg_reduce_beta_host);
