// Stiffness matrix values: one thread per row gathers the contributions of
// the tetrahedra around its node in node2corner order, so every row has one
// writer and a fixed summation order. float64 throughout.
#include "device/device.h"
#include "device/launch.h"
#include "assembly/stiffness.h"
#include "assembly/stiffness_kernels.h"
#include "module/checks.h"
#include "module/launch_default.h"

__global__ void __launch_bounds__(256)
stiffness_rows_kernel(const double* __restrict__ g, const double* __restrict__ scale,
                      const int* __restrict__ tet_nodes, const int* __restrict__ ptr, const int* __restrict__ idx,
                      const int* __restrict__ indptr, const int* __restrict__ indices, double* __restrict__ data,
                      int n_rows) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_rows) return;

    const int rs = __ldg(&indptr[i]), re = __ldg(&indptr[i + 1]);
    for (int p = rs; p < re; ++p) data[p] = 0.0;

    const int qe = __ldg(&ptr[i + 1]);
    for (int q = __ldg(&ptr[i]); q < qe; ++q) {
        const int c = __ldg(&idx[q]);
        const int t = c >> 2;
        // The gradient of node i's own corner in t.
        const double* gi = g + 3 * static_cast<size_t>(c);
        const double gix = __ldg(&gi[0]), giy = __ldg(&gi[1]), giz = __ldg(&gi[2]);
        const double s = __ldg(&scale[t]);
        const double* gt = g + 12 * static_cast<size_t>(t);
        const int* nodes = tet_nodes + 4 * static_cast<size_t>(t);
        for (int m = 0; m < 4; ++m) {
            const double* gm = gt + 3 * m;
            const double dot = fma(giz, __ldg(&gm[2]), fma(gix, __ldg(&gm[0]), giy * __ldg(&gm[1])));
            const int j = __ldg(&nodes[m]);
            // First position of the row whose column is not below j.
            int lo = rs, hi = re;
            while (lo < hi) {
                const int mid = lo + static_cast<int>(static_cast<unsigned>(hi - lo) >> 1);
                if (__ldg(&indices[mid]) < j)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            // A pattern missing column j breaks the contract; the bound keeps
            // such a write inside this thread's own row.
            if (lo < re) data[lo] = fma(s, dot, data[lo]);
        }
    }
}
REGISTER_KERNEL(stiffness_rows_kernel, 256, plain);

namespace stimfield {

void assemble_stiffness_values(array_ref<const double, 3> g, array_ref<const double, 1> scale,
                               array_ref<const int, 2> tet_nodes, array_ref<const int, 1> ptr,
                               array_ref<const int, 1> idx, array_ref<const int, 1> indptr,
                               array_ref<const int, 1> indices, array_ref<double, 1> data, cudaStream_t stream) {
    require(tet_nodes.shape[1] == 4, "assemble_stiffness_values: tet_nodes must be (n_tet, 4)");
    require(data.shape[0] >= indices.shape[0],
            "assemble_stiffness_values: data must hold at least one entry per nonzero");
    const int64_t n_rows = indptr.shape[0] - 1;
    launch_default(stiffness_rows_kernel, n_rows, stream, g.data, scale.data, tet_nodes.data, ptr.data, idx.data,
                   indptr.data, indices.data, data.data, static_cast<int>(n_rows));
}

}  // namespace stimfield
