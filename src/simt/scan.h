// Device-wide scans of the host backend.
#pragma once

#include <cstddef>

#include "simt/cuda_runtime.h"

namespace simt {

// Exclusive prefix sum of n int32 values, enqueued on `stream` (recorded when
// the stream is capturing). With temp == nullptr only temp_bytes is set; the
// scratch is not used on the host but must be at least that large, as on a GPU.
SIMT_API cudaError_t exclusive_sum(void* temp, size_t& temp_bytes, const int* in, int* out, int n,
                                   cudaStream_t stream);

}  // namespace simt
