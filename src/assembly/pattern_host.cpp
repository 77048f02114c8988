// Host body of segment_unique_kernel (CPU build only).
//
// The kernel sorts a segment's candidates with a bitonic network and numbers
// the first occurrences; its output is the ascending list of the distinct
// candidates (or their number), which depends on the candidates alone. Here
// the candidates are marked in a bitmap over the node indices, which removes
// the duplicates without a branch, and the marked bits are read back in
// ascending order: no sort at all, and a count pass that only counts them.
#include <algorithm>
#include <bit>
#include <climits>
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

// Distinct values of one segment at a time. A value in [0, kDirect) sets its
// bit in bits_ and the bit of that word in summary_, so that reading the set
// back visits only the words that hold a value, between the lowest and the
// highest word touched. Any other value (never a node index of a valid mesh)
// is kept in others_ and sorted there. take() leaves both maps clear for the
// next segment.
class distinct_set {
public:
    static constexpr int kDirect = 1 << 24;

    void add(int v) {
        if (static_cast<unsigned>(v) >= static_cast<unsigned>(kDirect)) {
            others_.push_back(v);
            return;
        }
        const int w = v >> 6;
        if (static_cast<size_t>(w) >= bits_.size()) grow(w);
        bits_[w] |= uint64_t(1) << (v & 63);
        summary_[w >> 6] |= uint64_t(1) << (w & 63);
        lo_ = std::min(lo_, w);
        hi_ = std::max(hi_, w);
    }

    // Writes the distinct values ascending to out (when Fill) and returns their number.
    template <bool Fill>
    int take(int* out) {
        int n = 0;
        auto large = others_.begin();
        if (!others_.empty()) {
            std::sort(others_.begin(), others_.end());
            others_.erase(std::unique(others_.begin(), others_.end()), others_.end());
            large = std::lower_bound(others_.begin(), others_.end(), 0);  // negative values come first
            if constexpr (Fill) std::copy(others_.begin(), large, out);
            n = static_cast<int>(large - others_.begin());
        }
        for (int sw = lo_ >> 6; sw <= hi_ >> 6; ++sw) {
            uint64_t words = summary_[sw];
            summary_[sw] = 0;
            while (words) {
                const int w = sw * 64 + std::countr_zero(words);
                words &= words - 1;
                uint64_t b = bits_[w];
                bits_[w] = 0;
                if constexpr (Fill) {
                    for (; b; b &= b - 1) out[n++] = w * 64 + std::countr_zero(b);
                } else {
                    n += std::popcount(b);
                }
            }
        }
        if constexpr (Fill) std::copy(large, others_.end(), out + n);
        n += static_cast<int>(others_.end() - large);
        others_.clear();
        lo_ = INT_MAX;
        hi_ = -1;
        return n;
    }

    // Empties the set whatever it holds: after a segment that did not finish.
    void reset() {
        std::fill(bits_.begin(), bits_.end(), uint64_t(0));
        std::fill(summary_.begin(), summary_.end(), uint64_t(0));
        others_.clear();
        lo_ = INT_MAX;
        hi_ = -1;
    }

private:
    // The summary grows first: should the second allocation fail, bits_ stays the smaller, and every word it
    // has keeps its summary bit.
    void grow(int w) {
        const size_t words = std::max<size_t>(static_cast<size_t>(w) + 1, 2 * bits_.size());
        summary_.resize((words + 63) / 64, 0);
        bits_.resize(words, 0);
    }

    std::vector<uint64_t> bits_;     // bit v & 63 of word v >> 6: value v is in the set
    std::vector<uint64_t> summary_;  // bit w & 63 of word w >> 6: bits_[w] is not zero
    std::vector<int> others_;
    int lo_ = INT_MAX, hi_ = -1;     // lowest and highest word of bits_ touched
};

// The calling thread's set, found once per range: a thread-local object named
// in the loop would cost a thread-local lookup per use in a shared library.
__attribute__((noinline)) distinct_set* this_threads_set() {
    thread_local distinct_set set;
    return &set;
}

// Corners ahead of the one gathered whose tetrahedra are prefetched: when the
// mesh's numbering has little locality, each corner's row is a cache miss, and
// a loop that waits for one at a time is bound by their latency.
constexpr int kPrefetchAhead = 16;

// Adds the candidates of segment s (the policy's list) to the set; corners
// before `prefetch_end` may be prefetched.
void gather(const IncidentGather& p, int s, int prefetch_end, distinct_set& set) {
    const int end = p.ptr[s + 1];
    for (int j = p.ptr[s]; j < end; ++j) {
        if (j + kPrefetchAhead < prefetch_end)
            __builtin_prefetch(p.tet_nodes + 4 * static_cast<int64_t>(p.idx[j + kPrefetchAhead] >> 2));
        const int* row = p.tet_nodes + 4 * static_cast<int64_t>(p.idx[j] >> 2);
        for (int m = 0; m < 4; ++m) set.add(row[m]);
    }
}

int prefetch_end(const IncidentGather& p, int last_seg) { return p.ptr[last_seg]; }

void gather(const PatchGather& p, int s, int, distinct_set& set) {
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

// A slot's neighbours' rings lie close to its own in memory: nothing to prefetch.
int prefetch_end(const PatchGather&, int) { return 0; }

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
    const int ahead = first < last ? prefetch_end(policy, static_cast<int>(last)) : 0;
    try {
        for (int64_t s = first; s < last; ++s) {
            const int seg = static_cast<int>(s);
            gather(policy, seg, ahead, set);
            if constexpr (Fill) {
                set.take<true>(out_idx + out_ptr[seg]);
            } else {
                counts[seg] = set.take<false>(nullptr);
            }
        }
    } catch (...) {  // an allocation failed mid-segment: the thread's next launch must start from an empty set
        set.reset();
        throw;
    }
}

}  // namespace

SIMT_REGISTER_HOST_BODY((segment_unique_kernel<IncidentGather, false>), (segment_unique_host<IncidentGather, false>));
SIMT_REGISTER_HOST_BODY((segment_unique_kernel<IncidentGather, true>), (segment_unique_host<IncidentGather, true>));
SIMT_REGISTER_HOST_BODY((segment_unique_kernel<PatchGather, false>), (segment_unique_host<PatchGather, false>));
SIMT_REGISTER_HOST_BODY((segment_unique_kernel<PatchGather, true>), (segment_unique_host<PatchGather, true>));
