// Device-wide exclusive prefix sum over int32, in CUB's two-call form: with
// temp == nullptr it only sets temp_bytes; otherwise it enqueues the sum on
// `stream`. CUB on the CUDA build, a stream-ordered host scan on the CPU build.
#pragma once

#include <cstddef>

#include "device/runtime_api.h"

#if defined(STIMFIELD_CPU_BACKEND)
#  include "simt/scan.h"
#else
#  include <cub/device/device_scan.cuh>
#endif

inline cudaError_t device_exclusive_sum(void* temp, size_t& temp_bytes, const int* in, int* out, int n,
                                        cudaStream_t stream) {
#if defined(STIMFIELD_CPU_BACKEND)
    return simt::exclusive_sum(temp, temp_bytes, in, out, n, stream);
#else
    return cub::DeviceScan::ExclusiveSum(temp, temp_bytes, in, out, n, stream);
#endif
}
