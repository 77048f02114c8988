// E-field reconstruction: one thread per tetrahedron. The potential gradient
// and the magnitude follow one fixed operation order, shared by the single
// and the block kernel, so that block columns equal single calls bit for bit.
#include <stdexcept>

#include "device/device.h"
#include "device/launch.h"
#include "module/checks.h"
#include "module/launch_default.h"
#include "recovery/reconstruct.h"
#include "recovery/reconstruct_kernels.h"

namespace {

// E and |E| of tetrahedron t for one placement, from the potentials at its
// four nodes and its twelve widened gradient values (corner-major, xyz).
__device__ __forceinline__ void store_element_field(const double (&vn)[4], const double (&gd)[12],
                                                    const float* __restrict__ dadt, float* __restrict__ e,
                                                    float* __restrict__ magn, int t) {
    const size_t row = 3 * static_cast<size_t>(t);
    double ec[3];
    for (int c = 0; c < 3; ++c) {
        double s = fma(vn[0], gd[c], 0.0);
        s = fma(vn[1], gd[3 + c], s);
        s = fma(vn[2], gd[6 + c], s);
        s = fma(vn[3], gd[9 + c], s);
        ec[c] = (-s) - static_cast<double>(__ldg(&dadt[row + c]));
        e[row + c] = static_cast<float>(ec[c]);
    }
    // Magnitude from the float64 components.
    double q = ec[1] * ec[1];
    q = fma(ec[0], ec[0], q);
    q = fma(ec[2], ec[2], q);
    magn[t] = static_cast<float>(sqrt(q));
}

// Node indices and widened gradients of tetrahedron t.
__device__ __forceinline__ void load_element(const int* __restrict__ tet_nodes, const float* __restrict__ g, int t,
                                             int (&nd)[4], double (&gd)[12]) {
    const int* row = tet_nodes + 4 * static_cast<size_t>(t);
    for (int i = 0; i < 4; ++i) nd[i] = __ldg(&row[i]);
    const float* gt = g + 12 * static_cast<size_t>(t);
    for (int i = 0; i < 12; ++i) gd[i] = static_cast<double>(__ldg(&gt[i]));
}

}  // namespace

__global__ void __launch_bounds__(256)
reconstruct_kernel(const double* __restrict__ v, const int* __restrict__ tet_nodes, const float* __restrict__ g,
                   const float* __restrict__ dadt_elm, float* __restrict__ e_out, float* __restrict__ magn_out,
                   int n_tet) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= n_tet) return;
    int nd[4];
    double gd[12];
    load_element(tet_nodes, g, t, nd, gd);
    double vn[4];
    for (int i = 0; i < 4; ++i) vn[i] = __ldg(&v[nd[i]]);
    store_element_field(vn, gd, dadt_elm, e_out, magn_out, t);
}
REGISTER_KERNEL(reconstruct_kernel, 256, plain);

__global__ void __launch_bounds__(256)
reconstruct_block_kernel(const double* __restrict__ v_block, const int* __restrict__ tet_nodes,
                         const float* __restrict__ g, stimfield::ptr8<const float> dadt_elm,
                         stimfield::ptr8<float> e_out, stimfield::ptr8<float> magn_out, int n_tet, int k) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= n_tet || k < 1) return;
    int nd[4];
    double gd[12];
    load_element(tet_nodes, g, t, nd, gd);
    // Unrolled so that every pointer entry is read with a constant index: a
    // run-time index would copy the pointer arrays to the stack.
#pragma unroll
    for (int j = 0; j < 8; ++j) {
        if (j >= k) break;
        double vn[4];
        for (int i = 0; i < 4; ++i) vn[i] = __ldg(&v_block[static_cast<size_t>(nd[i]) * k + j]);
        store_element_field(vn, gd, dadt_elm.p[j], e_out.p[j], magn_out.p[j], t);
    }
}
REGISTER_KERNEL(reconstruct_block_kernel, 256, plain);

namespace stimfield {

void reconstruct_e(array_ref<const double, 1> v, array_ref<const int, 2> tet_nodes, array_ref<const float, 3> g,
                   array_ref<const float, 2> dadt_elm, array_ref<float, 2> e_out, array_ref<float, 1> magn_out,
                   cudaStream_t stream) {
    const int64_t n_tet = tet_nodes.shape[0];
    require(tet_nodes.shape[1] == 4, "reconstruct_e: tet_nodes must be (n_tet, 4)");
    require(holds_rows(e_out, n_tet, 3), "reconstruct_e: e_out must have 3 columns and at least n_tet rows");
    require(holds_rows(magn_out, n_tet), "reconstruct_e: magn_out must hold at least one entry per tet");
    launch_default(reconstruct_kernel, n_tet, stream, v.data, tet_nodes.data, g.data, dadt_elm.data, e_out.data,
                   magn_out.data, static_cast<int>(n_tet));
}

void reconstruct_e_block(array_ref<const double, 2> v_block, array_ref<const int, 2> tet_nodes,
                         array_ref<const float, 3> g, const std::vector<array_ref<const float, 2>>& dadt_elm,
                         const std::vector<array_ref<float, 2>>& e_out,
                         const std::vector<array_ref<float, 1>>& magn_out, cudaStream_t stream) {
    const size_t k = dadt_elm.size();
    if (k < 1 || k > 8 || e_out.size() != k || magn_out.size() != k ||
        v_block.shape[1] != static_cast<int64_t>(k))
        throw std::invalid_argument("reconstruct_e_block: bad list sizes");
    const int64_t n_tet = tet_nodes.shape[0];
    require(tet_nodes.shape[1] == 4, "reconstruct_e_block: tet_nodes must be (n_tet, 4)");
    require(holds_rows(e_out, n_tet, 3),
            "reconstruct_e_block: every e_out must have 3 columns and at least n_tet rows");
    require(holds_rows(magn_out, n_tet), "reconstruct_e_block: every magn_out must hold at least one entry per tet");
    const auto dadt = make_ptr8(dadt_elm);
    const auto e = make_ptr8(e_out);
    const auto m = make_ptr8(magn_out);
    launch_default(reconstruct_block_kernel, n_tet, stream, v_block.data, tet_nodes.data, g.data, dadt, e, m,
                   static_cast<int>(n_tet), static_cast<int>(k));
}

}  // namespace stimfield
