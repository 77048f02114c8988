// The recovery kernels that have host bodies, declared once for recovery.cu
// (which defines them) and recovery_host.cpp and recovery_gather_host.cpp
// (which register their bodies), and the geometry of the harmonic fit.
#pragma once

#include "device/device.h"
#include "module/conventions.h"

namespace stimfield::recovery_kernels {
// hpr_weights_kernel fits one slot per warp, kHprWarps warps per block.
constexpr int kHprLanes = 32;
constexpr int kHprWarps = 2;
}  // namespace stimfield::recovery_kernels

__global__ void hpr_weights_kernel(const double* nodes_mm, const int* pptr, const int* pidx, const int* slot_node,
                                   float* w, int* status, int n_slots);
template <int K>
__global__ void hpr_grad_kernel(const double* v_block, const float* w, const int* pptr, const int* pidx,
                                const int* slot_node, stimfield::ptr8<const float> dadt_nodes,
                                stimfield::ptr8<float> e_slots, int n_slots, int ldv);
template <int K>
__global__ void recover_nodes_kernel(stimfield::ptr8<const float> e_in, const float* w, const int* ptr, const int* idx,
                                     stimfield::ptr8<float> e_slots, int n_slots);
template <int K>
__global__ void recover_elements_kernel(stimfield::ptr8<const float> e_slots, const int* slot_of_corner,
                                        stimfield::ptr8<float> e_out, stimfield::ptr8<float> magn_out, int n_tet);
