// Module entry: NB_MODULE builds the multi-phase module definition (one exec
// slot, multiple interpreters not supported, no docstring) and turns a failing
// body into ImportError.
#include <nanobind/nanobind.h>

#include "module/bindings.h"

namespace nb = nanobind;

NB_MODULE(_solver_ext, m) {
    m.attr("MAX_STAGE_BLOCK") = 8;
    nb::list block_sizes;
    for (int k : {1, 2, 4, 8}) block_sizes.append(k);
    m.attr("BLOCK_SIZES") = nb::tuple(block_sizes);

    // Registration order is part of the module surface; each subsystem's
    // binder takes its place in this sequence:
    //   NativeVCycle, select_size4, PcgAmgSolver,
    //   p1_gradients, dadt_nbody, dadt_node_to_element, rhs_assemble,
    //   rhs_assemble_staged, tet_lowest_node, count_incident_node_csr,
    //   fill_incident_node_csr, count_patch_csr, fill_patch_csr,
    //   assemble_stiffness_values, l1_dinv, rhs_assemble_staged_block,
    //   reconstruct_e_block, reconstruct_e, mark_outer_boundary, spr_weights,
    //   skin_normals, hpr_weights, hpr_grad, recover_nodes, recover_elements,
    //   element_weight, node_gather, node_scatter3, accumulate_moments,
    //   place_transforms.
    stimfield::bind_native_vcycle(m);
    stimfield::bind_select_size4(m);
    stimfield::bind_pcg_amg_solver(m);
    stimfield::bind_p1_gradients(m);
    stimfield::bind_dadt_nbody(m);
    stimfield::bind_dadt_node_to_element(m);
    stimfield::bind_rhs_assemble(m);
    stimfield::bind_rhs_assemble_staged(m);
    stimfield::bind_tet_lowest_node(m);
    stimfield::bind_count_incident_node_csr(m);
    stimfield::bind_fill_incident_node_csr(m);
    stimfield::bind_count_patch_csr(m);
    stimfield::bind_fill_patch_csr(m);
    stimfield::bind_assemble_stiffness_values(m);
    stimfield::bind_l1_dinv(m);
    stimfield::bind_rhs_assemble_staged_block(m);
    stimfield::bind_reconstruct(m);
    stimfield::bind_spr(m);
    stimfield::bind_skin_normals(m);
    stimfield::bind_hpr(m);
    stimfield::bind_recover(m);
    stimfield::bind_adm(m);
    stimfield::bind_accumulate_moments(m);
    stimfield::bind_place_transforms(m);
}
