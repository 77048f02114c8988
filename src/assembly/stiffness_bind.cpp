/*
 * Exposes P1 stiffness value assembly to Python: device arrays become views, the integer stream
 * becomes a cudaStream_t, and the row fill is enqueued without waiting.
 */
#include "assembly/stiffness.h"
#include "module/arrays.h"
#include "module/bindings.h"

namespace stimfield {

void bind_assemble_stiffness_values(nb::module_& m) {
    m.def(
        "assemble_stiffness_values",
        [](dev_array<const double, 3> g, dev_array<const double, 1> scale, dev_array<const int, 2> tet_nodes,
           dev_array<const int, 1> ptr, dev_array<const int, 1> idx, dev_array<const int, 1> indptr,
           dev_array<const int, 1> indices, dev_array<double, 1> data, int64_t stream) {
            // data is overwritten in place, row by row; read it only after synchronising the
            // stream, since the call returns once the work is queued.
            assemble_stiffness_values(view(g), view(scale), view(tet_nodes), view(ptr), view(idx), view(indptr),
                                      view(indices), view(data), as_stream(stream));
        },
        array_arg("g"), array_arg("scale"), array_arg("tet_nodes"), array_arg("ptr"), array_arg("idx"),
        array_arg("indptr"), array_arg("indices"), array_arg("data"), nb::arg("stream"),
        "Fill a CSR pattern's values with the stiffness matrix, one thread per row.");
}

}  // namespace stimfield
