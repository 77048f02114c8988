/*
 * Registers the patch-recovery functions with a nanobind module in three groups. Each lambda
 * converts device arrays and lists into views, optional arrays into optional views, and an integer
 * into a stream, then forwards to the matching declaration. By their shapes the outputs chain
 * together. is_boundary from mark_outer_boundary can feed spr_weights, whose per-entry w feeds
 * recover_nodes. The (nnz, 3) w from hpr_weights feeds hpr_grad. The e_slots from either gather
 * then feeds recover_elements.
 */
#include "module/bindings.h"
#include "module/list_args.h"
#include "recovery/recovery.h"

namespace stimfield {

void bind_spr(nb::module_& m) {
    // Entries are only ever set to 1, so a reused is_boundary keeps the marks from earlier calls
    // and must be zeroed before each call.
    m.def(
        "mark_outer_boundary",
        [](dev_array<const int, 2> tet_nodes, dev_array<const int, 1> ptr, dev_array<const int, 1> idx,
           dev_array<int, 1> is_boundary, int64_t stream) {
            mark_outer_boundary(view(tet_nodes), view(ptr), view(idx), view(is_boundary), as_stream(stream));
        },
        array_arg("tet_nodes"), array_arg("ptr"), array_arg("idx"), array_arg("is_boundary"), nb::arg("stream"),
        "Mark the nodes of every face owned by exactly one tet, counted over the node2corner incidence CSR. "
        "is_boundary is only ever set, so it arrives zeroed.");
    // An optional argument passed as None reaches spr_weights as an empty optional. The header
    // treats that differently from an array that is given but empty.
    m.def(
        "spr_weights",
        [](dev_array<const double, 2> nodes_mm, dev_array<const int, 2> tet_nodes, dev_array<const float, 1> vols,
           dev_array<const int, 1> ptr, dev_array<const int, 1> idx, opt_array<const int, 1> slot_node,
           opt_array<const int, 1> is_boundary, dev_array<float, 1> w, opt_array<int, 1> n_fallback,
           int64_t stream) {
            spr_weights(view(nodes_mm), view(tet_nodes), view(vols), view(ptr), view(idx), view(slot_node),
                        view(is_boundary), view(w), view(n_fallback), as_stream(stream));
        },
        array_arg("nodes_mm"), array_arg("tet_nodes"), array_arg("vols"), array_arg("ptr"), array_arg("idx"),
        optional_array_arg("slot_node"), optional_array_arg("is_boundary"), array_arg("w"),
        optional_array_arg("n_fallback"), nb::arg("stream"),
        "One scalar patch weight per corner. Pass slot_node=None when a slot is a node, is_boundary=None to fit "
        "every slot, n_fallback=None to skip the counter.");
}

void bind_hpr(nb::module_& m) {
    // The call writes w and status in place: three gradient weights per pidx entry and one rung
    // per slot. hpr_grad indexes w by the same pptr, pidx and slot_node, so pass it the same
    // arrays.
    m.def(
        "hpr_weights",
        [](dev_array<const double, 2> nodes_mm, dev_array<const int, 1> pptr, dev_array<const int, 1> pidx,
           dev_array<const int, 1> slot_node, dev_array<float, 2> w, dev_array<int, 1> status, int64_t stream) {
            hpr_weights(view(nodes_mm), view(pptr), view(pidx), view(slot_node), view(w), view(status),
                        as_stream(stream));
        },
        array_arg("nodes_mm"), array_arg("pptr"), array_arg("pidx"), array_arg("slot_node"), array_arg("w"),
        array_arg("status"), nb::arg("stream"),
        "Harmonic-constrained potential-recovery weights: grad_v[s] = sum_m w[s,m] v[m]. status is the rung the "
        "fit took, counted down from the widest basis: 0 harmonic cubic, 1 harmonic quadratic, 2 linear, 3 no "
        "gradient determined.");
    // The placement count is the length of dadt_nodes, with one e_slots array per placement.
    m.def(
        "hpr_grad",
        [](dev_array<const double, 2> v_block, dev_array<const float, 2> w, dev_array<const int, 1> pptr,
           dev_array<const int, 1> pidx, dev_array<const int, 1> slot_node, dev_list<const float, 2> dadt_nodes,
           dev_list<float, 2> e_slots, int64_t stream) {
            hpr_grad(view(v_block), view(w), view(pptr), view(pidx), view(slot_node), refs(dadt_nodes), refs(e_slots),
                     as_stream(stream));
        },
        array_arg("v_block"), array_arg("w"), array_arg("pptr"), array_arg("pidx"), array_arg("slot_node"),
        array_arg("dadt_nodes"), array_arg("e_slots"), nb::arg("stream"),
        "Recovered E on slots from the nodal potential: E = -grad_v - dA/dt, with dA/dt taken exactly at the "
        "node rather than averaged over an element.");
}

void bind_recover(nb::module_& m) {
    // Each idx entry names a corner whose element is idx >> 2, so entry 13 reads E row 3. ptr and
    // idx are the same slot-to-corner CSR that spr_weights was given, with one w per entry.
    m.def(
        "recover_nodes",
        [](dev_list<const float, 2> e_in, dev_array<const float, 1> w, dev_array<const int, 1> ptr,
           dev_array<const int, 1> idx, dev_list<float, 2> e_slots, int64_t stream) {
            recover_nodes(refs(e_in), view(w), view(ptr), view(idx), refs(e_slots), as_stream(stream));
        },
        array_arg("e_in"), array_arg("w"), array_arg("ptr"), array_arg("idx"), array_arg("e_slots"),
        nb::arg("stream"),
        "Patch gather E*[s] = sum_c w[c] E[c>>2] for <=8 placements; the operator is read once for the whole "
        "block and each column matches its serial counterpart bitwise.");
    // slot_of_corner gives the slot of each tetrahedron corner. A tetrahedron's output is the mean
    // of its four corner slots' fields, with one e_out and magn_out per e_slots entry.
    m.def(
        "recover_elements",
        [](dev_list<const float, 2> e_slots, dev_array<const int, 1> slot_of_corner, dev_list<float, 2> e_out,
           dev_list<float, 1> magn_out, int64_t stream) {
            recover_elements(refs(e_slots), view(slot_of_corner), refs(e_out), refs(magn_out), as_stream(stream));
        },
        array_arg("e_slots"), array_arg("slot_of_corner"), array_arg("e_out"), array_arg("magn_out"),
        nb::arg("stream"), "Sample the recovered field back at the barycentres and take its magnitude.");
}

}  // namespace stimfield
