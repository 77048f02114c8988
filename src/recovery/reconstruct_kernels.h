// The block reconstruction kernel, declared once for reconstruct.cu (which
// defines it) and reconstruct_host.cpp (which registers its host body).
#pragma once

#include "device/device.h"
#include "module/conventions.h"

__global__ void reconstruct_block_kernel(const double* v_block, const int* tet_nodes, const float* g,
                                         stimfield::ptr8<const float> dadt_elm, stimfield::ptr8<float> e_out,
                                         stimfield::ptr8<float> magn_out, int n_tet, int k);
