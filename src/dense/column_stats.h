// Column statistics of the host module `_dense` (column_stats.cpp).
#pragma once

#include <nanobind/nanobind.h>

// Adds column_norms, remove_means and residual_norms to the module.
void bind_column_stats(nanobind::module_& m);
