// Host bodies of the aggregation's passes over the rows (CPU build only).
//
// In every pass a thread writes its own row only, and what it reads from
// other rows no thread of the same launch writes (the one exception, the
// proposal a pair's members agree on, is described at the kernel), so a plain
// loop over the rows gives the kernels' results. The matching kernels add
// their unmatched rows to the counter once per block; here once per range.
// On fibers that block-wide count is a barrier per block, which made the
// matching the slowest steps of the aggregation; the searches, plain kernels,
// lose the per-thread dispatch of the plain-kernel loop.
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "amg/aggregate_kernels.h"
#include "device/device.h"
#include "simt/host_body.h"

namespace {

using stimfield::aggregate_kernels::agg_agree_on_proposal;
using stimfield::aggregate_kernels::agg_strongest;

// The rows [begin, end) that the range's blocks cover, for a one-dimensional launch.
struct row_span {
    int begin, end;
};

row_span rows_of(const simt::block_range& r, int n) {
    if (r.grid.y != 1 || r.grid.z != 1 || r.block.y != 1 || r.block.z != 1)
        throw std::logic_error("aggregate host body: launch is not one-dimensional");
    const int64_t threads = r.block.x;
    return {static_cast<int>(std::min<int64_t>(static_cast<int64_t>(r.begin) * threads, n)),
            static_cast<int>(std::min<int64_t>(static_cast<int64_t>(r.end) * threads, n))};
}

void add_unmatched(int* counter, int unmatched) {
    if (unmatched != 0) atomicAdd(counter, unmatched);
}

void match_edges_host(const simt::block_range& r, int n, int* partner, int* aggregates, const int* strongest,
                      int* counter) {
    const row_span rows = rows_of(r, n);
    int unmatched = 0;
    for (int i = rows.begin; i < rows.end; ++i) {
        if (partner[i] != -1) continue;
        const int s = strongest[i];
        if (s != -1 && strongest[s] == i) {
            partner[i] = s;
            aggregates[i] = std::min(i, s);
        } else {
            ++unmatched;
        }
    }
    add_unmatched(counter, unmatched);
}

void match_aggregates_host(const simt::block_range& r, int n, int* aggregates, int* round2_state,
                           const int* strongest, int* counter) {
    const row_span rows = rows_of(r, n);
    int unmatched = 0;
    for (int i = rows.begin; i < rows.end; ++i) {
        if (round2_state[i] != -1) continue;
        const int s = strongest[i];
        const int li = aggregates[i];
        if (s != -1 && strongest[s] == li) {
            round2_state[i] = 1;
            aggregates[i] = std::min(s, li);
        } else {
            ++unmatched;
        }
    }
    add_unmatched(counter, unmatched);
}

void find_strongest_nomerge_host(const simt::block_range& r, int n, const int* row_ptr, const int* col_idx,
                                 const float* edge_weight, const int* partner, int* strongest) {
    const row_span rows = rows_of(r, n);
    for (int i = rows.begin; i < rows.end; ++i) {
        if (partner[i] != -1) continue;
        float w;
        const int j = agg_strongest(
            i, n, row_ptr, col_idx, edge_weight, [&](int c) { return partner[c] == -1; }, w);
        if (j != -1) strongest[i] = j;
    }
}

void find_strongest_store_host(const simt::block_range& r, int n, const int* row_ptr, const int* col_idx,
                               const float* edge_weight, const int* round2_state, const int* aggregates,
                               const int* partner, int* strongest, float* strongest_weight) {
    const row_span rows = rows_of(r, n);
    for (int i = rows.begin; i < rows.end; ++i) {
        if (round2_state[i] != -1) continue;
        const int mate = partner[i];
        float w;
        const int j = agg_strongest(
            i, n, row_ptr, col_idx, edge_weight, [&](int c) { return round2_state[c] == -1 && c != mate; }, w);
        if (j != -1) {
            strongest_weight[i] = w;
            strongest[i] = aggregates[j];
        }
    }
}

void agree_on_proposal_host(const simt::block_range& r, int n, int* round2_state, int* strongest,
                            const float* strongest_weight, const int* partner) {
    const row_span rows = rows_of(r, n);
    for (int i = rows.begin; i < rows.end; ++i)
        agg_agree_on_proposal(i, round2_state, strongest, strongest_weight, partner);
}

}  // namespace

SIMT_REGISTER_HOST_BODY(agg_match_edges_kernel, match_edges_host);
SIMT_REGISTER_HOST_BODY(agg_match_aggregates_kernel, match_aggregates_host);
SIMT_REGISTER_HOST_BODY(agg_find_strongest_nomerge_kernel, find_strongest_nomerge_host);
SIMT_REGISTER_HOST_BODY(agg_find_strongest_store_kernel, find_strongest_store_host);
SIMT_REGISTER_HOST_BODY(agg_agree_on_proposal_kernel, agree_on_proposal_host);
