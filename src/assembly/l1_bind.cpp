/*
 * Registers l1_dinv as a Python module function that passes views of the CSR arrays, the output
 * dinv and the integer stream handle to the host routine.
 */
#include "assembly/l1.h"
#include "module/arrays.h"
#include "module/bindings.h"

namespace stimfield {

void bind_l1_dinv(nb::module_& m) {
    m.def(
        "l1_dinv",
        [](dev_array<const int, 1> indptr, dev_array<const int, 1> indices, dev_array<const float, 1> data,
           dev_array<float, 1> dinv, int64_t stream) {
            // This returns before the kernel finishes, so dinv must not be read until the stream
            // is synchronised.
            l1_dinv(view(indptr), view(indices), view(data), view(dinv), as_stream(stream));
        },
        array_arg("indptr"), array_arg("indices"), array_arg("data"), array_arg("dinv"), nb::arg("stream"),
        "l1-Jacobi smoother scaling 1 / (sign(a_ii) * sum_j |a_ij|), one thread per row.");
}

}  // namespace stimfield
