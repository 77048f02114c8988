// V-cycle kernels and the NativeVCycle hierarchy.
//
// Level matrices are IEEE halves scaled so that each row's largest magnitude
// is 1, with one float32 scale per row applied after the row's reduction. A
// block of K vectors is row-major (n, K); every kernel carries K columns per
// row and performs, per column, exactly the operations of the K = 1 kernel, so
// block columns equal single results bit for bit. Sparse products give each
// row TPR consecutive lanes that stride its nonzeros and reduce by shuffles.
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "amg/vcycle.h"
#include "amg/vcycle_kernels.h"
#include "device/device.h"
#include "device/launch.h"
#include "module/conventions.h"

// ---------------------------------------------------------------------------
// Device code
// ---------------------------------------------------------------------------

namespace {

constexpr unsigned kFullMask = 0xffffffffu;
using stimfield::vcycle_kernels::kWarpRowLanes;

// Loads the K values of one block row (K floats at p, aligned to 4K bytes for
// K <= 4 and to 16 bytes for K = 8) with vector loads.
template <int K>
__device__ __forceinline__ void load_row(const float* p, float (&v)[K]) {
    if constexpr (K == 1) {
        v[0] = __ldg(p);
    } else if constexpr (K == 2) {
        const float2 t = __ldg(reinterpret_cast<const float2*>(p));
        v[0] = t.x;
        v[1] = t.y;
    } else {
        static_assert(K == 4 || K == 8, "block widths are 1, 2, 4 and 8");
        for (int h = 0; h < K / 4; ++h) {
            const float4 t = __ldg(reinterpret_cast<const float4*>(p) + h);
            v[4 * h + 0] = t.x;
            v[4 * h + 1] = t.y;
            v[4 * h + 2] = t.z;
            v[4 * h + 3] = t.w;
        }
    }
}

__device__ __forceinline__ float value_of(const __half* p) { return __half2float(__ldg(p)); }
__device__ __forceinline__ float value_of(const float* p) { return __ldg(p); }

// One lane's share of a sparse row times a block vector: the nonzeros
// begin + lane, + W, + 2W, ... below end, accumulated per column with fma.
template <int K, int W, class V>
__device__ __forceinline__ void lane_sum(int begin, int end, int lane, const int* col_idx, const V* values,
                                         const float* v, float (&acc)[K]) {
    for (int q = begin + lane; q < end; q += W) {
        const int j = __ldg(col_idx + q);
        const float a = value_of(values + q);
        float vj[K];
        load_row<K>(v + static_cast<size_t>(j) * K, vj);
        for (int c = 0; c < K; ++c) acc[c] = fmaf(a, vj[c], acc[c]);
    }
}

// Shuffle-down reduction within segments of W lanes; lane 0 of each segment
// ends with the segment's sum. Every lane of the warp must take part.
template <int K, int W>
__device__ __forceinline__ void segment_reduce(float (&acc)[K]) {
    for (int offset = W / 2; offset > 0; offset /= 2)
        for (int c = 0; c < K; ++c) acc[c] = acc[c] + __shfl_down_sync(kFullMask, acc[c], offset, W);
}

// Row product of the thread's row (global thread index / TPR) with the half
// values, unscaled: returns the row in lane 0 of a row below n, which then
// holds the sum in acc, and -1 in every other thread. Threads of rows at or
// past n still join the shuffles.
template <int K, int TPR>
__device__ __forceinline__ int64_t row_product(int n, const int* row_ptr, const int* col_idx,
                                               const __half* values_half, const float* v, float (&acc)[K]) {
    const int64_t row = (static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x) / TPR;
    const int lane = static_cast<int>(threadIdx.x % TPR);
    for (int c = 0; c < K; ++c) acc[c] = 0.0f;
    if (row < n) {
        lane_sum<K, TPR>(__ldg(row_ptr + row), __ldg(row_ptr + row + 1), lane, col_idx, values_half, v, acc);
    }
    segment_reduce<K, TPR>(acc);
    return lane == 0 && row < n ? row : -1;
}

}  // namespace

// Scales every row to a largest magnitude of 1 (1 for empty or all-zero rows)
// and stores the values as halves, rounded to nearest even.
__global__ void __launch_bounds__(256)
    vc_pack_values_kernel(int n, const int* __restrict__ row_ptr, const float* __restrict__ values,
                          __half* __restrict__ values_half, float* __restrict__ row_scale) {
    const int64_t row = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (row >= n) return;
    const int begin = __ldg(row_ptr + row);
    const int end = __ldg(row_ptr + row + 1);
    float m = 0.0f;
    for (int q = begin; q < end; ++q) m = fmaxf(m, fabsf(__ldg(values + q)));  // fmaxf drops a NaN
    const float scale = m <= 0.0f ? 1.0f : m;
    row_scale[row] = scale;
    const float inv = 1.0f / scale;
    for (int q = begin; q < end; ++q) values_half[q] = __float2half_rn(inv * __ldg(values + q));
}

// First smoothing step from a zero iterate: out = (scale * dinv) * g.
template <int K>
__global__ void __launch_bounds__(256)
    vc_jacobi_zero_kernel(uint64_t count, const float* __restrict__ dinv, const float* __restrict__ g, float scale,
                          float* __restrict__ out) {
    const uint64_t t = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t >= count) return;
    out[t] = (scale * __ldg(dinv + t / K)) * __ldg(g + t);
}

// out = c_cur * cur + c_prev * prev + c_res * dinv * (g - A cur). out may be
// prev (each element is read and written by one thread), never cur.
template <int K, int TPR>
__global__ void __launch_bounds__(256)
    vc_cheby_step_kernel(int n, const int* __restrict__ row_ptr, const int* __restrict__ col_idx,
                         const __half* __restrict__ values_half, const float* __restrict__ row_scale,
                         const float* __restrict__ dinv, const float* __restrict__ g, const float* __restrict__ cur,
                         const float* prev, float c_cur, float c_prev, float c_res, float* out) {
    float acc[K];
    const int64_t row = row_product<K, TPR>(n, row_ptr, col_idx, values_half, cur, acc);
    if (row < 0) return;
    const float s = c_res * __ldg(dinv + row);
    const float rs = __ldg(row_scale + row);
    for (int c = 0; c < K; ++c) {
        const int64_t e = row * K + c;
        const float base = fmaf(c_cur, __ldg(cur + e), c_prev * prev[e]);
        const float res = __ldg(g + e) - rs * acc[c];
        out[e] = fmaf(s, res, base);
    }
}

// r = g - A x.
template <int K, int TPR>
__global__ void __launch_bounds__(256)
    vc_residual_kernel(int n, const int* __restrict__ row_ptr, const int* __restrict__ col_idx,
                       const __half* __restrict__ values_half, const float* __restrict__ row_scale,
                       const float* __restrict__ x, const float* __restrict__ g, float* __restrict__ r) {
    float acc[K];
    const int64_t row = row_product<K, TPR>(n, row_ptr, col_idx, values_half, x, acc);
    if (row < 0) return;
    const float rs = __ldg(row_scale + row);
    for (int c = 0; c < K; ++c) {
        const int64_t e = row * K + c;
        r[e] = __ldg(g + e) - rs * acc[c];
    }
}

// coarse = R fine, one warp per coarse row.
template <int K>
__global__ void __launch_bounds__(256)
    vc_restrict_kernel(int nc, const int* __restrict__ r_row_ptr, const int* __restrict__ r_col_idx,
                       const float* __restrict__ r_values, const float* __restrict__ fine,
                       float* __restrict__ coarse) {
    const int64_t row = (static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x) / kWarpRowLanes;
    const int lane = static_cast<int>(threadIdx.x % kWarpRowLanes);
    float acc[K];
    for (int c = 0; c < K; ++c) acc[c] = 0.0f;
    if (row < nc) {
        lane_sum<K, kWarpRowLanes>(__ldg(r_row_ptr + row), __ldg(r_row_ptr + row + 1), lane, r_col_idx, r_values,
                                   fine, acc);
    }
    segment_reduce<K, kWarpRowLanes>(acc);
    if (lane != 0 || row >= nc) return;
    for (int c = 0; c < K; ++c) coarse[row * K + c] = acc[c];
}

// fine += P coarse, one thread per fine row.
template <int K>
__global__ void __launch_bounds__(256)
    vc_prolongate_kernel(int n, const int* __restrict__ p_row_ptr, const int* __restrict__ p_col_idx,
                         const float* __restrict__ p_values, const float* __restrict__ coarse,
                         float* __restrict__ fine) {
    const int64_t row = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (row >= n) return;
    float acc[K];
    for (int c = 0; c < K; ++c) acc[c] = 0.0f;
    lane_sum<K, 1>(__ldg(p_row_ptr + row), __ldg(p_row_ptr + row + 1), 0, p_col_idx, p_values, coarse, acc);
    for (int c = 0; c < K; ++c) {
        const int64_t e = row * K + c;
        fine[e] = acc[c] + fine[e];
    }
}

// out = ainv g with the dense row-major m x m inverse, one warp per row.
template <int K>
__global__ void __launch_bounds__(256)
    vc_coarse_gemv_kernel(int m, const float* __restrict__ ainv, const float* __restrict__ g,
                          float* __restrict__ out) {
    const int64_t row = (static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x) / kWarpRowLanes;
    const int lane = static_cast<int>(threadIdx.x % kWarpRowLanes);
    float acc[K];
    for (int c = 0; c < K; ++c) acc[c] = 0.0f;
    if (row < m) {
        const float* a = ainv + row * m;
        for (int j = lane; j < m; j += kWarpRowLanes) {
            const float w = __ldg(a + j);
            float gj[K];
            load_row<K>(g + static_cast<size_t>(j) * K, gj);
            for (int c = 0; c < K; ++c) acc[c] = fmaf(w, gj[c], acc[c]);
        }
    }
    segment_reduce<K, kWarpRowLanes>(acc);
    if (lane != 0 || row >= m) return;
    for (int c = 0; c < K; ++c) out[row * K + c] = acc[c];
}

REGISTER_KERNEL(vc_pack_values_kernel, 256, plain);

#define VC_REGISTER_WIDTH(K)                                              \
    REGISTER_KERNEL((vc_jacobi_zero_kernel<K>), 256, plain);              \
    REGISTER_KERNEL((vc_prolongate_kernel<K>), 256, plain);               \
    REGISTER_KERNEL((vc_restrict_kernel<K>), 256, cooperative);           \
    REGISTER_KERNEL((vc_coarse_gemv_kernel<K>), 256, cooperative);        \
    REGISTER_KERNEL((vc_cheby_step_kernel<K, 4>), 256, cooperative);      \
    REGISTER_KERNEL((vc_cheby_step_kernel<K, 8>), 256, cooperative);      \
    REGISTER_KERNEL((vc_cheby_step_kernel<K, 16>), 256, cooperative);     \
    REGISTER_KERNEL((vc_cheby_step_kernel<K, 32>), 256, cooperative);     \
    REGISTER_KERNEL((vc_residual_kernel<K, 4>), 256, cooperative);        \
    REGISTER_KERNEL((vc_residual_kernel<K, 8>), 256, cooperative);        \
    REGISTER_KERNEL((vc_residual_kernel<K, 16>), 256, cooperative);       \
    REGISTER_KERNEL((vc_residual_kernel<K, 32>), 256, cooperative)

VC_REGISTER_WIDTH(1);
VC_REGISTER_WIDTH(2);
VC_REGISTER_WIDTH(4);
VC_REGISTER_WIDTH(8);

// ---------------------------------------------------------------------------
// Host side
// ---------------------------------------------------------------------------

namespace stimfield {

namespace {

constexpr const char* kTag = "vcycle";
constexpr unsigned kBlock = 256;

std::atomic<int> g_serial_counter{0};

// Allocates n elements and copies them from a caller's device array, checked
// under one what-string.
template <class T>
device_buffer<T> copy_in(const T* src, int64_t n, const char* what) {
    return copy_of(src, static_cast<size_t>(n), kTag, what, what);
}

// Multiprocessors of the current device; 1 when the query fails, without
// leaving the failure behind as the thread's last error.
int multiprocessor_count() {
    const bool clean = cudaPeekAtLastError() == cudaSuccess;
    int device = 0;
    int count = 0;
    if (cudaGetDevice(&device) != cudaSuccess ||
        cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) {
        if (clean) (void)cudaGetLastError();
        return 1;
    }
    return count < 1 ? 1 : count;
}

// Lanes per row: the first of 4, 8, 16 that keeps the row loop short
// (avg < 8 t) and still gives every multiprocessor 1024 threads; else 32.
int choose_threads_per_row(int n, int nnz, int sms) {
    const int64_t avg = (static_cast<int64_t>(nnz) + n - 1) / n;
    for (int t : {4, 8, 16})
        if (avg < 8 * t && static_cast<int64_t>(t) * n >= 1024 * static_cast<int64_t>(sms)) return t;
    return 32;
}

// Calls f with std::integral_constant<int, tpr> for the four lane counts.
template <class F>
void with_threads_per_row(int tpr, F&& f) {
    dispatch_width<4, 8, 16, 32>(static_cast<size_t>(tpr), "V-cycle threads-per-row must be one of {4, 8, 16, 32}",
                                 std::forward<F>(f));
}

// Grid of `per_item` threads for each of `items` items, 256-thread blocks.
dim3 grid_for(int64_t items, int64_t per_item) {
    return dim3(static_cast<unsigned>((items * per_item + kBlock - 1) / kBlock));
}

}  // namespace

struct VCycleLevel {
    int n = 0;
    int nc = 0;
    int threads_per_row = 32;
    device_buffer<int> row_ptr, col_idx;
    device_buffer<__half> values_half;
    device_buffer<float> row_scale, dinv;
    device_buffer<int> p_row_ptr, p_col_idx;
    device_buffer<float> p_values;
    device_buffer<int> r_row_ptr, r_col_idx;
    device_buffer<float> r_values;
    device_buffer<float> b, x, r;     // single-vector work; b is absent on the finest level
    device_buffer<float> bk, xk, rk;  // block work, n x block_width; bk absent on the finest level
};

namespace {

// The three work vectors of a level for a cycle of width K: the single ones
// for K = 1, the block ones otherwise.
struct work {
    float* b;
    float* x;
    float* r;
};

template <int K>
work work_of(const VCycleLevel& l) {
    if constexpr (K == 1) return work{l.b.get(), l.x.get(), l.r.get()};
    else return work{l.bk.get(), l.xk.get(), l.rk.get()};
}

template <int K>
void jacobi_zero(const VCycleLevel& l, const float* g, float scale, float* out, cudaStream_t s) {
    const uint64_t count = static_cast<uint64_t>(l.n) * K;
    if (count == 0) return;
    launch(vc_jacobi_zero_kernel<K>, grid_for(static_cast<int64_t>(count), 1), dim3(kBlock), 0, s, count,
           l.dinv.get(), g, scale, out);
}

template <int K>
void cheby_step(const VCycleLevel& l, const float* g, const float* cur, const float* prev, float c_cur, float c_prev,
                float c_res, float* out, cudaStream_t s) {
    with_threads_per_row(l.threads_per_row, [&](auto tpr) {
        constexpr int T = decltype(tpr)::value;
        if (l.n <= 0) return;
        launch(vc_cheby_step_kernel<K, T>, grid_for(l.n, T), dim3(kBlock), 0, s, l.n, l.row_ptr.get(),
               l.col_idx.get(), l.values_half.get(), l.row_scale.get(), l.dinv.get(), g, cur, prev, c_cur, c_prev,
               c_res, out);
    });
}

template <int K>
void residual(const VCycleLevel& l, const float* x, const float* g, float* r, cudaStream_t s) {
    with_threads_per_row(l.threads_per_row, [&](auto tpr) {
        constexpr int T = decltype(tpr)::value;
        if (l.n <= 0) return;
        launch(vc_residual_kernel<K, T>, grid_for(l.n, T), dim3(kBlock), 0, s, l.n, l.row_ptr.get(),
               l.col_idx.get(), l.values_half.get(), l.row_scale.get(), x, g, r);
    });
}

template <int K>
void restrict_to(const VCycleLevel& l, const float* fine, float* coarse, cudaStream_t s) {
    if (l.nc <= 0) return;
    launch(vc_restrict_kernel<K>, grid_for(l.nc, kWarpRowLanes), dim3(kBlock), 0, s, l.nc, l.r_row_ptr.get(),
           l.r_col_idx.get(), l.r_values.get(), fine, coarse);
}

template <int K>
void prolongate(const VCycleLevel& l, const float* coarse, float* fine, cudaStream_t s) {
    if (l.n <= 0) return;
    launch(vc_prolongate_kernel<K>, grid_for(l.n, 1), dim3(kBlock), 0, s, l.n, l.p_row_ptr.get(), l.p_col_idx.get(),
           l.p_values.get(), coarse, fine);
}

template <int K>
void coarse_gemv(int m, const float* ainv, const float* g, float* out, cudaStream_t s) {
    if (m <= 0) return;
    launch(vc_coarse_gemv_kernel<K>, grid_for(m, kWarpRowLanes), dim3(kBlock), 0, s, m, ainv, g, out);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

NativeVCycle::NativeVCycle() : serial_(g_serial_counter.fetch_add(1) + 1) { set_smoother(1, 4.0f); }

NativeVCycle::~NativeVCycle() = default;

void NativeVCycle::set_smoother(int degree, float lower_ratio) {
    if (!levels_.empty()) throw std::runtime_error("NativeVCycle: set_smoother after add_level");
    if (static_cast<unsigned>(degree) - 1u > 7u)
        throw std::invalid_argument("NativeVCycle: smoother degree out of range");
    if (!(lower_ratio > 1.0f)) throw std::invalid_argument("NativeVCycle: smoother lower_ratio must exceed 1");
    // Chebyshev semi-iteration on the interval [q, 1] of dinv * A.
    const float q = 1.0f / lower_ratio;
    const float theta = (q + 1.0f) * 0.5f;
    const float delta = (1.0f - q) * 0.5f;
    for (int i = 0; i < 8; ++i) cheb_alpha_[i] = cheb_beta_[i] = cheb_gamma_[i] = 0.0f;
    inv_theta_ = 1.0f / theta;
    const float sigma = theta / delta;
    float rho = 1.0f / sigma;
    for (int i = 0; i < degree - 1; ++i) {
        const float rho_next = 1.0f / ((sigma + sigma) - rho);
        const float t = rho_next * rho;
        cheb_beta_[i] = -t;
        cheb_alpha_[i] = t + 1.0f;
        cheb_gamma_[i] = (rho_next + rho_next) / delta;
        rho = rho_next;
    }
    degree_ = degree;
}

void NativeVCycle::add_level(int n, int nnz, int nc, int pnnz, const int* row_ptr, const int* col_idx,
                             const float* values, const float* dinv, const int* p_row_ptr, const int* p_col_idx,
                             const float* p_values, const int* r_row_ptr, const int* r_col_idx,
                             const float* r_values) {
    if (finalized_) throw std::runtime_error("NativeVCycle: add_level after finalize");
    if (n < 1 || nc < 1 || nnz < 0 || pnnz < 0)
        throw std::invalid_argument("NativeVCycle: level dimensions must be positive");

    // Everything is built in a local level: a failure releases it whole and
    // leaves the hierarchy as it was.
    report_once([&] {
        VCycleLevel l;
        l.n = n;
        l.nc = nc;
        l.threads_per_row = choose_threads_per_row(n, nnz, multiprocessor_count());
        l.row_ptr = copy_in(row_ptr, int64_t{n} + 1, "level row_ptr");
        l.col_idx = copy_in(col_idx, nnz, "level col_idx");
        l.values_half = device_buffer<__half>(static_cast<size_t>(nnz), kTag, "level values");
        l.row_scale = device_buffer<float>(static_cast<size_t>(n), kTag, "level row_scale");
        launch(vc_pack_values_kernel, grid_for(n, 1), dim3(kBlock), 0, nullptr, n,
               static_cast<const int*>(l.row_ptr.get()), values, l.values_half.get(), l.row_scale.get());
        check_cuda(cudaGetLastError(), kTag, "pack values");
        check_cuda(cudaDeviceSynchronize(), kTag, "pack values");
        l.dinv = copy_in(dinv, n, "level dinv");
        l.p_row_ptr = copy_in(p_row_ptr, int64_t{n} + 1, "level P ptr");
        l.p_col_idx = copy_in(p_col_idx, pnnz, "level P idx");
        l.p_values = copy_in(p_values, pnnz, "level P val");
        l.r_row_ptr = copy_in(r_row_ptr, int64_t{nc} + 1, "level R ptr");
        l.r_col_idx = copy_in(r_col_idx, pnnz, "level R idx");
        l.r_values = copy_in(r_values, pnnz, "level R val");
        if (!levels_.empty()) l.b = device_buffer<float>(static_cast<size_t>(n), kTag, "level b");
        l.x = device_buffer<float>(static_cast<size_t>(n), kTag, "level x");
        l.r = device_buffer<float>(static_cast<size_t>(n), kTag, "level r");
        levels_.push_back(std::move(l));
    });
}

void NativeVCycle::set_coarse(int m, const float* ainv) {
    if (finalized_) throw std::runtime_error("NativeVCycle: set_coarse after finalize");
    if (m < 1) throw std::invalid_argument("NativeVCycle: coarse size must be positive");
    // All three buffers are acquired before any is replaced, so a failure
    // leaves the previous coarse level whole.
    report_once([&] {
        auto a = copy_in(ainv, static_cast<int64_t>(m) * m, "coarse ainv");
        device_buffer<float> b(static_cast<size_t>(m), kTag, "coarse b");
        device_buffer<float> x(static_cast<size_t>(m), kTag, "coarse x");
        ainv_ = std::move(a);
        coarse_b_ = std::move(b);
        coarse_x_ = std::move(x);
    });
    coarse_n_ = m;
}

void NativeVCycle::finalize() {
    if (coarse_n_ < 1) throw std::runtime_error("NativeVCycle: finalize without set_coarse");
    for (size_t i = 0; i < levels_.size(); ++i) {
        const int next = i + 1 < levels_.size() ? levels_[i + 1].n : coarse_n_;
        if (levels_[i].nc != next) throw std::runtime_error("NativeVCycle: inconsistent level dimensions");
    }
    finalized_ = true;
}

int NativeVCycle::n_levels() const { return static_cast<int>(levels_.size()); }

int NativeVCycle::level_rows(int i) const { return levels_.at(static_cast<size_t>(i)).n; }

int NativeVCycle::threads_per_row(int i) const { return levels_.at(static_cast<size_t>(i)).threads_per_row; }

int NativeVCycle::rows() const { return levels_.empty() ? coarse_n_ : levels_.front().n; }

void NativeVCycle::ensure_block_buffers(int k) {
    if (block_width_ >= k) return;
    // A failure leaves block_width 0, so that the next block cycle allocates again.
    block_width_ = 0;
    ++block_generation_;
    report_once([&] {
        for (size_t i = 0; i < levels_.size(); ++i) {
            VCycleLevel& l = levels_[i];
            l.bk.reset();
            l.xk.reset();
            l.rk.reset();
            const size_t count = static_cast<size_t>(l.n) * k;
            if (i > 0) l.bk = device_buffer<float>(count, kTag, "level bk");
            l.xk = device_buffer<float>(count, kTag, "level xk");
            l.rk = device_buffer<float>(count, kTag, "level rk");
        }
        coarse_bk_.reset();
        coarse_xk_.reset();
        const size_t count = static_cast<size_t>(coarse_n_) * k;
        coarse_bk_ = device_buffer<float>(count, kTag, "coarse bk");
        coarse_xk_ = device_buffer<float>(count, kTag, "coarse xk");
    });
    block_width_ = k;
}

// ---------------------------------------------------------------------------
// Application
// ---------------------------------------------------------------------------

void NativeVCycle::apply(int n, const float* b, float* x, cudaStream_t stream) {
    if (!finalized_) throw std::runtime_error("NativeVCycle: apply before finalize");
    if (n != rows()) throw std::runtime_error("NativeVCycle: size mismatch");
    cycle<1>(b, x, stream);
}

void NativeVCycle::apply_block(int n, int k, const float* b, float* x, cudaStream_t stream) {
    if (!finalized_) throw std::runtime_error("NativeVCycle: apply_block before finalize");
    if (n != rows()) throw std::runtime_error("NativeVCycle: size mismatch");
    // k = 1 grows the block buffers too, then runs the single-vector cycle.
    with_block_width(static_cast<size_t>(k), "V-cycle block apply supports k in {2, 4, 8}", [&](auto width) {
        ensure_block_buffers(decltype(width)::value);
        cycle<decltype(width)::value>(b, x, stream);
    });
}

// Pre-smoothing from a zero iterate on g: y_1 = inv_theta dinv g, then the
// three-term steps, alternating between x and r so that y_d ends in x.
template <int K>
void NativeVCycle::presmooth(const VCycleLevel& l, const float* g, cudaStream_t s) const {
    const work w = work_of<K>(l);
    float* first = degree_ % 2 == 1 ? w.x : w.r;
    float* second = degree_ % 2 == 1 ? w.r : w.x;
    jacobi_zero<K>(l, g, inv_theta_, first, s);
    for (int j = 1; j < degree_; ++j) {
        const float* cur = j % 2 == 1 ? first : second;
        float* out = j % 2 == 1 ? second : first;
        const float* prev = j == 1 ? cur : out;
        const float c_prev = j == 1 ? 0.0f : cheb_beta_[j - 1];
        cheby_step<K>(l, g, cur, prev, cheb_alpha_[j - 1], c_prev, cheb_gamma_[j - 1], out, s);
    }
}

// Post-smoothing from the corrected x on g: z_1 = x + inv_theta dinv (g - A x)
// into r, then the three-term steps alternating x and r. The last step writes
// `last` when it is given (the caller's output on the finest level). Returns
// the buffer that holds z_d.
template <int K>
float* NativeVCycle::postsmooth(const VCycleLevel& l, const float* g, float* last, cudaStream_t s) const {
    const work w = work_of<K>(l);
    auto target = [&](int j, float* usual) { return j == degree_ - 1 && last ? last : usual; };
    float* out = target(0, w.r);
    cheby_step<K>(l, g, w.x, w.x, 1.0f, 0.0f, inv_theta_, out, s);
    for (int j = 1; j < degree_; ++j) {
        const float* cur = j % 2 == 1 ? w.r : w.x;
        const float* prev = j % 2 == 1 ? w.x : w.r;
        out = target(j, j % 2 == 1 ? w.x : w.r);
        cheby_step<K>(l, g, cur, prev, cheb_alpha_[j - 1], cheb_beta_[j - 1], cheb_gamma_[j - 1], out, s);
    }
    return out;
}

template <int K>
void NativeVCycle::cycle(const float* b, float* x, cudaStream_t s) {
    float* cb = K == 1 ? coarse_b_.get() : coarse_bk_.get();
    float* cx = K == 1 ? coarse_x_.get() : coarse_xk_.get();
    const size_t L = levels_.size();
    if (L == 0) {
        coarse_gemv<K>(coarse_n_, ainv_.get(), b, x, s);
        return;
    }
    auto rhs = [&](size_t i) -> const float* { return i == 0 ? b : work_of<K>(levels_[i]).b; };
    for (size_t i = 0; i < L; ++i) {
        const VCycleLevel& l = levels_[i];
        const work w = work_of<K>(l);
        presmooth<K>(l, rhs(i), s);
        residual<K>(l, w.x, rhs(i), w.r, s);
        restrict_to<K>(l, w.r, i + 1 < L ? work_of<K>(levels_[i + 1]).b : cb, s);
    }
    coarse_gemv<K>(coarse_n_, ainv_.get(), cb, cx, s);
    const float* e = cx;
    for (size_t i = L; i-- > 0;) {
        const VCycleLevel& l = levels_[i];
        prolongate<K>(l, e, work_of<K>(l).x, s);
        e = postsmooth<K>(l, rhs(i), i == 0 ? x : nullptr, s);
    }
}

}  // namespace stimfield
