// Reciprocity helpers: a per-element weight from a nodal field's gradient and
// two node-centric gathers over the node2corner CSR.
#pragma once

#include "module/conventions.h"

namespace stimfield {

// w_e[t] = (sum_i values[n_i] g[t, i]) * (-neg_vc[t]); checks nothing.
void element_weight(array_ref<const double, 1> values, array_ref<const int, 2> tet_nodes,
                    array_ref<const float, 3> g, array_ref<const float, 1> neg_vc, array_ref<double, 2> w_e,
                    cudaStream_t stream);

// out[n] = sum of corner[idx[j]] over node n's CSR entries, in CSR order.
void node_gather(array_ref<const double, 1> corner, array_ref<const int, 1> ptr, array_ref<const int, 1> idx,
                 array_ref<double, 1> out, cudaStream_t stream);

// node_w[n] = 0.25 * sum of w_e[idx[j] >> 2] over node n's CSR entries.
void node_scatter3(array_ref<const double, 2> w_e, array_ref<const int, 1> ptr, array_ref<const int, 1> idx,
                   array_ref<double, 2> node_w, cudaStream_t stream);

}  // namespace stimfield
