// l1-Jacobi scaling of a float32 CSR matrix.
#pragma once

#include "module/conventions.h"

namespace stimfield {

// dinv[i] = 1 / (sign(a_ii) * sum_j |a_ij|), 1 for a row summing to zero.
// Validates the extents of dinv and data; does not synchronise.
void l1_dinv(array_ref<const int, 1> indptr, array_ref<const int, 1> indices, array_ref<const float, 1> data,
             array_ref<float, 1> dinv, cudaStream_t stream);

}  // namespace stimfield
