// Coil frames on the scalp: closest-point projection of requested centres
// onto a triangle surface and a right-handed frame at the foot point.
#pragma once

#include <optional>

#include "module/conventions.h"

namespace stimfield {

// Checks the shapes (P placements, n_tri triangles), then enqueues the
// chunked closest-triangle search and the frame construction on stream,
// joined by a stream-ordered candidate buffer. handles and degenerate are
// optional. Does not synchronise.
void place_transforms(array_ref<const double, 2> centers, std::optional<array_ref<const double, 2>> handles,
                      array_ref<const double, 1> dists, array_ref<const double, 2> a,
                      array_ref<const double, 2> b, array_ref<const double, 2> c,
                      array_ref<const double, 2> tnorm, array_ref<double, 2> out,
                      std::optional<array_ref<int, 1>> degenerate, cudaStream_t stream);

}  // namespace stimfield
