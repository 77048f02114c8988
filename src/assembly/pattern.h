// Sparsity patterns from corner CSRs: the incident-node CSR (stiffness
// pattern, first rings) and the recovery-patch CSR, each in a count pass and
// a fill pass.
#pragma once

#include "module/conventions.h"

namespace stimfield {

// Sizes the rows of the incident-node CSR of (ptr, idx), scans them into
// out_ptr and returns nnz. Synchronises the stream.
int count_incident_node_csr(array_ref<const int, 2> tet_nodes, array_ref<const int, 1> ptr,
                            array_ref<const int, 1> idx, array_ref<int, 1> out_ptr, cudaStream_t stream);

// Writes the ascending distinct nodes of every row sized by the count call.
void fill_incident_node_csr(array_ref<const int, 2> tet_nodes, array_ref<const int, 1> ptr,
                            array_ref<const int, 1> idx, array_ref<const int, 1> out_ptr,
                            array_ref<int, 1> out_idx, cudaStream_t stream);

// Sizes the rows of the patch CSR of the first rings (r1_ptr, r1_idx).
int count_patch_csr(array_ref<const int, 1> r1_ptr, array_ref<const int, 1> r1_idx,
                    array_ref<const int, 1> neighbour, int min_nodes, array_ref<int, 1> out_ptr,
                    cudaStream_t stream);

void fill_patch_csr(array_ref<const int, 1> r1_ptr, array_ref<const int, 1> r1_idx,
                    array_ref<const int, 1> neighbour, int min_nodes, array_ref<const int, 1> out_ptr,
                    array_ref<int, 1> out_idx, cudaStream_t stream);

}  // namespace stimfield
