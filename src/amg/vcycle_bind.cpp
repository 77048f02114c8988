/*
 * Binds NativeVCycle to Python. Methods that take no arrays are bound directly. add_level,
 * set_coarse, apply and apply_block are lambdas that view the device arrays, check the shapes that
 * tie arrays to each other, and hand raw pointers and int sizes to the class. The calls keep the
 * class's own order: set_smoother, add_level for each level from the finest down, set_coarse,
 * finalize, then apply or apply_block on a stream converted from a Python integer.
 */
#include <stdexcept>

#include "amg/vcycle.h"
#include "module/arrays.h"
#include "module/bindings.h"
#include "module/checks.h"

namespace stimfield {

namespace {

// Narrows a 64-bit array length to the int sizes the class takes, with a plain static_cast.
int extent(int64_t n) { return static_cast<int>(n); }

}  // namespace

void bind_native_vcycle(nb::module_& m) {
    nb::class_<NativeVCycle>(m, "NativeVCycle")
        .def(nb::init<>())
        .def("set_smoother", &NativeVCycle::set_smoother, nb::arg("degree"), nb::arg("lower_ratio"),
             "Set the Chebyshev degree and the lower end of its interval, as a divisor of the smoother's "
             "spectral upper bound. Must precede the first add_level.")
        .def(
            "add_level",
            [](NativeVCycle& self, dev_array<const int, 1> row_ptr_a, dev_array<const int, 1> col_idx,
               dev_array<const float, 1> values_a, dev_array<const float, 1> dinv, dev_array<const int, 1> p_row_ptr_a,
               dev_array<const int, 1> p_col_idx, dev_array<const float, 1> p_values_a,
               dev_array<const int, 1> r_row_ptr_a, dev_array<const int, 1> r_col_idx,
               dev_array<const float, 1> r_values_a) {
                const auto row_ptr = view(row_ptr_a), p_row_ptr = view(p_row_ptr_a), r_row_ptr = view(r_row_ptr_a);
                const auto values = view(values_a), p_values = view(p_values_a), r_values = view(r_values_a);
                // A transpose has as many nonzeros as P, so only those counts are compared here,
                // not the sparsity patterns.
                if (extent(p_values.shape[0]) != extent(r_values.shape[0]))
                    throw std::invalid_argument("R must be the transpose of P");
                // P has one row per fine row exactly when its row pointer has as many entries as
                // A's, n + 1 each.
                if (extent(row_ptr.shape[0]) != extent(p_row_ptr.shape[0]))
                    throw std::invalid_argument("P must have one row per fine row");
                // Sizes come from row-pointer lengths: a row_ptr of 101 entries and an r_row_ptr
                // of 26 give a 100-row level coarsened to 25 rows.
                const int n = extent(row_ptr.shape[0]) - 1, nc = extent(r_row_ptr.shape[0]) - 1;
                const auto col = view(col_idx), pc = view(p_col_idx), rc = view(r_col_idx);
                const auto d = view(dinv);
                // The copies read exactly these lengths from the caller's arrays. Checked once the method's
                // own state and dimension errors, which come first, cannot apply.
                if (!self.finalized() && n >= 1 && nc >= 1) {
                    require(col.shape[0] == values.shape[0],
                            "NativeVCycle.add_level: col_idx and values must have one entry per nonzero");
                    require(d.shape[0] == n, "NativeVCycle.add_level: dinv must have one entry per row");
                    require(pc.shape[0] == p_values.shape[0] && rc.shape[0] == p_values.shape[0],
                            "NativeVCycle.add_level: p_col_idx and r_col_idx must have one entry per nonzero of P");
                }
                // nnz is the length of values and pnnz the length of p_values, which are the
                // counts the checks above hold the index arrays to; the class copies every array
                // into its own buffers.
                self.add_level(n, extent(values.shape[0]), nc, extent(p_values.shape[0]), row_ptr.data, col.data,
                               values.data, d.data, p_row_ptr.data, pc.data, p_values.data, r_row_ptr.data, rc.data,
                               r_values.data);
            },
            array_arg("row_ptr"), array_arg("col_idx"), array_arg("values"), array_arg("dinv"),
            array_arg("p_row_ptr"), array_arg("p_col_idx"), array_arg("p_values"), array_arg("r_row_ptr"),
            array_arg("r_col_idx"), array_arg("r_values"),
            "Append one non-coarsest level (fp32 CSR, 1/guard(d), prolongator CSR and its transpose); device "
            "arrays are copied into solver-owned buffers.")
        .def(
            "set_coarse",
            [](NativeVCycle& self, dev_array<const float, 2> ainv_a) {
                const auto ainv = view(ainv_a);
                // The inverse's order m is its first dimension; a later set_coarse replaces the
                // earlier inverse.
                if (ainv.shape[0] != ainv.shape[1]) throw std::invalid_argument("coarse inverse must be square");
                self.set_coarse(extent(ainv.shape[0]), ainv.data);
            },
            array_arg("ainv"), "Set the dense (row-major) inverse of the coarsest matrix.")
        .def("finalize", &NativeVCycle::finalize, "Validate level chain consistency; required before apply.")
        .def("n_levels", &NativeVCycle::n_levels,
             "Number of coarsening levels, excluding the coarsest (dense-inverse) one.")
        // Python access to the V-cycle, so that any Krylov code can use it as
        // a preconditioner.
        .def(
            "apply",
            [](NativeVCycle& self, dev_array<const float, 1> b_a, dev_array<float, 1> x_a, int64_t stream) {
                const auto b = view(b_a);
                const auto x = view(x_a);
                if (b.shape[0] != x.shape[0])
                    throw std::invalid_argument("NativeVCycle.apply: x must have as many entries as b");
                // n is b's length; the cycle is only enqueued on the stream, so x holds its result
                // only once that stream has run.
                self.apply(extent(b.shape[0]), b.data, x.data, as_stream(stream));
            },
            array_arg("b"), array_arg("x"), nb::arg("stream") = 0,
            "One V-cycle with zero initial guess: x = M^-1 b. Enqueued on stream; x is written only by the "
            "cycle's last kernel.")
        .def(
            "apply_block",
            [](NativeVCycle& self, dev_array<const float, 2> B_a, dev_array<float, 2> X_a, int64_t stream) {
                const auto B = view(B_a);
                const auto X = view(X_a);
                if (B.shape[0] != X.shape[0] || B.shape[1] != X.shape[1])
                    throw std::invalid_argument("NativeVCycle.apply_block: X must have the shape of B");
                // k is B's column count and must be 1, 2, 4 or 8; a k above block_width() grows
                // the block buffers first, which changes block_generation() and leaves graphs
                // recorded with the old buffers stale.
                self.apply_block(extent(B.shape[0]), extent(B.shape[1]), B.data, X.data, as_stream(stream));
            },
            array_arg("B"), array_arg("X"), nb::arg("stream") = 0,
            "One V-cycle on each column of row-major (n, k) B into X, k in {1, 2, 4, 8}; every column equals "
            "apply on that column bit for bit.");
}

}  // namespace stimfield
