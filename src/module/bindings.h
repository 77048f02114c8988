// Binders of the module's callables, one per callable (or class), called by
// the module body in registration order.
#pragma once

#include <nanobind/nanobind.h>

namespace stimfield {

void bind_native_vcycle(nanobind::module_& m);  // class NativeVCycle
void bind_select_size4(nanobind::module_& m);
void bind_pcg_amg_solver(nanobind::module_& m);  // class PcgAmgSolver
void bind_p1_gradients(nanobind::module_& m);
void bind_rhs_assemble(nanobind::module_& m);
void bind_rhs_assemble_staged(nanobind::module_& m);
void bind_tet_lowest_node(nanobind::module_& m);
void bind_count_incident_node_csr(nanobind::module_& m);
void bind_fill_incident_node_csr(nanobind::module_& m);
void bind_count_patch_csr(nanobind::module_& m);
void bind_fill_patch_csr(nanobind::module_& m);
void bind_assemble_stiffness_values(nanobind::module_& m);
void bind_l1_dinv(nanobind::module_& m);
void bind_rhs_assemble_staged_block(nanobind::module_& m);
void bind_reconstruct(nanobind::module_& m);          // reconstruct_e_block, reconstruct_e
void bind_spr(nanobind::module_& m);                  // mark_outer_boundary, spr_weights
void bind_hpr(nanobind::module_& m);                  // hpr_weights, hpr_grad
void bind_recover(nanobind::module_& m);              // recover_nodes, recover_elements
void bind_adm(nanobind::module_& m);                  // element_weight, node_gather, node_scatter3
void bind_accumulate_moments(nanobind::module_& m);
void bind_dadt_nbody(nanobind::module_& m);
void bind_dadt_node_to_element(nanobind::module_& m);
void bind_skin_normals(nanobind::module_& m);
void bind_place_transforms(nanobind::module_& m);

}  // namespace stimfield
