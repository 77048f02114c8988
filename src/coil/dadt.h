// dA/dt of placed magnetic dipoles at mesh nodes.
#pragma once

#include "module/conventions.h"

namespace stimfield {

// Checks that s is (n_dip, 3), mp (n_dip, 6), sn (n_dip,), r (n_nodes, 3)
// and out (n_nodes, 3), then enqueues the tiled all-pairs sum on stream.
// Does not synchronise.
void dadt_nbody(array_ref<const float, 2> s, array_ref<const float, 2> mp, array_ref<const float, 1> sn,
                array_ref<const float, 2> r, array_ref<float, 2> out, float didt, float mu0_4pi,
                cudaStream_t stream);

}  // namespace stimfield
