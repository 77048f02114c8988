// Sort key of the Morton layout of the tetrahedra.
#pragma once

#include "module/conventions.h"

namespace stimfield {

// lowest[t] = min over the four corners of inverse[tet_nodes[t][i]]. Checks
// the launch; does not synchronise.
void tet_lowest_node(array_ref<const int, 1> inverse, array_ref<const int, 2> tet_nodes,
                     array_ref<int, 1> lowest, cudaStream_t stream);

}  // namespace stimfield
