// Gather policies of the pattern kernels: each lists the candidate nodes of a
// segment. Shared by the kernels and their host bodies.
#pragma once

#include "assembly/pattern_kernels.h"
#include "device/device.h"

namespace stimfield {

// Inclusive prefix sum across the warp (shuffle-up by 1, 2, 4, 8, 16).
__device__ __forceinline__ int warp_inclusive_sum(int v, int lane) {
    for (int offset = 1; offset < pattern_kernels::kWarp; offset <<= 1) {
        const int up = __shfl_up_sync(pattern_kernels::kFullMask, v, offset);
        if (lane >= offset) v += up;
    }
    return v;
}

// Candidates of segment s: the four nodes of the tetrahedron of every corner
// in the segment, in CSR order.
struct IncidentGather {
    const int* tet_nodes;
    const int* ptr;
    const int* idx;

    __device__ int count(int s) const { return 4 * (__ldg(&ptr[s + 1]) - __ldg(&ptr[s])); }

    // Writes the candidates to region[0 ..] and returns their number.
    __device__ int gather(int s, int* region, int lane) const {
        const int start = __ldg(&ptr[s]);
        const int corners = __ldg(&ptr[s + 1]) - start;
        const int4* rows = reinterpret_cast<const int4*>(tet_nodes);
        for (int j = lane; j < corners; j += pattern_kernels::kWarp) {
            const int c = __ldg(&idx[start + j]);
            const int4 row = __ldg(&rows[c >> 2]);
            region[4 * j] = row.x;
            region[4 * j + 1] = row.y;
            region[4 * j + 2] = row.z;
            region[4 * j + 3] = row.w;
        }
        return 4 * corners;
    }
};

// Candidates of slot s: its own first ring when it has at least min_nodes
// entries, otherwise the concatenated rings of its neighbours.
struct PatchGather {
    const int* r1_ptr;
    const int* r1_idx;
    const int* neighbour;
    int min_nodes;

    __device__ int count(int s) const {
        const int start = __ldg(&r1_ptr[s]);
        const int w = __ldg(&r1_ptr[s + 1]) - start;
        if (w >= min_nodes) return w;
        int total = 0;
        for (int j = start; j < start + w; ++j) {
            const int nb = __ldg(&neighbour[j]);
            total += __ldg(&r1_ptr[nb + 1]) - __ldg(&r1_ptr[nb]);
        }
        return total;
    }

    __device__ int gather(int s, int* region, int lane) const {
        const int start = __ldg(&r1_ptr[s]);
        const int w = __ldg(&r1_ptr[s + 1]) - start;
        if (w >= min_nodes) {
            for (int j = lane; j < w; j += pattern_kernels::kWarp) region[j] = __ldg(&r1_idx[start + j]);
            return w;
        }
        // Rounds of 32 ring entries: each lane copies its neighbour's ring to
        // the offset given by the warp's prefix sum of the ring lengths.
        int total = 0;
        for (int round = 0; round < w; round += pattern_kernels::kWarp) {
            int ring = 0, len = 0;
            if (round + lane < w) {
                const int nb = __ldg(&neighbour[start + round + lane]);
                ring = __ldg(&r1_ptr[nb]);
                len = __ldg(&r1_ptr[nb + 1]) - ring;
            }
            const int inclusive = warp_inclusive_sum(len, lane);
            int* out = region + total + inclusive - len;
            for (int e = 0; e < len; ++e) out[e] = __ldg(&r1_idx[ring + e]);
            total += __shfl_sync(pattern_kernels::kFullMask, inclusive, pattern_kernels::kWarp - 1);
        }
        return total;
    }
};

}  // namespace stimfield
