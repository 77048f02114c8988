// Binders of the module's callables, one per callable (or class), called by
// the module body in registration order.
#pragma once

#include <nanobind/nanobind.h>

namespace stimfield {

void bind_p1_gradients(nanobind::module_& m);
void bind_dadt_nbody(nanobind::module_& m);
void bind_dadt_node_to_element(nanobind::module_& m);
void bind_skin_normals(nanobind::module_& m);
void bind_place_transforms(nanobind::module_& m);

}  // namespace stimfield
