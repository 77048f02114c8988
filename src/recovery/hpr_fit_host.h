// The per-slot pieces of the hpr_weights host body (CPU build only), shared
// by its scalar fit (recovery_host.cpp) and its vector path
// (hpr_fit_simd_host.cpp).
#pragma once

#include <cstddef>

#include "recovery/hpr_basis.h"

namespace stimfield::hpr_host {

// A slot's patch (CSR entries [start, end) of pidx), its node and its scale.
struct slot_fit {
    const double* nodes;
    const int* pidx;
    int start, end;
    double x0, y0, z0, h;

    template <int K>
    void basis(int j, double* q) const {
        hpr_point_basis<K>(nodes + 3 * static_cast<size_t>(pidx[j]), x0, y0, z0, h, q);
    }
};

// Rungs 0, 1, 2 fit 16, 9, 4 basis functions and need at least 20, 9, 4
// patch nodes; rung 3 is no fit. A slot tries its widest rung first and each
// narrower one after a rejection (a patch wide enough for one rung is wide
// enough for the narrower ones).
constexpr int kRungs = 3;

slot_fit make_slot(const double* nodes_mm, const int* pptr, const int* pidx, const int* slot_node, int s);
int first_rung(const slot_fit& sl);
// The scalar fit of one rung; returns whether it is accepted.
bool fit_rung_scalar(int rung, const slot_fit& sl, float* w);
// Status of a fitted slot; a slot without an accepted rung gets zero weights.
void finish_slot(const slot_fit& sl, int rung, float* w, int* status, int s);

#if defined(__x86_64__)
// The vector path for the slots [first, last), on a processor with AVX2 and
// FMA (the caller checks).
void fit_groups(const double* nodes_mm, const int* pptr, const int* pidx, const int* slot_node, float* w, int* status,
                int first, int last);
#endif

}  // namespace stimfield::hpr_host
