// P1 basis-function gradients and element volumes.
#pragma once

#include "module/conventions.h"

namespace stimfield {

// Validates the shapes of g (n_tet, 4, 3) and vols (n_tet,), then enqueues
// one thread per tetrahedron on stream. Does not synchronise.
void p1_gradients(array_ref<const double, 2> nodes_mm, array_ref<const int, 2> tet_nodes,
                  array_ref<double, 3> g, array_ref<double, 1> vols, cudaStream_t stream);

}  // namespace stimfield
