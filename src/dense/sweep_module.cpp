// Host module `_dense`: the dense inverse of the hierarchy's coarsest level
// (here) and column statistics for the solver (column_stats.cpp).
//
// Gauss-Jordan sweeps with the operations of the NumPy form in
// stimfield.amg.sweep_inverse, element by element: at pivot k every entry
// becomes a[i][j] - col[i] * scaled[j] (a rounded product, then a rounded
// difference; the module is built without contraction), so the result has the
// NumPy form's bits, several times faster (no outer-product buffer, and the
// matrix passes through the cache once per block of pivots, not per pivot).
#include <cstdint>
#include <thread>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "dense/column_stats.h"

namespace nb = nanobind;

namespace {

using square = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

constexpr int64_t kBlock = 16;  // pivots whose updates outside their columns are applied together
constexpr int64_t kThreadedFrom = 256;  // rows from which two threads share a block's updates

// Applies to row[j] for j in [lo, hi) the updates of the pivots first .. first + count - 1 in order: pivot k
// subtracts col_k[i] * scaled_k[j] from row i, or overwrites its own row with scaled_k.
inline __attribute__((always_inline)) void apply_row(double* row, int64_t i, int64_t lo, int64_t hi,
                                                     int64_t first, int64_t count, int64_t n, const double* cols,
                                                     const double* scaled) {
    for (int64_t p = 0; p < count; ++p) {
        const double* s = scaled + p * n;
        if (i == first + p) {
            for (int64_t j = lo; j < hi; ++j) row[j] = s[j];
        } else {
            const double c = cols[p * n + i];
            for (int64_t j = lo; j < hi; ++j) row[j] = row[j] - c * s[j];
        }
    }
}

// Rows [from, to) of the block of pivots first .. first + count - 1: its updates outside its columns.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void apply_rows(double* a, int64_t from, int64_t to, int64_t first, int64_t count, int64_t n, const double* cols,
                const double* scaled) {
    for (int64_t i = from; i < to; ++i) {
        double* row = a + i * n;
        apply_row(row, i, 0, first, first, count, n, cols, scaled);
        apply_row(row, i, first + count, n, first, count, n, cols, scaled);
    }
}

// Sweeps every pivot of the n x n row-major `a` in place; after the last it
// holds minus the inverse. False (a partly swept) when a pivot is not positive.
// Pivots go in blocks: a block's own columns are swept pivot by pivot, and the
// other columns receive the block's updates row by row afterwards, in pivot
// order. Each entry sees the same operations in the same order as in the
// pivot-by-pivot sweep (nothing a pivot reads lies outside its block's
// columns), while the matrix passes through the cache once per block.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))  // wider vectors where the processor has them
#endif
bool sweep_all(double* a, int64_t n) {
    std::vector<double> cols(static_cast<size_t>(kBlock * n)), scaled(static_cast<size_t>(kBlock * n));
    for (int64_t first = 0; first < n; first += kBlock) {
        const int64_t count = n - first < kBlock ? n - first : kBlock;
        const int64_t last = first + count;
        for (int64_t p = 0; p < count; ++p) {
            const int64_t k = first + p;
            const double d = a[k * n + k];
            if (!(d > 0.0)) return false;
            double* col = cols.data() + p * n;
            double* s = scaled.data() + p * n;
            for (int64_t i = 0; i < n; ++i) {
                col[i] = a[i * n + k];
                s[i] = col[i] / d;
            }
            for (int64_t i = 0; i < n; ++i) {  // the block's columns
                double* row = a + i * n;
                if (i == k) {
                    for (int64_t j = first; j < last; ++j) row[j] = s[j];
                } else {
                    const double c = col[i];
                    for (int64_t j = first; j < last; ++j) row[j] = row[j] - c * s[j];
                }
                row[k] = s[i];
            }
            a[k * n + k] = -1.0 / d;
        }
        // The other columns, row by row (rows are independent): the lower rows on a second thread.
        if (n >= kThreadedFrom) {
            std::thread lower(apply_rows, a, n / 2, n, first, count, n, cols.data(), scaled.data());
            apply_rows(a, 0, n / 2, first, count, n, cols.data(), scaled.data());
            lower.join();
        } else {
            apply_rows(a, 0, n, first, count, n, cols.data(), scaled.data());
        }
    }
    return true;
}

}  // namespace

NB_MODULE(_dense, m) {
    m.def(
        "sweep",
        [](square a) {
            if (a.shape(0) != a.shape(1)) throw nb::value_error("sweep: the matrix must be square");
            nb::gil_scoped_release unlocked;
            return sweep_all(a.data(), static_cast<int64_t>(a.shape(0)));
        },
        nb::arg("a").noconvert(),  // in place: a converted copy would take the result
        "Gauss-Jordan sweeps of every pivot of the C-contiguous float64 square matrix a, in place: afterwards "
        "it holds minus the inverse. Returns False, with a partly swept, when a pivot is not positive.");
    bind_column_stats(m);
}
