// The element averaging kernel of dA/dt, declared once for dadt_element.cu
// (which defines it) and dadt_element_host.cpp (which registers its host body).
#pragma once

#include "device/device.h"

__global__ void dadt_element_average_kernel(const float* dadt_nodes, const int* tet_nodes, float* out, int n_tet);
