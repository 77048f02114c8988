// Element dA/dt: the mean of the four corner values, summed in corner order
// in IEEE float32 (subnormals kept).
#include <stdexcept>

#include "coil/dadt_element.h"
#include "coil/dadt_element_kernels.h"
#include "device/device.h"
#include "device/launch.h"
#include "module/launch_default.h"

__global__ void __launch_bounds__(256)
dadt_element_average_kernel(const float* __restrict__ dadt_nodes, const int* __restrict__ tet_nodes,
                            float* __restrict__ out, int n_tet) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= n_tet) return;
    const int* tet = tet_nodes + 4 * static_cast<size_t>(t);
    const float* d0 = dadt_nodes + 3 * static_cast<size_t>(__ldg(&tet[0]));
    const float* d1 = dadt_nodes + 3 * static_cast<size_t>(__ldg(&tet[1]));
    const float* d2 = dadt_nodes + 3 * static_cast<size_t>(__ldg(&tet[2]));
    const float* d3 = dadt_nodes + 3 * static_cast<size_t>(__ldg(&tet[3]));
    float* o = out + 3 * static_cast<size_t>(t);
#pragma unroll
    for (int c = 0; c < 3; ++c)
        o[c] = (((__ldg(&d0[c]) + __ldg(&d1[c])) + __ldg(&d2[c])) + __ldg(&d3[c])) * 0.25f;
}
REGISTER_KERNEL(dadt_element_average_kernel, 256, plain);

namespace stimfield {

void dadt_node_to_element(array_ref<const float, 2> dadt_nodes, array_ref<const int, 2> tet_nodes,
                          array_ref<float, 2> out, cudaStream_t stream) {
    const int64_t n_tet = tet_nodes.shape[0];
    if (dadt_nodes.shape[1] != 3)
        throw std::invalid_argument("dadt_node_to_element: dadt_nodes must be (n_nodes, 3)");
    if (tet_nodes.shape[1] != 4) throw std::invalid_argument("dadt_node_to_element: tet_nodes must be (n_tet, 4)");
    if (out.shape[0] != n_tet || out.shape[1] != 3)
        throw std::invalid_argument("dadt_node_to_element: out must be (n_tet, 3)");
    launch_default(dadt_element_average_kernel, n_tet, stream, dadt_nodes.data, tet_nodes.data, out.data,
                   static_cast<int>(n_tet));
}

}  // namespace stimfield
