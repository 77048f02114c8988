// The aggregation kernels that have host bodies, declared once for
// aggregate.cu (which defines them) and aggregate_host.cpp (which registers
// their bodies): the two matching kernels, cooperative only for their
// per-block count of unmatched rows.
#pragma once

#include "device/device.h"

__global__ void agg_match_edges_kernel(int n, int* partner, int* aggregates, const int* strongest, int* counter);
__global__ void agg_match_aggregates_kernel(int n, int* aggregates, int* round2_state, const int* strongest,
                                            int* counter);
