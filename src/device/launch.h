// The one launch helper of all host code:
//   launch(kernel, grid, block, dynamic_smem, stream, args...)
// is kernel<<<grid, block, dynamic_smem, stream>>>(args...) under nvcc.
#pragma once

#include <utility>

#include "device/device.h"

template <class... P, class... A>
inline void launch(void (*kernel)(P...), dim3 grid, dim3 block, size_t dynamic_smem, cudaStream_t stream,
                   A&&... args) {
#if defined(STIMFIELD_CPU_BACKEND)
    simt::launch_kernel(kernel, grid, block, dynamic_smem, stream, std::forward<A>(args)...);
#else
    kernel<<<grid, block, dynamic_smem, stream>>>(std::forward<A>(args)...);
#endif
}
