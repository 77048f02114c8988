// Nodal dA/dt averaged onto tetrahedra.
#pragma once

#include "module/conventions.h"

namespace stimfield {

// Checks that dadt_nodes is (n_nodes, 3), tet_nodes (n_tet, 4) and out
// (n_tet, 3), then enqueues one thread per tetrahedron on stream. Does not
// synchronise.
void dadt_node_to_element(array_ref<const float, 2> dadt_nodes, array_ref<const int, 2> tet_nodes,
                          array_ref<float, 2> out, cudaStream_t stream);

}  // namespace stimfield
