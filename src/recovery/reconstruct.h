// Element field E = -grad v - dA/dt and its magnitude, for one placement or a
// block of up to eight.
#pragma once

#include <vector>

#include "module/conventions.h"

namespace stimfield {

// One thread per tetrahedron on stream; checks nothing beyond conversion.
void reconstruct_e(array_ref<const double, 1> v, array_ref<const int, 2> tet_nodes, array_ref<const float, 3> g,
                   array_ref<const float, 2> dadt_elm, array_ref<float, 2> e_out, array_ref<float, 1> magn_out,
                   cudaStream_t stream);

// k = dadt_elm.size() placements; v_block is row-major (n_nodes, k). Column j
// equals reconstruct_e on column j bit for bit.
void reconstruct_e_block(array_ref<const double, 2> v_block, array_ref<const int, 2> tet_nodes,
                         array_ref<const float, 3> g, const std::vector<array_ref<const float, 2>>& dadt_elm,
                         const std::vector<array_ref<float, 2>>& e_out,
                         const std::vector<array_ref<float, 1>>& magn_out, cudaStream_t stream);

}  // namespace stimfield
