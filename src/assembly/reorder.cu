// Smallest permuted node index of each tetrahedron, one thread per tetrahedron.
#include <stdexcept>

#include "device/device.h"
#include "device/launch.h"
#include "assembly/reorder.h"
#include "module/launch_default.h"

namespace {

// Row-major (n, 4) int32 view: rows are 16-byte aligned and read as one vector.
struct tet_rows {
    const int* data;
    int n;

    __device__ int4 row(int t) const { return __ldg(reinterpret_cast<const int4*>(data) + t); }
};

}  // namespace

__global__ void __launch_bounds__(256)
tet_lowest_node_kernel(const int* __restrict__ inverse, tet_rows tets, int* __restrict__ lowest, int n_tet) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= n_tet) return;
    const int4 r = tets.row(t);
    lowest[t] = min(min(__ldg(&inverse[r.x]), __ldg(&inverse[r.y])), min(__ldg(&inverse[r.z]), __ldg(&inverse[r.w])));
}
REGISTER_KERNEL(tet_lowest_node_kernel, 256, plain);

namespace stimfield {

void tet_lowest_node(array_ref<const int, 1> inverse, array_ref<const int, 2> tet_nodes,
                     array_ref<int, 1> lowest, cudaStream_t stream) {
    if (tet_nodes.shape[1] != 4 || tet_nodes.shape[0] != lowest.shape[0])
        throw std::invalid_argument("tet_lowest_node: tet_nodes must be (n_tet, 4) and lowest (n_tet,)");
    const int64_t n_tet = tet_nodes.shape[0];
    if (n_tet < 1) return;
    const tet_rows tets{tet_nodes.data, static_cast<int>(n_tet)};
    launch(tet_lowest_node_kernel, dim3(default_grid(n_tet)), dim3(default_block), 0, stream, inverse.data, tets,
           lowest.data, static_cast<int>(n_tet));
    check_cuda(cudaGetLastError(), "reorder", "tet lowest node launch");
}

}  // namespace stimfield
