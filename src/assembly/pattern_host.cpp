// Host body of segment_unique_kernel (CPU build only).
//
// The kernel sorts a segment's candidates with a bitonic network and numbers
// the first occurrences; its output is the ascending list of the distinct
// candidates (or their number), which depends on the candidates alone. Here
// the distinct values are collected through a table of seen nodes and only
// those are sorted, which is much cheaper than sorting every candidate when,
// as in a mesh, each node is repeated by every tetrahedron around it.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "assembly/pattern_gather.h"
#include "assembly/pattern_kernels.h"
#include "device/device.h"
#include "simt/host_body.h"

namespace {

using stimfield::IncidentGather;
using stimfield::PatchGather;
using stimfield::pattern_kernels::kWarp;

// Distinct values of one segment at a time. Node indices below kDirect are
// looked up in a table indexed by the value itself (one load per candidate);
// any other value goes to an open-addressing hash table. An entry of either
// belongs to the current segment when its stamp is the segment's, so neither
// table is ever cleared between segments.
class distinct_set {
public:
    static constexpr int kDirect = 1 << 24;

    // Starts a segment of at most n candidates.
    void start(int n) {
        int bits = 4;
        while ((1 << bits) < 2 * n) ++bits;
        shift_ = 32 - bits;
        mask_ = (1u << bits) - 1;
        if (keys_.size() < (size_t(1) << bits)) {
            keys_.resize(size_t(1) << bits);
            hash_stamps_.resize(size_t(1) << bits, 0);
        }
        if (++stamp_ == 0) {  // wrapped: no entry may look current
            std::fill(hash_stamps_.begin(), hash_stamps_.end(), 0u);
            std::fill(direct_.begin(), direct_.end(), 0u);
            stamp_ = 1;
        }
        values_.clear();
    }

    void add(int v) {
        if (v >= 0 && v < kDirect) {
            if (static_cast<size_t>(v) >= direct_.size()) direct_.resize(std::max<size_t>(v + 1, 2 * direct_.size()), 0);
            if (direct_[v] == stamp_) return;
            direct_[v] = stamp_;
            values_.push_back(v);
            return;
        }
        uint32_t h = (static_cast<uint32_t>(v) * 2654435761u) >> shift_;
        while (hash_stamps_[h] == stamp_) {
            if (keys_[h] == v) return;
            h = (h + 1) & mask_;
        }
        hash_stamps_[h] = stamp_;
        keys_[h] = v;
        values_.push_back(v);
    }

    // The distinct values, ascending.
    const std::vector<int>& sorted() {
        if (values_.size() <= 32) {
            for (size_t i = 1; i < values_.size(); ++i) {
                const int v = values_[i];
                size_t k = i;
                for (; k > 0 && values_[k - 1] > v; --k) values_[k] = values_[k - 1];
                values_[k] = v;
            }
        } else {
            std::sort(values_.begin(), values_.end());
        }
        return values_;
    }

private:
    std::vector<uint32_t> direct_;
    std::vector<int> keys_;
    std::vector<uint32_t> hash_stamps_;
    std::vector<int> values_;
    uint32_t stamp_ = 0;
    int shift_ = 28;
    uint32_t mask_ = 15;
};

// The calling thread's set, found once per range: a thread-local object named
// in the loop would cost a thread-local lookup per use in a shared library.
__attribute__((noinline)) distinct_set* this_threads_set() {
    thread_local distinct_set set;
    return &set;
}

// Adds the candidates of segment s (the policy's list) to the set.
void gather(const IncidentGather& p, int s, distinct_set& set) {
    for (int j = p.ptr[s]; j < p.ptr[s + 1]; ++j) {
        const int* row = p.tet_nodes + 4 * static_cast<int64_t>(p.idx[j] >> 2);
        for (int m = 0; m < 4; ++m) set.add(row[m]);
    }
}

void gather(const PatchGather& p, int s, distinct_set& set) {
    const int start = p.r1_ptr[s], end = p.r1_ptr[s + 1];
    if (end - start >= p.min_nodes) {
        for (int j = start; j < end; ++j) set.add(p.r1_idx[j]);
        return;
    }
    for (int j = start; j < end; ++j) {
        const int nb = p.neighbour[j];
        for (int e = p.r1_ptr[nb]; e < p.r1_ptr[nb + 1]; ++e) set.add(p.r1_idx[e]);
    }
}

// Warp w of block b handles segment b * (warps per block) + w.
template <class Policy, bool Fill>
void segment_unique_host(const simt::block_range& r, Policy policy, const int* out_ptr, int* out_idx, int* counts,
                         int n_seg, int) {
    if (r.grid.y != 1 || r.grid.z != 1 || r.block.x % kWarp != 0 || r.block.y != 1 || r.block.z != 1)
        throw std::logic_error("pattern host body: launch is not a one-dimensional grid of whole warps");
    distinct_set& set = *this_threads_set();
    const int64_t warps = r.block.x / kWarp;
    const int64_t first = static_cast<int64_t>(r.begin) * warps;
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(r.end) * warps, n_seg);
    for (int64_t s = first; s < last; ++s) {
        const int seg = static_cast<int>(s);
        set.start(policy.count(seg));
        gather(policy, seg, set);
        const std::vector<int>& values = set.sorted();
        if constexpr (Fill) {
            std::copy(values.begin(), values.end(), out_idx + out_ptr[seg]);
        } else {
            counts[seg] = static_cast<int>(values.size());
        }
    }
}

}  // namespace

SIMT_REGISTER_HOST_BODY((segment_unique_kernel<IncidentGather, false>), (segment_unique_host<IncidentGather, false>));
SIMT_REGISTER_HOST_BODY((segment_unique_kernel<IncidentGather, true>), (segment_unique_host<IncidentGather, true>));
SIMT_REGISTER_HOST_BODY((segment_unique_kernel<PatchGather, false>), (segment_unique_host<PatchGather, false>));
SIMT_REGISTER_HOST_BODY((segment_unique_kernel<PatchGather, true>), (segment_unique_host<PatchGather, true>));
