/*
 * Exposes p1_gradients to Python as a module function that forwards caller-allocated device arrays
 * and an integer stream handle to the host routine, returning nothing.
 */
#include "assembly/gradient.h"
#include "module/arrays.h"
#include "module/bindings.h"

namespace stimfield {

void bind_p1_gradients(nb::module_& m) {
    m.def(
        "p1_gradients",
        [](dev_array<const double, 2> nodes_mm, dev_array<const int, 2> tet_nodes, dev_array<double, 3> g,
           dev_array<double, 1> vols, int64_t stream) {
            // Shape checks happen inside p1_gradients, and the call only enqueues work, so g and
            // vols can be read only after the stream is synchronised.
            p1_gradients(view(nodes_mm), view(tet_nodes), view(g), view(vols), as_stream(stream));
        },
        array_arg("nodes_mm"), array_arg("tet_nodes"), array_arg("g"), array_arg("vols"), nb::arg("stream"),
        "P1 basis-function gradients (n_tet, 4, 3) in 1/m and element volumes in m^3, from node coordinates "
        "in millimetres; writes into caller-allocated g/vols.");
}

}  // namespace stimfield
