/*
 * Exposes the two-pass construction of the incident-node and recovery-patch CSRs to Python. Each
 * pattern has a count binding, which fills out_ptr and returns the number of column entries, and a
 * fill binding, which writes out_idx at the offsets in that same out_ptr. Between the two calls
 * the caller allocates out_idx at the returned length. Both calls must get identical inputs,
 * because fill writes exactly the rows that count sized.
 */
#include "assembly/pattern.h"
#include "module/arrays.h"
#include "module/bindings.h"

namespace stimfield {

void bind_count_incident_node_csr(nb::module_& m) {
    m.def(
        "count_incident_node_csr",
        [](dev_array<const int, 2> tet_nodes, dev_array<const int, 1> ptr, dev_array<const int, 1> idx,
           dev_array<int, 1> out_ptr, int64_t stream) {
            // The returned nnz is a host value, which is possible only because the count
            // synchronises the stream; it is the length to allocate out_idx at.
            return count_incident_node_csr(view(tet_nodes), view(ptr), view(idx), view(out_ptr), as_stream(stream));
        },
        array_arg("tet_nodes"), array_arg("ptr"), array_arg("idx"), array_arg("out_ptr"), nb::arg("stream"),
        "Row offsets of the distinct nodes of the tetrahedra in each segment of a corner CSR. Fills out_ptr and "
        "returns nnz, the length to allocate the column index at. Synchronises the stream.");
}

void bind_fill_incident_node_csr(nb::module_& m) {
    m.def(
        "fill_incident_node_csr",
        [](dev_array<const int, 2> tet_nodes, dev_array<const int, 1> ptr, dev_array<const int, 1> idx,
           dev_array<const int, 1> out_ptr, dev_array<int, 1> out_idx, int64_t stream) {
            // out_ptr must be the array the count call filled from the same tet_nodes, ptr and
            // idx, or rows land at offsets that do not match their lengths.
            fill_incident_node_csr(view(tet_nodes), view(ptr), view(idx), view(out_ptr), view(out_idx),
                                   as_stream(stream));
        },
        array_arg("tet_nodes"), array_arg("ptr"), array_arg("idx"), array_arg("out_ptr"), array_arg("out_idx"),
        nb::arg("stream"), "Fill the column index for the rows count_incident_node_csr sized.");
}

void bind_count_patch_csr(nb::module_& m) {
    m.def(
        "count_patch_csr",
        [](dev_array<const int, 1> r1_ptr, dev_array<const int, 1> r1_idx, dev_array<const int, 1> neighbour,
           int min_nodes, dev_array<int, 1> out_ptr, int64_t stream) {
            // min_nodes picks which slots keep their own ring and which grow to their neighbours'
            // rings, so it changes the row lengths written to out_ptr.
            return count_patch_csr(view(r1_ptr), view(r1_idx), view(neighbour), min_nodes, view(out_ptr),
                                   as_stream(stream));
        },
        array_arg("r1_ptr"), array_arg("r1_idx"), array_arg("neighbour"), nb::arg("min_nodes"),
        array_arg("out_ptr"), nb::arg("stream"),
        "Row offsets of the recovery patches: a slot reaching fewer than min_nodes grows to the union of its "
        "neighbours' rings. Same convention as count_incident_node_csr.");
}

void bind_fill_patch_csr(nb::module_& m) {
    m.def(
        "fill_patch_csr",
        [](dev_array<const int, 1> r1_ptr, dev_array<const int, 1> r1_idx, dev_array<const int, 1> neighbour,
           int min_nodes, dev_array<const int, 1> out_ptr, dev_array<int, 1> out_idx, int64_t stream) {
            // min_nodes must equal the value given to count_patch_csr: another threshold gives
            // rows of other lengths than out_ptr reserves.
            fill_patch_csr(view(r1_ptr), view(r1_idx), view(neighbour), min_nodes, view(out_ptr), view(out_idx),
                           as_stream(stream));
        },
        array_arg("r1_ptr"), array_arg("r1_idx"), array_arg("neighbour"), nb::arg("min_nodes"),
        array_arg("out_ptr"), array_arg("out_idx"), nb::arg("stream"),
        "Fill the column index for the rows count_patch_csr sized.");
}

}  // namespace stimfield
