// The pattern kernel that has a host body, declared once for pattern.cu
// (which defines it) and pattern_host.cpp (which registers its body), and the
// warp geometry of the pattern kernels and their gather policies: one warp per
// segment.
#pragma once

#include "device/device.h"

namespace stimfield::pattern_kernels {
constexpr unsigned kFullMask = 0xffffffffu;
constexpr int kWarp = 32;  // lanes per segment
}  // namespace stimfield::pattern_kernels

template <class Policy, bool Fill>
__global__ void segment_unique_kernel(Policy policy, const int* out_ptr, int* out_idx, int* counts, int n_seg,
                                      int scratch_stride);
