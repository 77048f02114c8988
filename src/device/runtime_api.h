// The CUDA runtime API for host code: the real runtime on the CUDA build,
// the simt host implementation on the CPU build.
#pragma once

#if defined(STIMFIELD_CPU_BACKEND)
#  include "simt/cuda_runtime.h"
#else
#  include <cuda_runtime.h>
#endif
