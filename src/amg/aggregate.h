// Pairwise aggregation of a symmetric float32 CSR matrix into aggregates of
// about four rows: the coarsening step of the multigrid hierarchy.
#pragma once

#include "module/conventions.h"

namespace stimfield {

// Writes each row's aggregate id to aggregates[0 .. n-1] and returns the
// number of aggregates; ids are 0 .. count-1, numbered in the order of each
// aggregate's smallest-labelled representative row. Runs on `stream` and
// synchronises it. n < 1 returns 0 without touching the stream.
int aggregate(int n, int nnz, const int* row_ptr, const int* col_idx, const float* values, int* aggregates,
              cudaStream_t stream);

}  // namespace stimfield
