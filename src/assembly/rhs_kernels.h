// The right-hand-side kernels that have host bodies, declared once for rhs.cu
// (which defines them) and rhs_host.cpp (which registers their bodies).
#pragma once

#include "device/device.h"
#include "module/conventions.h"

__global__ void rhs_corner_block_kernel(stimfield::ptr8<const float> dadt_elm, const float* g, const float* neg_vc,
                                        float* q_block, int n_corners, int k);
__global__ void rhs_gather_block_kernel(const float* q_block, const int* ptr, const int* idx, float* b_block,
                                        int n_nodes, int k);
