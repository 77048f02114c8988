// Pairwise aggregation done twice. Round 1 pairs rows with their strongest
// mutual neighbour, round 2 pairs the pairs, a leftover merge attaches rows
// still open to a neighbouring finished aggregate, and a compaction numbers
// the aggregates 0 .. count-1. One thread per row in every kernel; the host
// reads one counter per pass to decide when a round stops.
//
// While the rounds run, aggregates[i] is the label of row i's aggregate: the
// index of its representative row (the smallest row index of a round-1 pair,
// the smaller label of two merged pairs).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "amg/aggregate.h"
#include "amg/aggregate_kernels.h"
#include "device/device.h"
#include "device/launch.h"
#include "device/scan.h"
#include "module/launch_default.h"

namespace {

constexpr const char* kTag = "aggregate";
constexpr int kMaxPasses = 16;

// Integer hash of i xor j that separates otherwise equal edge weights.
__device__ __forceinline__ unsigned agg_hash(unsigned a) {
    a = (a + 0x7ed55d16u) + (a << 12);
    a = (a ^ 0xc761c23cu) + (a >> 19);
    a = (a + 0x165667b1u) + (a << 5);
    a = (a ^ 0xd3a2646cu) + (a << 9);
    a = (a + 0xfd7046c5u) + (a << 3);
    a = (a ^ 0xb55a4f09u) + (a >> 16);
    return a;
}

// Adds the block's count of set flags to *counter: one atomic per block, and
// none when the block counted nothing. Every thread of the block must call it.
__device__ __forceinline__ void agg_count_block(int flag, int* counter) {
    const int count = __syncthreads_count(flag);
    if (threadIdx.x == 0 && count != 0) atomicAdd(counter, count);
}

}  // namespace

using stimfield::aggregate_kernels::agg_agree_on_proposal;
using stimfield::aggregate_kernels::agg_strongest;
using stimfield::aggregate_kernels::is_edge;

__global__ void __launch_bounds__(256)
agg_diag_kernel(int n, const int* __restrict__ row_ptr, const int* __restrict__ col_idx,
                const float* __restrict__ values, float* __restrict__ diag) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    float d = 0.0f;
    const int end = __ldg(&row_ptr[i + 1]);
    for (int k = __ldg(&row_ptr[i]); k < end; ++k) {
        if (__ldg(&col_idx[k]) == i) {
            d = __ldg(&values[k]);
            break;
        }
    }
    diag[i] = d;
}
REGISTER_KERNEL(agg_diag_kernel, 256, plain);

// |a_ij| / max(|a_ii|, |a_jj|) times (1 + eps(hash(i xor j))), one rounding;
// -1 for the diagonal and for columns outside the matrix. Symmetric in i, j.
__global__ void __launch_bounds__(256)
agg_edge_weight_kernel(int n, const int* __restrict__ row_ptr, const int* __restrict__ col_idx,
                       const float* __restrict__ values, const float* __restrict__ diag,
                       float* __restrict__ edge_weight) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const float di = fabsf(__ldg(&diag[i]));
    const int end = __ldg(&row_ptr[i + 1]);
    for (int k = __ldg(&row_ptr[i]); k < end; ++k) {
        const int j = __ldg(&col_idx[k]);
        if (!is_edge(i, j, n)) {
            edge_weight[k] = -1.0f;
            continue;
        }
        const float base = fabsf(__ldg(&values[k])) / fmaxf(di, fabsf(__ldg(&diag[j])));
        const unsigned h = agg_hash(static_cast<unsigned>(i) ^ static_cast<unsigned>(j));
        const float eps = (static_cast<float>(h) * 1e-5f) * 0x1p-32f;
        edge_weight[k] = fmaf(eps, base, base);
    }
}
REGISTER_KERNEL(agg_edge_weight_kernel, 256, plain);

__global__ void __launch_bounds__(256)
agg_init_round1_kernel(int n, int* __restrict__ aggregates, int* __restrict__ partner, int* __restrict__ strongest) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    aggregates[i] = i;
    partner[i] = -1;
    strongest[i] = -1;
}
REGISTER_KERNEL(agg_init_round1_kernel, 256, plain);

// Round-1 search among unmatched neighbours; a row that finds none keeps its
// earlier choice, which can no longer match (that row names its own mate).
__global__ void __launch_bounds__(256)
agg_find_strongest_nomerge_kernel(int n, const int* __restrict__ row_ptr, const int* __restrict__ col_idx,
                                  const float* __restrict__ edge_weight, const int* __restrict__ partner,
                                  int* __restrict__ strongest) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n || __ldg(&partner[i]) != -1) return;
    float w;
    const int j = agg_strongest(
        i, n, row_ptr, col_idx, edge_weight, [&](int c) { return __ldg(&partner[c]) == -1; }, w);
    if (j != -1) strongest[i] = j;
}
REGISTER_KERNEL(agg_find_strongest_nomerge_kernel, 256, plain);

// Mutual strongest neighbours pair; the pair's label is the smaller row.
// Counts the rows left unmatched.
__global__ void __launch_bounds__(256)
agg_match_edges_kernel(int n, int* __restrict__ partner, int* __restrict__ aggregates,
                       const int* __restrict__ strongest, int* __restrict__ counter) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    int unmatched = 0;
    if (i < n && partner[i] == -1) {
        const int s = __ldg(&strongest[i]);
        if (s != -1 && __ldg(&strongest[s]) == i) {
            partner[i] = s;
            aggregates[i] = min(i, s);
        } else {
            unmatched = 1;
        }
    }
    agg_count_block(unmatched, counter);
}
REGISTER_KERNEL(agg_match_edges_kernel, 256, cooperative);

__global__ void __launch_bounds__(256)
agg_assign_unassigned_kernel(int n, int* __restrict__ partner) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    if (partner[i] == -1) partner[i] = i;
}
REGISTER_KERNEL(agg_assign_unassigned_kernel, 256, plain);

__global__ void __launch_bounds__(256)
agg_init_round2_kernel(int n, float* __restrict__ strongest_weight, int* __restrict__ round2_state) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    strongest_weight[i] = -1.0f;
    round2_state[i] = -1;
}
REGISTER_KERNEL(agg_init_round2_kernel, 256, plain);

// Round-2 search among open neighbours other than the row's own mate: stores
// the weight and the label of the neighbour's aggregate. A row that finds
// none keeps both earlier values.
__global__ void __launch_bounds__(256)
agg_find_strongest_store_kernel(int n, const int* __restrict__ row_ptr, const int* __restrict__ col_idx,
                                const float* __restrict__ edge_weight, const int* __restrict__ round2_state,
                                const int* __restrict__ aggregates, const int* __restrict__ partner,
                                int* __restrict__ strongest, float* __restrict__ strongest_weight) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n || __ldg(&round2_state[i]) != -1) return;
    const int mate = __ldg(&partner[i]);
    float w;
    const int j = agg_strongest(
        i, n, row_ptr, col_idx, edge_weight, [&](int c) { return __ldg(&round2_state[c]) == -1 && c != mate; }, w);
    if (j != -1) {
        strongest_weight[i] = w;
        strongest[i] = __ldg(&aggregates[j]);
    }
}
REGISTER_KERNEL(agg_find_strongest_store_kernel, 256, plain);

// Both members of a pair take the proposal of the member with the larger
// weight (agg_agree_on_proposal, one row per thread).
__global__ void __launch_bounds__(256)
agg_agree_on_proposal_kernel(int n, int* __restrict__ round2_state, int* __restrict__ strongest,
                             const float* __restrict__ strongest_weight, const int* __restrict__ partner) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) agg_agree_on_proposal(i, round2_state, strongest, strongest_weight, partner);
}
REGISTER_KERNEL(agg_agree_on_proposal_kernel, 256, plain);

// Two aggregates whose proposals name each other merge under the smaller
// label. Counts the open rows left unmatched.
__global__ void __launch_bounds__(256)
agg_match_aggregates_kernel(int n, int* __restrict__ aggregates, int* __restrict__ round2_state,
                            const int* __restrict__ strongest, int* __restrict__ counter) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    int unmatched = 0;
    if (i < n && round2_state[i] == -1) {
        const int s = __ldg(&strongest[i]);
        const int li = aggregates[i];
        if (s != -1 && __ldg(&strongest[s]) == li) {
            round2_state[i] = 1;
            aggregates[i] = min(s, li);
        } else {
            unmatched = 1;
        }
    }
    agg_count_block(unmatched, counter);
}
REGISTER_KERNEL(agg_match_aggregates_kernel, 256, cooperative);

// Each open row picks the closed neighbouring aggregate of largest weight, or
// its own index when it has no closed neighbour. Choosing and joining are two
// launches, so that every choice reads labels no leftover row has changed.
__global__ void __launch_bounds__(256)
agg_merge_existing_kernel(int n, const int* __restrict__ row_ptr, const int* __restrict__ col_idx,
                          const float* __restrict__ edge_weight, const int* __restrict__ aggregates,
                          const int* __restrict__ round2_state, int* __restrict__ leftover_target) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n || __ldg(&round2_state[i]) != -1) return;
    float w;
    const int j = agg_strongest(
        i, n, row_ptr, col_idx, edge_weight, [&](int c) { return __ldg(&round2_state[c]) != -1; }, w);
    leftover_target[i] = j != -1 ? __ldg(&aggregates[j]) : i;
}
REGISTER_KERNEL(agg_merge_existing_kernel, 256, plain);

__global__ void __launch_bounds__(256)
agg_join_existing_kernel(int n, int* __restrict__ aggregates, int* __restrict__ round2_state,
                         const int* __restrict__ leftover_target) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n || round2_state[i] != -1) return;
    aggregates[i] = leftover_target[i];
    round2_state[i] = 1;
}
REGISTER_KERNEL(agg_join_existing_kernel, 256, plain);

// Several rows may store the same 1; no read-modify-write needed.
__global__ void __launch_bounds__(256)
agg_mark_used_kernel(int n, const int* __restrict__ aggregates, int* __restrict__ used) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    store_relaxed(&used[__ldg(&aggregates[i])], 1);
}
REGISTER_KERNEL(agg_mark_used_kernel, 256, plain);

__global__ void __launch_bounds__(256)
agg_relabel_kernel(int n, int* __restrict__ aggregates, const int* __restrict__ offsets) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    aggregates[i] = __ldg(&offsets[aggregates[i]]);
}
REGISTER_KERNEL(agg_relabel_kernel, 256, plain);

namespace stimfield {
namespace {

constexpr size_t kSliceAlign = 256;

size_t round_up(size_t bytes) { return (bytes + kSliceAlign - 1) / kSliceAlign * kSliceAlign; }

// The slices of the one scratch allocation, in order, each starting at a
// multiple of 256 bytes.
struct scratch_layout {
    size_t diag, edge_weight, strongest_weight, partner, strongest, round2_state, leftover_target, used, offsets,
        counter, scan, total;

    scratch_layout(int n, int nnz, size_t scan_bytes) {
        const size_t rows = round_up(sizeof(int) * static_cast<size_t>(n));
        const size_t rows1 = round_up(sizeof(int) * (static_cast<size_t>(n) + 1));
        size_t at = 0;
        const auto take = [&at](size_t bytes) { return std::exchange(at, at + bytes); };
        diag = take(rows);
        edge_weight = take(round_up(sizeof(float) * static_cast<size_t>(nnz > 1 ? nnz : 1)));
        strongest_weight = take(rows);
        partner = take(rows);
        strongest = take(rows);
        round2_state = take(rows);
        leftover_target = take(rows);
        used = take(rows1);
        offsets = take(rows1);
        counter = take(kSliceAlign);
        scan = take(round_up(scan_bytes));
        total = at;
    }
};

// The rows that a matching pass left unmatched, read back from the device
// counter into `host` (waits for the stream).
int read_counter(const int* counter, int& host, cudaStream_t stream) {
    host = 0;
    check_cuda(cudaMemcpyAsync(&host, counter, sizeof(int), cudaMemcpyDeviceToHost, stream), kTag, "copy counter");
    check_cuda(cudaStreamSynchronize(stream), kTag, "sync counter");
    return host;
}

}  // namespace

int aggregate(int n, int nnz, const int* row_ptr, const int* col_idx, const float* values, int* aggregates,
              cudaStream_t stream) {
    if (n < 1) return 0;
    if (nnz < 0) throw std::invalid_argument("aggregate: nnz must not be negative");
    check_cuda(cudaStreamSynchronize(stream), kTag, "fault from work queued before this call");

    size_t scan_bytes = 0;
    check_cuda(device_exclusive_sum(nullptr, scan_bytes, nullptr, nullptr, n + 1, stream), kTag,
               "size(renumber scan)");
    const scratch_layout at(n, nnz, scan_bytes);

    // Declared before the scratch: a counter copy may still be queued when an
    // error unwinds the call, and the stream is waited for before this goes.
    // The scratch goes back with an unchecked cudaFreeAsync on every exit.
    int host_count = 0;
    stream_buffer<unsigned char> scratch(at.total, stream, kTag, "alloc aggregate scratch");
    unsigned char* base = scratch.get();
    float* diag = reinterpret_cast<float*>(base + at.diag);
    float* edge_weight = reinterpret_cast<float*>(base + at.edge_weight);
    float* strongest_weight = reinterpret_cast<float*>(base + at.strongest_weight);
    int* partner = reinterpret_cast<int*>(base + at.partner);
    int* strongest = reinterpret_cast<int*>(base + at.strongest);
    int* round2_state = reinterpret_cast<int*>(base + at.round2_state);
    int* leftover_target = reinterpret_cast<int*>(base + at.leftover_target);
    int* used = reinterpret_cast<int*>(base + at.used);
    int* offsets = reinterpret_cast<int*>(base + at.offsets);
    int* counter = reinterpret_cast<int*>(base + at.counter);
    void* scan_storage = base + at.scan;

    try {
        launch_default(agg_diag_kernel, n, stream, n, row_ptr, col_idx, values, diag);
        if (nnz > 0)
            launch_default(agg_edge_weight_kernel, n, stream, n, row_ptr, col_idx, values,
                           static_cast<const float*>(diag), edge_weight);
        launch_default(agg_init_round1_kernel, n, stream, n, aggregates, partner, strongest);
        check_cuda(cudaGetLastError(), kTag, "round 1 init launch");

        // Round 1: pairs of rows.
        for (int pass = 1, prev = n;; ++pass) {
            check_cuda(cudaMemsetAsync(counter, 0, sizeof(int), stream), kTag, "memset counter");
            launch_default(agg_find_strongest_nomerge_kernel, n, stream, n, row_ptr, col_idx,
                           static_cast<const float*>(edge_weight), static_cast<const int*>(partner), strongest);
            launch_default(agg_match_edges_kernel, n, stream, n, partner, aggregates,
                           static_cast<const int*>(strongest), counter);
            check_cuda(cudaGetLastError(), kTag, "round 1 launch");
            const int count = read_counter(counter, host_count, stream);
            if (count == 0 || count == prev || pass >= kMaxPasses) break;
            prev = count;
        }

        // Round 2: pairs of pairs; unmatched rows stay singletons.
        launch_default(agg_assign_unassigned_kernel, n, stream, n, partner);
        launch_default(agg_init_round2_kernel, n, stream, n, strongest_weight, round2_state);
        check_cuda(cudaGetLastError(), kTag, "round 2 init launch");
        bool leftovers = false;
        for (int pass = 1, prev = n;; ++pass) {
            check_cuda(cudaMemsetAsync(counter, 0, sizeof(int), stream), kTag, "memset counter");
            launch_default(agg_find_strongest_store_kernel, n, stream, n, row_ptr, col_idx,
                           static_cast<const float*>(edge_weight), static_cast<const int*>(round2_state),
                           static_cast<const int*>(aggregates), static_cast<const int*>(partner), strongest,
                           strongest_weight);
            launch_default(agg_agree_on_proposal_kernel, n, stream, n, round2_state, strongest,
                           static_cast<const float*>(strongest_weight), static_cast<const int*>(partner));
            launch_default(agg_match_aggregates_kernel, n, stream, n, aggregates, round2_state,
                           static_cast<const int*>(strongest), counter);
            check_cuda(cudaGetLastError(), kTag, "round 2 launch");
            const int count = read_counter(counter, host_count, stream);
            if (count == 0) break;
            if (count == prev || static_cast<float>(count) / static_cast<float>(n) < 0.05f || pass >= kMaxPasses) {
                leftovers = true;
                break;
            }
            prev = count;
        }

        if (leftovers) {
            launch_default(agg_merge_existing_kernel, n, stream, n, row_ptr, col_idx,
                           static_cast<const float*>(edge_weight), static_cast<const int*>(aggregates),
                           static_cast<const int*>(round2_state), leftover_target);
            launch_default(agg_join_existing_kernel, n, stream, n, aggregates, round2_state,
                           static_cast<const int*>(leftover_target));
            check_cuda(cudaGetLastError(), kTag, "leftover merge launch");
        }

        // Compaction: the k-th smallest label in use becomes id k.
        check_cuda(cudaMemsetAsync(used, 0, sizeof(int) * (static_cast<size_t>(n) + 1), stream), kTag,
                   "memset used");
        launch_default(agg_mark_used_kernel, n, stream, n, static_cast<const int*>(aggregates), used);
        check_cuda(cudaGetLastError(), kTag, "mark used launch");
        check_cuda(device_exclusive_sum(scan_storage, scan_bytes, used, offsets, n + 1, stream), kTag,
                   "renumber scan");
        launch_default(agg_relabel_kernel, n, stream, n, aggregates, static_cast<const int*>(offsets));
        check_cuda(cudaGetLastError(), kTag, "relabel launch");
        return read_counter(offsets + n, host_count, stream);
    } catch (...) {
        (void)cudaStreamSynchronize(stream);  // no queued copy may outlive host_count; result ignored
        throw;
    }
}

}  // namespace stimfield
