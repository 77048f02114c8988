// Host body of dadt_element_average_kernel (CPU build only): the kernel's
// threads of a range of blocks as one loop over their tetrahedra, without the
// per-thread dispatch of a plain launch. The sum is the kernel's expression,
// built with the kernel's floating-point options (IEEE, no contraction).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "coil/dadt_element_kernels.h"
#include "simt/host_body.h"

namespace {

void dadt_element_average_host(const simt::block_range& r, const float* dadt_nodes, const int* tet_nodes,
                               float* out, int n_tet) {
    if (r.grid.y != 1 || r.grid.z != 1 || r.block.y != 1 || r.block.z != 1)
        throw std::logic_error("dadt_element host body: launch is not a one-dimensional grid");
    const int64_t first = static_cast<int64_t>(r.begin) * r.block.x;
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(r.end) * r.block.x, n_tet);
    for (int64_t t = first; t < last; ++t) {
        const int* tet = tet_nodes + 4 * static_cast<size_t>(t);
        const float* d0 = dadt_nodes + 3 * static_cast<size_t>(tet[0]);
        const float* d1 = dadt_nodes + 3 * static_cast<size_t>(tet[1]);
        const float* d2 = dadt_nodes + 3 * static_cast<size_t>(tet[2]);
        const float* d3 = dadt_nodes + 3 * static_cast<size_t>(tet[3]);
        float* o = out + 3 * static_cast<size_t>(t);
        for (int c = 0; c < 3; ++c) o[c] = (((d0[c] + d1[c]) + d2[c]) + d3[c]) * 0.25f;
    }
}

}  // namespace

SIMT_REGISTER_HOST_BODY(dadt_element_average_kernel, dadt_element_average_host);
