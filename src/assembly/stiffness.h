// Values of the P1 stiffness matrix in a given sparsity pattern.
#pragma once

#include "module/conventions.h"

namespace stimfield {

// One thread per row: zeroes the row of data, then accumulates
// scale[t] * (g_i . g_m) over the node's corners (node2corner CSR order) and
// the four corners m of each tetrahedron. No validation, no synchronisation.
void assemble_stiffness_values(array_ref<const double, 3> g, array_ref<const double, 1> scale,
                               array_ref<const int, 2> tet_nodes, array_ref<const int, 1> ptr,
                               array_ref<const int, 1> idx, array_ref<const int, 1> indptr,
                               array_ref<const int, 1> indices, array_ref<double, 1> data, cudaStream_t stream);

}  // namespace stimfield
