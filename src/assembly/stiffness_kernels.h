// The stiffness kernel, declared once for stiffness.cu (which defines it) and
// stiffness_host.cpp (which registers its host body).
#pragma once

#include "device/device.h"

__global__ void stiffness_rows_kernel(const double* g, const double* scale, const int* tet_nodes, const int* ptr,
                                      const int* idx, const int* indptr, const int* indices, double* data,
                                      int n_rows);
