// Binders of the module's callables, one per callable (or class), called by
// the module body in registration order.
#pragma once

#include <nanobind/nanobind.h>

namespace stimfield {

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

}  // namespace stimfield
