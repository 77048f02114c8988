/*
 * Exposes tet_lowest_node to Python; the call forwards device-array views and the integer stream
 * handle and returns before the kernel completes, so lowest is valid only after the stream is
 * synchronised.
 */
#include "assembly/reorder.h"
#include "module/arrays.h"
#include "module/bindings.h"

namespace stimfield {

void bind_tet_lowest_node(nb::module_& m) {
    m.def(
        "tet_lowest_node",
        [](dev_array<const int, 1> inverse, dev_array<const int, 2> tet_nodes, dev_array<int, 1> lowest,
           int64_t stream) { tet_lowest_node(view(inverse), view(tet_nodes), view(lowest), as_stream(stream)); },
        array_arg("inverse"), array_arg("tet_nodes"), array_arg("lowest"), nb::arg("stream"),
        "Smallest permuted node index of each tetrahedron, the sort key of the Morton layout.");
}

}  // namespace stimfield
