// Incident-node and patch CSRs. Both are built by one pair of kernels,
// parameterised by a gather policy that lists a segment's candidate nodes:
// widest_segment_kernel sizes the per-warp scratch, segment_unique_kernel
// sorts each segment's candidates in shared memory (one warp per segment)
// and either counts or writes the distinct ones.
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "device/device.h"
#include "device/launch.h"
#include "device/scan.h"
#include "assembly/pattern.h"
#include "assembly/pattern_gather.h"
#include "assembly/pattern_kernels.h"
#include "module/checks.h"
#include "module/launch_default.h"

namespace {

using stimfield::pattern_kernels::kFullMask;
using stimfield::pattern_kernels::kWarp;
constexpr int kMaxScratch = 8192;        // widest per-warp scratch, in int32
constexpr int kFourWarpScratch = 2048;   // widest scratch that four warps of a block share
constexpr const char* kTag = "pattern";

}  // namespace

using stimfield::IncidentGather;
using stimfield::PatchGather;
using stimfield::warp_inclusive_sum;

// Atomic maximum of the candidate counts of all segments.
template <class Policy>
__global__ void __launch_bounds__(256) widest_segment_kernel(Policy policy, int* widest, int n_seg) {
    const int s = blockIdx.x * blockDim.x + threadIdx.x;
    if (s >= n_seg) return;
    atomicMax(widest, policy.count(s));
}
REGISTER_KERNEL((widest_segment_kernel<IncidentGather>), 256, plain);
REGISTER_KERNEL((widest_segment_kernel<PatchGather>), 256, plain);

// One warp per segment: gather the candidates into the warp's scratch region,
// pad to a power of two, bitonic sort, then scan the first occurrences. The
// count pass writes counts[s]; the fill pass writes the distinct values at
// out_idx[out_ptr[s] ..].
template <class Policy, bool Fill>
__global__ void __launch_bounds__(128)
segment_unique_kernel(Policy policy, const int* out_ptr, int* out_idx, int* counts, int n_seg,
                      int scratch_stride) {
    DYNAMIC_SHARED(int, scratch);
    const int lane = threadIdx.x % kWarp;
    const int warp = threadIdx.x / kWarp;
    const int s = blockIdx.x * (blockDim.x / kWarp) + warp;
    if (s >= n_seg) return;
    int* region = scratch + warp * scratch_stride;

    const int n = policy.gather(s, region, lane);
    if (n == 0) {
        if (!Fill && lane == 0) counts[s] = 0;
        return;
    }

    int padded = 1;
    while (padded < n) padded <<= 1;
    for (int i = n + lane; i < padded; i += kWarp) region[i] = INT_MAX;
    __syncwarp();

    // Bitonic sort of region[0 .. padded - 1], ascending.
    for (int k = 2; k <= padded; k <<= 1) {
        for (int j = k >> 1; j > 0; j >>= 1) {
            for (int i = lane; i < padded; i += kWarp) {
                const int l = i ^ j;
                if (l > i) {
                    const int a = region[i], b = region[l];
                    const bool swap = (i & k) == 0 ? a > b : !(a > b);
                    if (swap) {
                        region[i] = b;
                        region[l] = a;
                    }
                }
            }
            __syncwarp();
        }
    }

    // Number the first occurrences among positions 0 .. n - 1; the padding
    // sorts after them and is never read.
    int running = 0;
    for (int round = 0; round < n; round += kWarp) {
        const int pos = round + lane;
        int first = 0, value = 0;
        if (pos < n) {
            value = region[pos];
            first = pos == 0 || value != region[pos - 1];
        }
        const int inclusive = warp_inclusive_sum(first, lane);
        if (Fill && first) out_idx[out_ptr[s] + running + inclusive - 1] = value;
        running += __shfl_sync(kFullMask, inclusive, kWarp - 1);
    }
    if (!Fill && lane == 0) counts[s] = running;
}
REGISTER_KERNEL((segment_unique_kernel<IncidentGather, false>), 128, cooperative);
REGISTER_KERNEL((segment_unique_kernel<IncidentGather, true>), 128, cooperative);
REGISTER_KERNEL((segment_unique_kernel<PatchGather, false>), 128, cooperative);
REGISTER_KERNEL((segment_unique_kernel<PatchGather, true>), 128, cooperative);

namespace stimfield {
namespace {

// Widest candidate count over all segments, rounded up to the per-warp
// scratch size P (a power of two). Synchronises the stream. A fill also
// passes its out_ptr[n_seg], which is copied to *nnz in the same wait; *nnz
// must outlive the call.
template <class Policy>
int widest_segment_query(const Policy& policy, int n_seg, cudaStream_t stream, const int* nnz_src = nullptr,
                         int* nnz = nullptr) {
    int widest = 0;  // declared before the counter: outlives any copy still queued when the guard frees it
    device_buffer<int> counter(1, kTag, "widest segment");
    check_cuda(cudaMemsetAsync(counter.get(), 0, sizeof(int), stream), kTag, "memset(widest segment)");
    launch_default(widest_segment_kernel<Policy>, n_seg, stream, policy, counter.get(), n_seg);
    check_cuda(cudaGetLastError(), kTag, "widest segment launch");
    check_cuda(cudaMemcpyAsync(&widest, counter.get(), sizeof(int), cudaMemcpyDeviceToHost, stream), kTag,
               "copy(widest segment)");
    if (nnz_src)
        check_cuda(cudaMemcpyAsync(nnz, nnz_src, sizeof(int), cudaMemcpyDeviceToHost, stream), kTag, "copy(nnz)");
    check_cuda(cudaStreamSynchronize(stream), kTag, "sync(widest segment)");

    int64_t p = 1;
    while (p < widest) p <<= 1;
    if (p > kMaxScratch)
        throw std::invalid_argument("pattern: a segment of " + std::to_string(widest) +
                                    " candidates does not fit in shared memory; the mesh has a node of "
                                    "implausible valence");
    return static_cast<int>(p);
}

// One warp per segment: four warps per block while their scratch fits in
// 48 KiB, otherwise one.
template <class Policy, bool Fill>
void launch_segment_unique(const Policy& policy, const int* out_ptr, int* out_idx, int* counts, int n_seg,
                           int p, cudaStream_t stream) {
    const int warps = p <= kFourWarpScratch ? 4 : 1;
    const unsigned grid = static_cast<unsigned>((static_cast<int64_t>(n_seg) + warps - 1) / warps);
    const size_t smem = static_cast<size_t>(warps) * p * sizeof(int);
    launch(segment_unique_kernel<Policy, Fill>, dim3(grid), dim3(warps * kWarp), smem, stream, policy, out_ptr,
           out_idx, counts, n_seg, p);
}

template <class Policy>
int count_rows(const Policy& policy, int n_seg, int* out_ptr, cudaStream_t stream) {
    if (n_seg < 1) return 0;
    int nnz = 0;  // declared before the guards, which wait for queued work when they free
    const int p = widest_segment_query(policy, n_seg, stream);

    device_buffer<int> counts(static_cast<size_t>(n_seg) + 1, kTag, "row counts");
    launch_segment_unique<Policy, false>(policy, nullptr, nullptr, counts.get(), n_seg, p, stream);
    check_cuda(cudaGetLastError(), kTag, "segment unique launch");
    check_cuda(cudaMemsetAsync(counts.get() + n_seg, 0, sizeof(int), stream), kTag, "memset(total)");

    size_t scratch_bytes = 0;
    check_cuda(device_exclusive_sum(nullptr, scratch_bytes, counts.get(), out_ptr, n_seg + 1, stream), kTag,
               "size(exclusive sum)");
    device_buffer<int> scratch((scratch_bytes + sizeof(int) - 1) / sizeof(int), kTag, "scan scratch");
    check_cuda(device_exclusive_sum(scratch.get(), scratch_bytes, counts.get(), out_ptr, n_seg + 1, stream), kTag,
               "exclusive sum");

    check_cuda(cudaMemcpyAsync(&nnz, out_ptr + n_seg, sizeof(int), cudaMemcpyDeviceToHost, stream), kTag,
               "copy(nnz)");
    check_cuda(cudaStreamSynchronize(stream), kTag, "sync(nnz)");
    return nnz;
}

// The rows end at out_ptr[n_seg], a device value: out_idx is checked against
// it once the query has brought it to the host, before any row is written.
template <class Policy>
void fill_rows(const Policy& policy, int n_seg, const int* out_ptr, array_ref<int, 1> out_idx,
               const char* out_idx_too_short, cudaStream_t stream) {
    if (n_seg < 1) return;
    int nnz = 0;
    const int p = widest_segment_query(policy, n_seg, stream, out_ptr + n_seg, &nnz);
    require(nnz <= out_idx.shape[0], out_idx_too_short);
    launch_segment_unique<Policy, true>(policy, out_ptr, out_idx.data, nullptr, n_seg, p, stream);
    check_cuda(cudaGetLastError(), kTag, "segment unique launch");
}

}  // namespace

int count_incident_node_csr(array_ref<const int, 2> tet_nodes, array_ref<const int, 1> ptr,
                            array_ref<const int, 1> idx, array_ref<int, 1> out_ptr, cudaStream_t stream) {
    if (out_ptr.shape[0] != ptr.shape[0])
        throw std::invalid_argument("count_incident_node_csr: ptr and out_ptr must both be n_seg + 1");
    require(tet_nodes.shape[1] == 4, "count_incident_node_csr: tet_nodes must be (n_tet, 4)");
    const IncidentGather policy{tet_nodes.data, ptr.data, idx.data};
    return count_rows(policy, static_cast<int>(out_ptr.shape[0] - 1), out_ptr.data, stream);
}

void fill_incident_node_csr(array_ref<const int, 2> tet_nodes, array_ref<const int, 1> ptr,
                            array_ref<const int, 1> idx, array_ref<const int, 1> out_ptr,
                            array_ref<int, 1> out_idx, cudaStream_t stream) {
    if (out_ptr.shape[0] != ptr.shape[0])
        throw std::invalid_argument("fill_incident_node_csr: ptr and out_ptr must both be n_seg + 1");
    require(tet_nodes.shape[1] == 4, "fill_incident_node_csr: tet_nodes must be (n_tet, 4)");
    const IncidentGather policy{tet_nodes.data, ptr.data, idx.data};
    fill_rows(policy, static_cast<int>(out_ptr.shape[0] - 1), out_ptr.data, out_idx,
              "fill_incident_node_csr: out_idx must hold out_ptr[n_seg] entries", stream);
}

int count_patch_csr(array_ref<const int, 1> r1_ptr, array_ref<const int, 1> r1_idx,
                    array_ref<const int, 1> neighbour, int min_nodes, array_ref<int, 1> out_ptr,
                    cudaStream_t stream) {
    if (neighbour.shape[0] != r1_idx.shape[0])
        throw std::invalid_argument("count_patch_csr: neighbour must have one entry per first-ring node");
    if (out_ptr.shape[0] != r1_ptr.shape[0])
        throw std::invalid_argument("count_patch_csr: r1_ptr and out_ptr must both be n_slots + 1");
    const PatchGather policy{r1_ptr.data, r1_idx.data, neighbour.data, min_nodes};
    return count_rows(policy, static_cast<int>(out_ptr.shape[0] - 1), out_ptr.data, stream);
}

void fill_patch_csr(array_ref<const int, 1> r1_ptr, array_ref<const int, 1> r1_idx,
                    array_ref<const int, 1> neighbour, int min_nodes, array_ref<const int, 1> out_ptr,
                    array_ref<int, 1> out_idx, cudaStream_t stream) {
    if (neighbour.shape[0] != r1_idx.shape[0])
        throw std::invalid_argument("fill_patch_csr: neighbour must have one entry per first-ring node");
    if (out_ptr.shape[0] != r1_ptr.shape[0])
        throw std::invalid_argument("fill_patch_csr: r1_ptr and out_ptr must both be n_slots + 1");
    const PatchGather policy{r1_ptr.data, r1_idx.data, neighbour.data, min_nodes};
    fill_rows(policy, static_cast<int>(out_ptr.shape[0] - 1), out_ptr.data, out_idx,
              "fill_patch_csr: out_idx must hold out_ptr[n_seg] entries", stream);
}

}  // namespace stimfield
