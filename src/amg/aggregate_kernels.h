// The aggregation kernels that have host bodies, declared once for
// aggregate.cu (which defines them) and aggregate_host.cpp (which registers
// their bodies): the two matching kernels, cooperative only for their
// per-block count of unmatched rows, and the searches for a row's strongest
// neighbour, with the search and the pairs' agreement shared by both sides.
#pragma once

#include "device/device.h"

namespace stimfield::aggregate_kernels {

// Column j of row i is an edge: not the diagonal, and inside [0, n) (negative
// columns fail the unsigned test).
__device__ __forceinline__ bool is_edge(int i, int j, int n) {
    return j != i && static_cast<unsigned>(j) < static_cast<unsigned>(n);
}

// Row i's strongest eligible neighbour, in CSR order: the largest weight wins,
// equal weights go to the larger column. The best starts at column -1 with
// weight 0, so a zero weight can win, a negative or NaN weight never does.
// Returns the column, or -1 when none qualifies; best_w gets its weight.
template <class Eligible>
__device__ __forceinline__ int agg_strongest(int i, int n, const int* __restrict__ row_ptr,
                                             const int* __restrict__ col_idx, const float* __restrict__ edge_weight,
                                             Eligible eligible, float& best_w) {
    int best = -1;
    float bw = 0.0f;
    const int end = __ldg(&row_ptr[i + 1]);
    for (int k = __ldg(&row_ptr[i]); k < end; ++k) {
        const int j = __ldg(&col_idx[k]);
        if (!is_edge(i, j, n) || !eligible(j)) continue;
        const float w = __ldg(&edge_weight[k]);
        if (w > bw || (w == bw && j > best)) {
            best = j;
            bw = w;
        }
    }
    best_w = bw;
    return best;
}

// Row i of a pair still open agrees with its partner m on one proposal: when
// neither has a candidate the row closes, else the weaker member takes the
// stronger one's. A member copies only when its own weight is strictly
// smaller, so the two never copy from each other in the same pass.
__device__ __forceinline__ void agg_agree_on_proposal(int i, int* __restrict__ round2_state,
                                                      int* __restrict__ strongest,
                                                      const float* __restrict__ strongest_weight,
                                                      const int* __restrict__ partner) {
    if (round2_state[i] != -1) return;
    const int m = partner[i];
    const float wi = strongest_weight[i];
    const float wm = strongest_weight[m];
    if (wi < 0.0f && wm < 0.0f) {
        round2_state[i] = 1;
        strongest[i] = -1;
    } else if (wi < wm) {
        strongest[i] = strongest[m];
    }
}

}  // namespace stimfield::aggregate_kernels

__global__ void agg_match_edges_kernel(int n, int* partner, int* aggregates, const int* strongest, int* counter);
__global__ void agg_match_aggregates_kernel(int n, int* aggregates, int* round2_state, const int* strongest,
                                            int* counter);
__global__ void agg_find_strongest_nomerge_kernel(int n, const int* row_ptr, const int* col_idx,
                                                  const float* edge_weight, const int* partner, int* strongest);
__global__ void agg_find_strongest_store_kernel(int n, const int* row_ptr, const int* col_idx,
                                                const float* edge_weight, const int* round2_state,
                                                const int* aggregates, const int* partner, int* strongest,
                                                float* strongest_weight);
__global__ void agg_agree_on_proposal_kernel(int n, int* round2_state, int* strongest, const float* strongest_weight,
                                             const int* partner);
