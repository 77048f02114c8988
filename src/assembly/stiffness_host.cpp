// Host body of stiffness_rows_kernel (CPU build only).
//
// The kernel finds each column by a binary search of its row, four searches
// per incident tetrahedron, whose unpredictable branches dominate a CPU run.
// Here a row whose columns strictly ascend first records, per column node,
// its position; a node recorded for the row is found by one lookup, which is
// the position the search returns. Every other case (a column missing from
// the row, a row out of order, a node outside the rows) takes the kernel's own
// search, so results are the kernel's for any input. The arithmetic is the
// kernel's, in its order; this file is built with the kernel's floating-point
// options (no contraction).
#include <math.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "assembly/stiffness_kernels.h"
#include "device/device.h"
#include "simt/host_body.h"

namespace {

// The kernel's search: the first position in [rs, re) whose column is not below j.
int search(const int* indices, int rs, int re, int j) {
    int lo = rs, hi = re;
    while (lo < hi) {
        const int mid = lo + static_cast<int>(static_cast<unsigned>(hi - lo) >> 1);
        if (indices[mid] < j)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Positions of the current row's columns, by node. An entry belongs to the
// current row when its stamp is the row's, so the table is never cleared.
class row_positions {
public:
    // Records the row [rs, re) if its columns strictly ascend and lie in
    // [0, n_rows); otherwise records nothing, and every lookup misses.
    void start(const int* indices, int rs, int re, int n_rows) {
        if (table_.size() < static_cast<size_t>(n_rows)) table_.resize(n_rows, entry{0, 0});
        if (++stamp_ == 0) {  // wrapped: no entry may look current
            for (entry& e : table_) e.stamp = 0;
            stamp_ = 1;
        }
        n_rows_ = n_rows;
        for (int p = rs; p < re; ++p) {
            const int j = indices[p];
            if (j < 0 || j >= n_rows || (p > rs && !(indices[p - 1] < j))) return;  // nothing recorded
        }
        for (int p = rs; p < re; ++p) table_[indices[p]] = entry{stamp_, p};
    }

    // The recorded position of column j, or -1.
    int find(int j) const {
        if (j < 0 || j >= n_rows_) return -1;
        const entry& e = table_[j];
        return e.stamp == stamp_ ? e.position : -1;
    }

private:
    struct entry {
        uint32_t stamp;
        int position;
    };
    std::vector<entry> table_;
    uint32_t stamp_ = 0;
    int n_rows_ = 0;
};

// The calling thread's table, found once per range: a thread-local object
// named in the loop would cost a thread-local lookup per use in a shared library.
__attribute__((noinline)) row_positions* this_threads_positions() {
    thread_local row_positions positions;
    return &positions;
}

void stiffness_rows_host(const simt::block_range& r, const double* g, const double* scale, const int* tet_nodes,
                         const int* ptr, const int* idx, const int* indptr, const int* indices, double* data,
                         int n_rows) {
    if (r.grid.y != 1 || r.grid.z != 1 || r.block.y != 1 || r.block.z != 1)
        throw std::logic_error("stiffness host body: launch is not a one-dimensional grid");
    row_positions& positions = *this_threads_positions();
    const int64_t first = static_cast<int64_t>(r.begin) * r.block.x;
    const int64_t last = static_cast<int64_t>(r.end) * r.block.x < n_rows ? static_cast<int64_t>(r.end) * r.block.x
                                                                           : n_rows;
    for (int64_t row = first; row < last; ++row) {
        const int i = static_cast<int>(row);
        const int rs = indptr[i], re = indptr[i + 1];
        for (int p = rs; p < re; ++p) data[p] = 0.0;
        positions.start(indices, rs, re, n_rows);

        const int qe = ptr[i + 1];
        for (int q = ptr[i]; q < qe; ++q) {
            const int c = idx[q];
            const int t = c >> 2;
            const double* gi = g + 3 * static_cast<size_t>(c);
            const double gix = gi[0], giy = gi[1], giz = gi[2];
            const double s = scale[t];
            const double* gt = g + 12 * static_cast<size_t>(t);
            const int* nodes = tet_nodes + 4 * static_cast<size_t>(t);
            for (int m = 0; m < 4; ++m) {
                const double* gm = gt + 3 * m;
                const double dot = fma(giz, gm[2], fma(gix, gm[0], giy * gm[1]));
                const int j = nodes[m];
                int p = positions.find(j);
                if (p < 0) p = search(indices, rs, re, j);
                if (p < re) data[p] = fma(s, dot, data[p]);
            }
        }
    }
}

}  // namespace

SIMT_REGISTER_HOST_BODY(stiffness_rows_kernel, stiffness_rows_host);
