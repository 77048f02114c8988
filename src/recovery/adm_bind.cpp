/*
 * Registers the three reciprocity helpers as Python callables. Each wrapper takes dev_array
 * arguments, which are aligned and bound with noconvert, so no implicit copy is made. It turns
 * them into raw forms with view, which in the CPU build also keeps them alive until the enqueued
 * work has run. It then casts the stream integer with as_stream and calls the launcher. Outputs
 * are allocated by the caller, and nothing here checks shapes.
 */
#include "module/arrays.h"
#include "module/bindings.h"
#include "recovery/adm.h"

namespace stimfield {

void bind_adm(nb::module_& m) {
    m.def(
        "element_weight",
        [](dev_array<const double, 1> values, dev_array<const int, 2> tet_nodes, dev_array<const float, 3> g,
           dev_array<const float, 1> neg_vc, dev_array<double, 2> w_e, int64_t stream) {
            // view is applied to every array, the output w_e included, so each one is retained
            // before element_weight enqueues.
            element_weight(view(values), view(tet_nodes), view(g), view(neg_vc), view(w_e), as_stream(stream));
        },
        array_arg("values"), array_arg("tet_nodes"), array_arg("g"), array_arg("neg_vc"), array_arg("w_e"),
        nb::arg("stream"),
        "Per-element reciprocity weight w_e = vol*sigma*(G_e values); into caller-allocated w_e.");
    m.def(
        "node_gather",
        [](dev_array<const double, 1> corner, dev_array<const int, 1> ptr, dev_array<const int, 1> idx,
           dev_array<double, 1> out,
           int64_t stream) { node_gather(view(corner), view(ptr), view(idx), view(out), as_stream(stream)); },
        array_arg("corner"), array_arg("ptr"), array_arg("idx"), array_arg("out"), nb::arg("stream"),
        "Node-centric scalar corner gather over the node2corner CSR; into caller-allocated out.");
    // node_w is two-dimensional like w_e. The 0.25 factor is applied inside node_scatter3, not
    // here.
    m.def(
        "node_scatter3",
        [](dev_array<const double, 2> w_e, dev_array<const int, 1> ptr, dev_array<const int, 1> idx,
           dev_array<double, 2> node_w,
           int64_t stream) { node_scatter3(view(w_e), view(ptr), view(idx), view(node_w), as_stream(stream)); },
        array_arg("w_e"), array_arg("ptr"), array_arg("idx"), array_arg("node_w"), nb::arg("stream"),
        "Node-centric 3-vector corner gather with 1/4 weight; into caller-allocated node_w.");
}

}  // namespace stimfield
