// The running-moments kernel, declared once for moments.cu (which defines it)
// and moments_host.cpp (which registers its host body).
#pragma once

#include "device/device.h"

__global__ void accumulate_moments_kernel(const float* magn, double* sum_e, double* sumsq_e, int n);
