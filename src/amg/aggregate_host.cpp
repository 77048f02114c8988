// Host bodies of the aggregation's matching kernels (CPU build only).
//
// Each thread of these kernels reads and writes its own row only (and reads
// strongest[], which no thread writes), so a plain loop over the rows gives
// the kernels' results; the unmatched rows of a range are added to the
// counter once, as the kernels add once per block. On fibers, the block-wide
// count is a barrier per block, which made them the slowest steps of the
// aggregation.
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "amg/aggregate_kernels.h"
#include "device/device.h"
#include "simt/host_body.h"

namespace {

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

}  // namespace

SIMT_REGISTER_HOST_BODY(agg_match_edges_kernel, match_edges_host);
SIMT_REGISTER_HOST_BODY(agg_match_aggregates_kernel, match_aggregates_host);
