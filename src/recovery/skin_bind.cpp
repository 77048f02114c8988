/*
 * Exposes skin_normals to the binding module: the lambda turns each device array into a view and
 * the integer stream handle into a stream, and leaves every shape check to skin_normals.
 */
#include "module/arrays.h"
#include "module/bindings.h"
#include "recovery/skin.h"

namespace stimfield {

void bind_skin_normals(nb::module_& m) {
    m.def(
        "skin_normals",
        [](dev_array<const double, 2> nodes_mm, dev_array<const int, 2> tris, dev_array<const int, 1> node_ptr,
           dev_array<const int, 1> node_idx, dev_array<double, 2> out, int64_t stream) {
            // The stream crosses the binding as a 64-bit integer, and as_stream converts it before
            // the call.
            skin_normals(view(nodes_mm), view(tris), view(node_ptr), view(node_idx), view(out), as_stream(stream));
        },
        array_arg("nodes_mm"), array_arg("tris"), array_arg("node_ptr"), array_arg("node_idx"), array_arg("out"),
        nb::arg("stream"),
        "Smoothed outward skin-triangle normals. node_ptr/node_idx is a node-to-corner CSR over the triangles, "
        "and its order is the order every node's smoothing sums in.");
}

}  // namespace stimfield
