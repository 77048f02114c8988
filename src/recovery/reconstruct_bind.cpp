/*
 * Registers the two element-field reconstruction functions with a nanobind module. Each is a
 * lambda that converts its device arrays into views, and for the block form its device lists too,
 * and turns its integer stream handle into a stream before forwarding.
 */
#include "module/bindings.h"
#include "module/list_args.h"
#include "recovery/reconstruct.h"

namespace stimfield {

void bind_reconstruct(nb::module_& m) {
    // The placement count k is the length of the dadt_elm list, and e_out and magn_out supply one
    // output per placement. Per the header, each column matches the single-placement reconstruct_e
    // call bit for bit.
    m.def(
        "reconstruct_e_block",
        [](dev_array<const double, 2> v_block, dev_array<const int, 2> tet_nodes, dev_array<const float, 3> g,
           dev_list<const float, 2> dadt_elm, dev_list<float, 2> e_out, dev_list<float, 1> magn_out,
           int64_t stream) {
            reconstruct_e_block(view(v_block), view(tet_nodes), view(g), refs(dadt_elm), refs(e_out), refs(magn_out),
                                as_stream(stream));
        },
        array_arg("v_block"), array_arg("tet_nodes"), array_arg("g"), array_arg("dadt_elm"), array_arg("e_out"),
        array_arg("magn_out"), nb::arg("stream"),
        "Block E/magnE reconstruction for <=8 placements: tet_nodes/g read once; v_block is row-major "
        "(n_nodes, k) float64.");
    // The outputs are written in place, so e_out holds three components per tetrahedron row and
    // magn_out one value per tetrahedron.
    m.def(
        "reconstruct_e",
        [](dev_array<const double, 1> v, dev_array<const int, 2> tet_nodes, dev_array<const float, 3> g,
           dev_array<const float, 2> dadt_elm, dev_array<float, 2> e_out, dev_array<float, 1> magn_out,
           int64_t stream) {
            reconstruct_e(view(v), view(tet_nodes), view(g), view(dadt_elm), view(e_out), view(magn_out),
                          as_stream(stream));
        },
        array_arg("v"), array_arg("tet_nodes"), array_arg("g"), array_arg("dadt_elm"), array_arg("e_out"),
        array_arg("magn_out"), nb::arg("stream"),
        "Element-centric E/magnE reconstruction; writes into caller-allocated e_out/magn_out.");
}

}  // namespace stimfield
