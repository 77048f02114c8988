/*
 * Binds the three right-hand-side assembly routines as Python module functions. The two
 * single-placement forms share one signature, so a template over a function pointer produces both
 * bindings, which differ only in name and docstring. The block form takes a list of dA/dt arrays
 * and converts it with refs before calling its routine. Every form writes into caller-allocated
 * outputs on the given stream.
 */
#include "assembly/rhs.h"
#include "module/arrays.h"
#include "module/bindings.h"
#include "module/list_args.h"

namespace stimfield {

namespace {

using rhs_single = void (*)(array_ref<const float, 2>, array_ref<const float, 3>, array_ref<const float, 1>,
                            array_ref<const int, 1>, array_ref<const int, 1>, array_ref<float, 1>, cudaStream_t);

// F is a template argument, so the captureless lambda below can call it directly without storing a
// pointer.
template <rhs_single F>
void def_single(nb::module_& m, const char* name, const char* doc) {
    m.def(
        name,
        [](dev_array<const float, 2> dadt_elm, dev_array<const float, 3> g, dev_array<const float, 1> neg_vc,
           dev_array<const int, 1> ptr, dev_array<const int, 1> idx, dev_array<float, 1> b, int64_t stream) {
            // rhs_assemble does no validation, so for that instantiation the shapes of g, neg_vc,
            // ptr, idx and b must already agree with each other.
            F(view(dadt_elm), view(g), view(neg_vc), view(ptr), view(idx), view(b), as_stream(stream));
        },
        array_arg("dadt_elm"), array_arg("g"), array_arg("neg_vc"), array_arg("ptr"), array_arg("idx"),
        array_arg("b"), nb::arg("stream"), doc);
}

}  // namespace

void bind_rhs_assemble(nb::module_& m) {
    def_single<rhs_assemble>(m, "rhs_assemble",
                             "Deterministic node-centric RHS assembly; writes into caller-allocated b.");
}

void bind_rhs_assemble_staged(nb::module_& m) {
    def_single<rhs_assemble_staged>(m, "rhs_assemble_staged",
                                    "Deterministic node-centric RHS assembly, corner pass then gather.");
}

void bind_rhs_assemble_staged_block(nb::module_& m) {
    m.def(
        "rhs_assemble_staged_block",
        [](const dev_list<const float, 2>& dadt_elm, dev_array<const float, 3> g,
           dev_array<const float, 1> neg_vc, dev_array<const int, 1> ptr, dev_array<const int, 1> idx,
           dev_array<float, 2> b_block, int64_t stream) {
            // The list holds at most eight placements, and column j of b_block equals the staged
            // single form run on placement j.
            rhs_assemble_staged_block(refs(dadt_elm), view(g), view(neg_vc), view(ptr), view(idx), view(b_block),
                                      as_stream(stream));
        },
        // The list's elements are arrays too: no implicit conversion of any of them.
        array_arg("dadt_elm"), array_arg("g"), array_arg("neg_vc"), array_arg("ptr"), array_arg("idx"),
        array_arg("b_block"), nb::arg("stream"),
        "Block RHS assembly for <=8 placements: the gradients and node2corner are read once for the whole "
        "block; writes row-major (n_nodes, k) float32.");
}

}  // namespace stimfield
