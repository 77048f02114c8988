// Default launch of a one-thread-per-item kernel, for device sources (.cu).
#pragma once

#include <cstdint>

#include "device/launch.h"
#include "module/conventions.h"

namespace stimfield {

// Launches kernel over n items with the default geometry on stream; launches
// nothing for n <= 0. The launch status is left to the caller.
template <class Kernel, class... Args>
void launch_default(Kernel kernel, int64_t n, cudaStream_t stream, Args... args) {
    if (n <= 0) return;
    launch(kernel, dim3(default_grid(n)), dim3(default_block), 0, stream, args...);
}

}  // namespace stimfield
