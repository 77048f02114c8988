// Device vocabulary for kernel sources. Kernel files include this header and
// are otherwise backend-neutral: nvcc sees CUDA itself, the host compiler sees
// the simt implementation of the same names.
#pragma once

#include "device/runtime_api.h"

#if defined(STIMFIELD_CPU_BACKEND)
#  include "simt/launch.h"
#  include "simt/vocabulary.h"
// REGISTER_KERNEL(kernel, max_threads, plain|cooperative[, static shared bytes[, simt::fp_mode]]):
// plain kernels use no barrier and no warp operation and run as loops; a
// kernel whose file the device compiler builds with flush-to-zero registers
// simt::fp_mode::flush_to_zero so that it runs in that mode on the host too.
#  define REGISTER_KERNEL(...) SIMT_REGISTER_KERNEL(__VA_ARGS__)
#  define DYNAMIC_SHARED(T, name) SIMT_DYNAMIC_SHARED(T, name)
#else
#  include <cuda_fp16.h>
#  define REGISTER_KERNEL(...) static_assert(true, "")
#  define DYNAMIC_SHARED(T, name)                                   \
      extern __shared__ __align__(16) unsigned char name##_bytes[]; \
      T* name = reinterpret_cast<T*>(name##_bytes)
// A store that several threads may make to one element with the same value;
// the host runtime makes it a relaxed atomic.
template <class T>
__device__ __forceinline__ void store_relaxed(T* address, T value) {
    *address = value;
}
#endif
