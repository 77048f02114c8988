// Device vocabulary for kernel sources. Kernel files include this header and
// are otherwise backend-neutral: nvcc sees CUDA itself, the host compiler sees
// the simt implementation of the same names.
#pragma once

#include "device/runtime_api.h"

#if defined(STIMFIELD_CPU_BACKEND)
#  include "simt/launch.h"
#  include "simt/vocabulary.h"
// REGISTER_KERNEL(kernel, max_threads, plain|cooperative[, static shared bytes]):
// plain kernels use no barrier and no warp operation and run as loops.
#  define REGISTER_KERNEL(...) SIMT_REGISTER_KERNEL(__VA_ARGS__)
#  define DYNAMIC_SHARED(T, name) SIMT_DYNAMIC_SHARED(T, name)
#else
#  include <cuda_fp16.h>
#  define REGISTER_KERNEL(...) static_assert(true, "")
#  define DYNAMIC_SHARED(T, name)                                   \
      extern __shared__ __align__(16) unsigned char name##_bytes[]; \
      T* name = reinterpret_cast<T*>(name##_bytes)
#endif
