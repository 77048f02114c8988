// Threads of a host body's block range, for one-thread-per-item kernels
// launched on a one-dimensional grid (CPU build only).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "simt/host_body.h"

namespace stimfield {

// The items [first, last) of blocks [r.begin, r.end): thread i of block b is
// item b * blockDim.x + i, and items at or past n do nothing.
struct thread_span {
    int64_t first;
    int64_t last;
};

inline thread_span item_span(const simt::block_range& r, int64_t n, const char* body) {
    if (r.grid.y != 1 || r.grid.z != 1 || r.block.y != 1 || r.block.z != 1)
        throw std::logic_error(std::string(body) + ": launch is not a one-dimensional grid");
    const int64_t first = static_cast<int64_t>(r.begin) * r.block.x;
    const int64_t end = static_cast<int64_t>(r.end) * r.block.x;
    return thread_span{first, end < n ? end : (first < n ? n : first)};
}

}  // namespace stimfield
