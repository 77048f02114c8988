// Right-hand-side assembly: b[v] = sum over the corners c of node v of
// neg_vc[t] * dadt_elm[t] . g[c] (t = c >> 2), one writer per node and the
// node2corner order as summation order. float32 throughout.
#include <stdexcept>

#include "device/device.h"
#include "device/launch.h"
#include "assembly/rhs.h"
#include "assembly/rhs_kernels.h"
#include "module/launch_default.h"

using stimfield::ptr8;

__global__ void __launch_bounds__(256)
rhs_kernel(const float* __restrict__ dadt_elm, const float* __restrict__ g, const float* __restrict__ neg_vc,
           const int* __restrict__ ptr, const int* __restrict__ idx, float* __restrict__ b, int n_nodes) {
    const int v = blockIdx.x * blockDim.x + threadIdx.x;
    if (v >= n_nodes) return;
    float acc = 0.0f;
    const int pe = __ldg(&ptr[v + 1]);
    for (int p = __ldg(&ptr[v]); p < pe; ++p) {
        const int c = __ldg(&idx[p]);
        const int t = c >> 2;
        const float* a = dadt_elm + 3 * static_cast<size_t>(t);
        const float* gc = g + 3 * static_cast<size_t>(c);
        const float dot = fmaf(__ldg(&a[2]), __ldg(&gc[2]),
                               fmaf(__ldg(&a[0]), __ldg(&gc[0]), __ldg(&a[1]) * __ldg(&gc[1])));
        acc = fmaf(__ldg(&neg_vc[t]), dot, acc);
    }
    b[v] = acc;
}
REGISTER_KERNEL(rhs_kernel, 256, plain);

// q[c] = A . (w G): the gradient is scaled first, then dotted.
__global__ void __launch_bounds__(256)
rhs_corner_kernel(const float* __restrict__ dadt_elm, const float* __restrict__ g, const float* __restrict__ neg_vc,
                  float* __restrict__ q, int n_corners) {
    const int c = blockIdx.x * blockDim.x + threadIdx.x;
    if (c >= n_corners) return;
    const int t = c >> 2;
    const float w = __ldg(&neg_vc[t]);
    const float* a = dadt_elm + 3 * static_cast<size_t>(t);
    const float* gc = g + 3 * static_cast<size_t>(c);
    const float wx = w * __ldg(&gc[0]), wy = w * __ldg(&gc[1]), wz = w * __ldg(&gc[2]);
    q[c] = fmaf(__ldg(&a[2]), wz, fmaf(__ldg(&a[0]), wx, __ldg(&a[1]) * wy));
}
REGISTER_KERNEL(rhs_corner_kernel, 256, plain);

__global__ void __launch_bounds__(256)
rhs_gather_kernel(const float* __restrict__ q, const int* __restrict__ ptr, const int* __restrict__ idx,
                  float* __restrict__ b, int n_nodes) {
    const int v = blockIdx.x * blockDim.x + threadIdx.x;
    if (v >= n_nodes) return;
    float acc = 0.0f;
    const int pe = __ldg(&ptr[v + 1]);
    for (int p = __ldg(&ptr[v]); p < pe; ++p) acc = acc + __ldg(&q[__ldg(&idx[p])]);
    b[v] = acc;
}
REGISTER_KERNEL(rhs_gather_kernel, 256, plain);

// The corner pass for k placements: the scaled gradient is formed once and
// dotted with each placement's dA/dt (same products as rhs_corner_kernel,
// multiplicands swapped, which is exact).
__global__ void __launch_bounds__(256)
rhs_corner_block_kernel(ptr8<const float> dadt_elm, const float* __restrict__ g, const float* __restrict__ neg_vc,
                        float* __restrict__ q_block, int n_corners, int k) {
    const int c = blockIdx.x * blockDim.x + threadIdx.x;
    if (c >= n_corners) return;
    const int t = c >> 2;
    const float w = __ldg(&neg_vc[t]);
    const float* gc = g + 3 * static_cast<size_t>(c);
    const float wx = w * __ldg(&gc[0]), wy = w * __ldg(&gc[1]), wz = w * __ldg(&gc[2]);
    float* out = q_block + static_cast<size_t>(c) * k;
    // Unrolled so that every pointer entry is read with a constant index: a
    // run-time index would copy the eight pointers to the stack.
#pragma unroll
    for (int j = 0; j < 8; ++j) {
        if (j >= k) break;
        const float* a = dadt_elm.p[j] + 3 * static_cast<size_t>(t);
        out[j] = fmaf(wz, __ldg(&a[2]), fmaf(wx, __ldg(&a[0]), wy * __ldg(&a[1])));
    }
}
REGISTER_KERNEL(rhs_corner_block_kernel, 256, plain);

// The node pass for k placements, with k accumulators per thread.
__global__ void __launch_bounds__(256)
rhs_gather_block_kernel(const float* __restrict__ q_block, const int* __restrict__ ptr,
                        const int* __restrict__ idx, float* __restrict__ b_block, int n_nodes, int k) {
    const int v = blockIdx.x * blockDim.x + threadIdx.x;
    if (v >= n_nodes) return;
    float acc[8];
#pragma unroll
    for (int j = 0; j < 8; ++j) acc[j] = 0.0f;
    const int pe = __ldg(&ptr[v + 1]);
    for (int p = __ldg(&ptr[v]); p < pe; ++p) {
        const float* q = q_block + static_cast<size_t>(__ldg(&idx[p])) * k;
#pragma unroll
        for (int j = 0; j < 8; ++j)
            if (j < k) acc[j] = acc[j] + __ldg(&q[j]);
    }
    float* out = b_block + static_cast<size_t>(v) * k;
#pragma unroll
    for (int j = 0; j < 8; ++j)
        if (j < k) out[j] = acc[j];
}
REGISTER_KERNEL(rhs_gather_block_kernel, 256, plain);

namespace stimfield {

namespace {
constexpr const char* kTag = "rhs";
}

void rhs_assemble(array_ref<const float, 2> dadt_elm, array_ref<const float, 3> g,
                  array_ref<const float, 1> neg_vc, array_ref<const int, 1> ptr, array_ref<const int, 1> idx,
                  array_ref<float, 1> b, cudaStream_t stream) {
    const int64_t n_nodes = b.shape[0];
    launch_default(rhs_kernel, n_nodes, stream, dadt_elm.data, g.data, neg_vc.data, ptr.data, idx.data, b.data,
                   static_cast<int>(n_nodes));
}

void rhs_assemble_staged(array_ref<const float, 2> dadt_elm, array_ref<const float, 3> g,
                         array_ref<const float, 1> neg_vc, array_ref<const int, 1> ptr,
                         array_ref<const int, 1> idx, array_ref<float, 1> b, cudaStream_t stream) {
    const int64_t n_nodes = b.shape[0];
    const int64_t n_corners = 4 * dadt_elm.shape[0];
    stream_buffer<float> q(static_cast<size_t>(n_corners), stream, kTag, "mallocAsync(q)");
    launch_default(rhs_corner_kernel, n_corners, stream, dadt_elm.data, g.data, neg_vc.data, q.get(),
                   static_cast<int>(n_corners));
    launch_default(rhs_gather_kernel, n_nodes, stream, static_cast<const float*>(q.get()), ptr.data, idx.data,
                   b.data, static_cast<int>(n_nodes));
    q.release(kTag, "freeAsync(q)");
}

void rhs_assemble_staged_block(const std::vector<array_ref<const float, 2>>& dadt_elm,
                               array_ref<const float, 3> g, array_ref<const float, 1> neg_vc,
                               array_ref<const int, 1> ptr, array_ref<const int, 1> idx,
                               array_ref<float, 2> b_block, cudaStream_t stream) {
    const int k = static_cast<int>(dadt_elm.size());
    if (dadt_elm.empty() || dadt_elm.size() > 8 || b_block.shape[1] != k)
        throw std::invalid_argument("rhs_assemble_staged_block: bad list sizes");
    const ptr8<const float> block = make_ptr8(dadt_elm);

    const int64_t n_nodes = b_block.shape[0];
    const int64_t n_corners = 4 * dadt_elm[0].shape[0];
    stream_buffer<float> q_block(static_cast<size_t>(n_corners) * k, stream, kTag, "mallocAsync(q_block)");
    launch_default(rhs_corner_block_kernel, n_corners, stream, block, g.data, neg_vc.data, q_block.get(),
                   static_cast<int>(n_corners), k);
    launch_default(rhs_gather_block_kernel, n_nodes, stream, static_cast<const float*>(q_block.get()), ptr.data,
                   idx.data, b_block.data, static_cast<int>(n_nodes), k);
    q_block.release(kTag, "freeAsync(q_block)");
}

}  // namespace stimfield
