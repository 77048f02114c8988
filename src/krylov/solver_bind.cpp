/*
 * Exposes PcgAmgSolver to Python through nanobind. Each binding turns device arrays into views and
 * integer stream handles into CUDA streams, then forwards to the matching solver method. Results
 * come back as tuples of plain Python values and lists.
 */
#include <nanobind/stl/vector.h>

#include "amg/vcycle.h"
#include "krylov/solver.h"
#include "module/arrays.h"
#include "module/bindings.h"

namespace stimfield {

namespace {

// An omitted (None) array as an empty optional rather than a null view.
template <class A>
auto optional_view(const std::optional<A>& a) -> std::optional<decltype(view(*a))> {
    // An omitted array becomes nullopt, so the solver takes its zero-start path instead of
    // receiving a view of no data.
    if (!a) return std::nullopt;
    return view(*a);
}

}  // namespace

void bind_pcg_amg_solver(nb::module_& m) {
    // The solver is built in place in nanobind's storage with placement new, because copying is
    // deleted.
    nb::class_<PcgAmgSolver>(m, "PcgAmgSolver")
        .def(
            "__init__",
            [](PcgAmgSolver* self, dev_array<const int, 1> row_ptr, dev_array<const int, 1> col_idx,
               dev_array<const double, 1> values) { new (self) PcgAmgSolver(view(row_ptr), view(col_idx), view(values)); },
            array_arg("row_ptr"), array_arg("col_idx"), array_arg("values"))
        .def(
            "update_values",
            [](PcgAmgSolver& self, dev_array<const double, 1> values, int64_t stream) {
                // The stream arrives as a 64-bit integer handle and as_stream turns it into the
                // cudaStream_t the solver orders its work on.
                self.update_values(view(values), as_stream(stream));
            },
            array_arg("values"), nb::arg("stream"))
        .def(
            "solve_mixed",
            [](PcgAmgSolver& self, NativeVCycle& preconditioner, dev_array<const double, 1> b, dev_array<double, 1> x,
               double tolerance, int max_iters, int64_t stream, opt_array<const double, 1> x0) {
                const auto r = self.solve_mixed(preconditioner, view(b), view(x), tolerance, max_iters,
                                                as_stream(stream), optional_view(x0));
                // Returns the pair (iterations, relative residual).
                return nb::make_tuple(r.iterations, r.relative_residual);
            },
            nb::arg("preconditioner"), array_arg("b"), array_arg("x"), nb::arg("tolerance"),
            nb::arg("max_iters"), nb::arg("stream"), optional_array_arg("x0") = nb::none())
        .def(
            "solve_mixed_block",
            [](PcgAmgSolver& self, NativeVCycle& preconditioner, dev_array<const double, 2> B, dev_array<double, 2> X,
               double tolerance, int max_iters, int64_t stream, opt_array<const double, 2> X0) {
                const auto r = self.solve_mixed_block(preconditioner, view(B), view(X), tolerance, max_iters,
                                                      as_stream(stream), optional_view(X0));
                // The per-column vectors are copied into Python lists, giving (block iterations,
                // residuals, per-column iteration counts).
                nb::list rel, iters;
                for (double v : r.relative_residuals) rel.append(v);
                for (int v : r.column_iterations) iters.append(v);
                return nb::make_tuple(r.iterations, rel, iters);
            },
            nb::arg("preconditioner"), array_arg("B"), array_arg("X"), nb::arg("tolerance"),
            nb::arg("max_iters"), nb::arg("stream"), optional_array_arg("X0") = nb::none(),
            "Lockstep k-RHS mixed-precision PCG over row-major (n, k) operands; returns (block iterations, "
            "per-column relative residuals, per-column iteration counts). A column freezes once its own residual "
            "meets tolerance, so it stops where it would have solved alone. k in {1, 2, 4, 8}.");
}

}  // namespace stimfield
