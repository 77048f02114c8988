// Binders of the module's callables, one per callable (or class), called by
// the module body in registration order.
#pragma once

#include <nanobind/nanobind.h>

namespace stimfield {

void bind_p1_gradients(nanobind::module_& m);

}  // namespace stimfield
