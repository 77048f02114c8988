// Patch recovery: outer-boundary marking, SPR weights, harmonic patch
// recovery (HPR) weights and gradients, and the gathers that apply SPR
// weights to element fields.
#pragma once

#include <optional>
#include <vector>

#include "module/conventions.h"

namespace stimfield {

// Sets is_boundary to 1 on the nodes of every face owned by one tetrahedron.
void mark_outer_boundary(array_ref<const int, 2> tet_nodes, array_ref<const int, 1> ptr,
                         array_ref<const int, 1> idx, array_ref<int, 1> is_boundary, cudaStream_t stream);

// One SPR weight per slot-to-corner CSR entry. slot_node, is_boundary and
// n_fallback are optional; an empty array that is given is still given.
void spr_weights(array_ref<const double, 2> nodes_mm, array_ref<const int, 2> tet_nodes,
                 array_ref<const float, 1> vols, array_ref<const int, 1> ptr, array_ref<const int, 1> idx,
                 std::optional<array_ref<const int, 1>> slot_node, std::optional<array_ref<const int, 1>> is_boundary,
                 array_ref<float, 1> w, std::optional<array_ref<int, 1>> n_fallback, cudaStream_t stream);

// HPR gradient weights (nnz, 3) and the rung each slot took.
void hpr_weights(array_ref<const double, 2> nodes_mm, array_ref<const int, 1> pptr, array_ref<const int, 1> pidx,
                 array_ref<const int, 1> slot_node, array_ref<float, 2> w, array_ref<int, 1> status,
                 cudaStream_t stream);

// E = -grad_v - dA/dt at the slots for k = dadt_nodes.size() placements.
void hpr_grad(array_ref<const double, 2> v_block, array_ref<const float, 2> w, array_ref<const int, 1> pptr,
              array_ref<const int, 1> pidx, array_ref<const int, 1> slot_node,
              const std::vector<array_ref<const float, 2>>& dadt_nodes,
              const std::vector<array_ref<float, 2>>& e_slots, cudaStream_t stream);

// E*[s] = sum over slot s's entries of w[j] E[idx[j] >> 2], k = e_in.size().
void recover_nodes(const std::vector<array_ref<const float, 2>>& e_in, array_ref<const float, 1> w,
                   array_ref<const int, 1> ptr, array_ref<const int, 1> idx,
                   const std::vector<array_ref<float, 2>>& e_slots, cudaStream_t stream);

// Mean of the four corner slots' fields per tetrahedron and its magnitude.
void recover_elements(const std::vector<array_ref<const float, 2>>& e_slots,
                      array_ref<const int, 1> slot_of_corner, const std::vector<array_ref<float, 2>>& e_out,
                      const std::vector<array_ref<float, 1>>& magn_out, cudaStream_t stream);

}  // namespace stimfield
