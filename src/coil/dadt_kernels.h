// The dA/dt kernel, declared once for dadt.cu (which defines it) and
// dadt_host.cpp (which registers its host body), and its launch geometry.
#pragma once

#include "device/device.h"

namespace stimfield::dadt_kernels {
constexpr int kThreads = 128;  // threads per block, also the dipole tile
constexpr int kNodesPerThread = 4;
}  // namespace stimfield::dadt_kernels

template <int NPT>
__global__ void dadt_kernel(const float* s, const float* mp, const float* sn, const float* r, float* out, int n_dip,
                            int n_nodes, float didt, float mu0_4pi);
