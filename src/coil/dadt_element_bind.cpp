/*
 * Exposes the nodal-to-tetrahedron dA/dt average to Python; out is written on the stream without
 * synchronising.
 */
#include "coil/dadt_element.h"
#include "module/arrays.h"
#include "module/bindings.h"

namespace stimfield {

void bind_dadt_node_to_element(nb::module_& m) {
    // The entry point checks the shapes of dadt_nodes, tet_nodes and out before the launch.
    m.def(
        "dadt_node_to_element",
        [](dev_array<const float, 2> dadt_nodes, dev_array<const int, 2> tet_nodes, dev_array<float, 2> out,
           int64_t stream) { dadt_node_to_element(view(dadt_nodes), view(tet_nodes), view(out), as_stream(stream)); },
        array_arg("dadt_nodes"), array_arg("tet_nodes"), array_arg("out"), nb::arg("stream"),
        "Average nodal dA/dt onto tetrahedra; writes into caller-allocated out.");
}

}  // namespace stimfield
