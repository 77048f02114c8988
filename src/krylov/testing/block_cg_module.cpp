// Test access to the block-CG launchers of the CPU build: each function
// enqueues one launcher on host arrays, so tests can compare widths and runs
// kernel by kernel. Not part of _solver_ext.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <optional>

#include <nanobind/stl/optional.h>

#include "krylov/block_cg.h"
#include "module/conventions.h"

namespace nb = nanobind;
using stimfield::as_stream;

namespace {

// Any number of dimensions is accepted: unlike dev_array, this alias fixes no rank, checks no
// alignment and is not bound with noconvert.
template <class T>
using arr = nb::ndarray<T, nb::c_contig, nb::device::cpu>;

// Returns the address of element 0, byte offset included. An empty array may come with a null
// pointer, which the launcher then receives.
template <class T>
T* ptr(const arr<T>& a) {
    return a.data();
}
// None becomes a null pointer. An array that is given, even an empty one, passes its own data
// pointer.
const double* ptr(const std::optional<arr<const double>>& a) { return a ? a->data() : nullptr; }

}  // namespace

NB_MODULE(_block_cg_testing, m) {
    // Bound with no wrapper and no argument names, so callers pass its arguments positionally, in
    // the launcher's own order.
    m.def("partials_count", &stimfield::bcg_partials_count);
    // No shape is checked here, so every array must already hold at least the extents the launcher
    // reads for n and k.
    m.def("spmv", [](int n, int k, arr<const int> row_ptr, arr<const int> col_idx, arr<const double> values,
                     arr<const double> X, arr<double> Y, int64_t stream) {
        stimfield::bcg_spmv(n, k, ptr(row_ptr), ptr(col_idx), ptr(values), ptr(X), ptr(Y), as_stream(stream));
    });
    // partials is scratch owned by the caller and written alongside out.
    m.def("dot", [](int n, int k, arr<const double> A, arr<const double> B, arr<double> partials, arr<double> out,
                    int64_t stream) {
        stimfield::bcg_dot(n, k, ptr(A), ptr(B), ptr(partials), ptr(out), as_stream(stream));
    });
    m.def("norm2", [](int n, int k, arr<const double> A, arr<double> partials, arr<double> out, int64_t stream) {
        stimfield::bcg_norm2(n, k, ptr(A), ptr(partials), ptr(out), as_stream(stream));
    });
    // The inputs are mixed precision: ZF is float32 and R is float64.
    m.def("rho", [](int n, int k, arr<const float> ZF, arr<const double> R, arr<double> partials, arr<double> out,
                    int64_t stream) {
        stimfield::bcg_rho(n, k, ptr(ZF), ptr(R), ptr(partials), ptr(out), as_stream(stream));
    });
    // Only frozen is held as std::optional and marked .none(), so it alone may be None. Every
    // argument is then named, because once one argument is named they all must be.
    m.def("alpha",
          [](int k, arr<const double> rho, arr<const double> pap, std::optional<arr<const double>> frozen,
             arr<double> alpha, arr<double> neg_alpha, int64_t stream) {
              stimfield::bcg_alpha(k, ptr(rho), ptr(pap), ptr(frozen), ptr(alpha), ptr(neg_alpha), as_stream(stream));
          },
          nb::arg("k"), nb::arg("rho"), nb::arg("pap"), nb::arg("frozen").none(), nb::arg("alpha"),
          nb::arg("neg_alpha"), nb::arg("stream"));
    // alpha and neg_alpha are the two outputs of alpha. X, R, the float32 RF, partials and rr are
    // all written.
    m.def("update_xr", [](int n, int k, arr<const double> alpha, arr<const double> neg_alpha, arr<const double> P,
                          arr<const double> AP, arr<double> X, arr<double> R, arr<float> RF, arr<double> partials,
                          arr<double> rr, int64_t stream) {
        stimfield::bcg_update_xr(n, k, ptr(alpha), ptr(neg_alpha), ptr(P), ptr(AP), ptr(X), ptr(R), ptr(RF),
                                 ptr(partials), ptr(rr), as_stream(stream));
    });
    // tolerance is passed as a plain double, and converged is a float64 array that the launcher
    // writes.
    m.def("mark_converged", [](int k, arr<const double> rr, arr<const double> ref, double tolerance,
                               arr<double> converged, int64_t stream) {
        stimfield::bcg_mark_converged(k, ptr(rr), ptr(ref), tolerance, ptr(converged), as_stream(stream));
    });
    // Unlike rho, this launcher writes rho as well as beta. frozen is handled as in alpha.
    m.def("beta",
          [](int n, int k, arr<const float> ZF, arr<const double> R, std::optional<arr<const double>> frozen,
             arr<double> partials, arr<double> rho, arr<double> beta, int64_t stream) {
              stimfield::bcg_beta(n, k, ptr(ZF), ptr(R), ptr(frozen), ptr(partials), ptr(rho), ptr(beta),
                                  as_stream(stream));
          },
          nb::arg("n"), nb::arg("k"), nb::arg("ZF"), nb::arg("R"), nb::arg("frozen").none(), nb::arg("partials"),
          nb::arg("rho"), nb::arg("beta"), nb::arg("stream"));
    m.def("update_p", [](int n, int k, arr<const double> beta, arr<const float> ZF, arr<double> P, int64_t stream) {
        stimfield::bcg_update_p(n, k, ptr(beta), ptr(ZF), ptr(P), as_stream(stream));
    });
    // These are elementwise conversions over a 64-bit count of elements, independent of n and k.
    m.def("d2f", [](int64_t count, arr<const double> src, arr<float> dst, int64_t stream) {
        stimfield::bcg_d2f(count, ptr(src), ptr(dst), as_stream(stream));
    });
    m.def("f2d", [](int64_t count, arr<const float> src, arr<double> dst, int64_t stream) {
        stimfield::bcg_f2d(count, ptr(src), ptr(dst), as_stream(stream));
    });
    // R is written from B and AX over count elements.
    m.def("residual", [](int64_t count, arr<const double> B, arr<const double> AX, arr<double> R, int64_t stream) {
        stimfield::bcg_residual(count, ptr(B), ptr(AX), ptr(R), as_stream(stream));
    });
}
