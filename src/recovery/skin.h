// Smoothed unit normals of a skin triangle surface.
#pragma once

#include "module/conventions.h"

namespace stimfield {

// Checks the shapes of tris, out and node_idx, then runs the smoothing on
// stream with scratch of its own and synchronises the stream before
// returning. The scratch is freed on every path.
void skin_normals(array_ref<const double, 2> nodes_mm, array_ref<const int, 2> tris,
                  array_ref<const int, 1> node_ptr, array_ref<const int, 1> node_idx, array_ref<double, 2> out,
                  cudaStream_t stream);

}  // namespace stimfield
