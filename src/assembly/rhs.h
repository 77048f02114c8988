// Right-hand sides of the potential equation, one placement or a block of up
// to eight, gathered node by node over the node2corner CSR.
#pragma once

#include <vector>

#include "module/conventions.h"

namespace stimfield {

// Fused gather: one thread per node. n_nodes = b.shape[0]. No validation.
void rhs_assemble(array_ref<const float, 2> dadt_elm, array_ref<const float, 3> g,
                  array_ref<const float, 1> neg_vc, array_ref<const int, 1> ptr, array_ref<const int, 1> idx,
                  array_ref<float, 1> b, cudaStream_t stream);

// Corner pass into a stream-ordered temporary, then a node gather.
void rhs_assemble_staged(array_ref<const float, 2> dadt_elm, array_ref<const float, 3> g,
                         array_ref<const float, 1> neg_vc, array_ref<const int, 1> ptr,
                         array_ref<const int, 1> idx, array_ref<float, 1> b, cudaStream_t stream);

// The staged form for k = dadt_elm.size() placements into row-major b_block
// (n_nodes, k); column j equals rhs_assemble_staged on placement j bit for bit.
void rhs_assemble_staged_block(const std::vector<array_ref<const float, 2>>& dadt_elm,
                               array_ref<const float, 3> g, array_ref<const float, 1> neg_vc,
                               array_ref<const int, 1> ptr, array_ref<const int, 1> idx,
                               array_ref<float, 2> b_block, cudaStream_t stream);

}  // namespace stimfield
