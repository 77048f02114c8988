// Running first and second moments of |E| over placements.
#pragma once

#include "module/conventions.h"

namespace stimfield {

// sum_e += magn, sumsq_e += magn^2 for the first magn.shape[0] elements;
// checks nothing beyond conversion.
void accumulate_moments(array_ref<const float, 1> magn, array_ref<double, 1> sum_e, array_ref<double, 1> sumsq_e,
                        cudaStream_t stream);

}  // namespace stimfield
