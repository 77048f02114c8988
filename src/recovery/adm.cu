// Reciprocity helpers. Each output row has one writer and every sum runs in
// CSR order inside that thread: no atomics, reproducible bits.
#include <stdexcept>

#include "device/device.h"
#include "device/launch.h"
#include "module/checks.h"
#include "module/launch_default.h"
#include "recovery/adm.h"

__global__ void __launch_bounds__(256)
element_weight_kernel(const double* __restrict__ values, const int* __restrict__ tet_nodes,
                      const float* __restrict__ g, const float* __restrict__ neg_vc, double* __restrict__ w_e,
                      int n) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= n) return;
    const int* row = tet_nodes + 4 * static_cast<size_t>(t);
    double vn[4];
    for (int i = 0; i < 4; ++i) vn[i] = __ldg(&values[__ldg(&row[i])]);
    const float* gt = g + 12 * static_cast<size_t>(t);
    const double scale = -static_cast<double>(__ldg(&neg_vc[t]));
    for (int c = 0; c < 3; ++c) {
        // The gradient sum of the E reconstruction, in the same order.
        double s = fma(vn[0], static_cast<double>(__ldg(&gt[c])), 0.0);
        for (int i = 1; i < 4; ++i) s = fma(vn[i], static_cast<double>(__ldg(&gt[3 * i + c])), s);
        w_e[3 * static_cast<size_t>(t) + c] = s * scale;
    }
}
REGISTER_KERNEL(element_weight_kernel, 256, plain);

__global__ void __launch_bounds__(256)
node_gather_kernel(const double* __restrict__ corner, const int* __restrict__ ptr, const int* __restrict__ idx,
                   double* __restrict__ out, int n) {
    const int v = blockIdx.x * blockDim.x + threadIdx.x;
    if (v >= n) return;
    const int end = __ldg(&ptr[v + 1]);
    double s = 0.0;
    for (int j = __ldg(&ptr[v]); j < end; ++j) s = s + __ldg(&corner[__ldg(&idx[j])]);
    out[v] = s;
}
REGISTER_KERNEL(node_gather_kernel, 256, plain);

__global__ void __launch_bounds__(256)
node_scatter3_kernel(const double* __restrict__ w_e, const int* __restrict__ ptr, const int* __restrict__ idx,
                     double* __restrict__ node_w, int n) {
    const int v = blockIdx.x * blockDim.x + threadIdx.x;
    if (v >= n) return;
    const int end = __ldg(&ptr[v + 1]);
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (int j = __ldg(&ptr[v]); j < end; ++j) {
        const double* we = w_e + 3 * static_cast<size_t>(__ldg(&idx[j]) >> 2);
        sx = sx + __ldg(&we[0]);
        sy = sy + __ldg(&we[1]);
        sz = sz + __ldg(&we[2]);
    }
    double* out = node_w + 3 * static_cast<size_t>(v);
    out[0] = sx * 0.25;
    out[1] = sy * 0.25;
    out[2] = sz * 0.25;
}
REGISTER_KERNEL(node_scatter3_kernel, 256, plain);

namespace stimfield {

void element_weight(array_ref<const double, 1> values, array_ref<const int, 2> tet_nodes,
                    array_ref<const float, 3> g, array_ref<const float, 1> neg_vc, array_ref<double, 2> w_e,
                    cudaStream_t stream) {
    const int64_t n = tet_nodes.shape[0];
    require(tet_nodes.shape[1] == 4, "element_weight: tet_nodes must be (n_tet, 4)");
    require(holds_rows(w_e, n, 3), "element_weight: w_e must have 3 columns and at least n_tet rows");
    launch_default(element_weight_kernel, n, stream, values.data, tet_nodes.data, g.data, neg_vc.data, w_e.data,
                   static_cast<int>(n));
}

void node_gather(array_ref<const double, 1> corner, array_ref<const int, 1> ptr, array_ref<const int, 1> idx,
                 array_ref<double, 1> out, cudaStream_t stream) {
    if (out.shape[0] != ptr.shape[0] - 1)
        throw std::invalid_argument("node_gather: out must have one entry per node");
    const int64_t n = ptr.shape[0] - 1;
    launch_default(node_gather_kernel, n, stream, corner.data, ptr.data, idx.data, out.data, static_cast<int>(n));
}

void node_scatter3(array_ref<const double, 2> w_e, array_ref<const int, 1> ptr, array_ref<const int, 1> idx,
                   array_ref<double, 2> node_w, cudaStream_t stream) {
    const int64_t n = ptr.shape[0] - 1;
    require(holds_rows(node_w, n, 3), "node_scatter3: node_w must have 3 columns and at least n_nodes rows");
    launch_default(node_scatter3_kernel, n, stream, w_e.data, ptr.data, idx.data, node_w.data, static_cast<int>(n));
}

}  // namespace stimfield
