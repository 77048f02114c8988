// The harmonic basis of patch recovery, shared by the hpr_weights kernel and
// its host body so that both evaluate it with the same expressions.
#pragma once

#include "device/device.h"

// The first K of the sixteen basis functions (constant, linear, harmonic
// quadratic, harmonic cubic) at local coordinates (x, y, z).
template <int K>
__device__ __forceinline__ void hpr_basis(double x, double y, double z, double* q) {
    q[0] = 1.0;
    q[1] = x;
    q[2] = y;
    q[3] = z;
    if constexpr (K > 4) {
        const double xx = x * x, yy = y * y, zz = z * z;
        q[4] = xx - yy;
        q[5] = yy - zz;
        q[6] = x * y;
        q[7] = x * z;
        q[8] = y * z;
        if constexpr (K > 9) {
            q[9] = z * (((zz + zz) - xx * 3.0) - yy * 3.0);
            q[10] = x * ((zz * 4.0 - xx) - yy);
            q[11] = y * ((zz * 4.0 - xx) - yy);
            q[12] = z * (xx - yy);
            q[13] = (x * y) * z;
            q[14] = x * (xx - yy * 3.0);
            q[15] = y * (xx * 3.0 - yy);
        }
    }
}

// Basis of the patch node p (three coordinates) relative to the slot's node
// (x0, y0, z0), scaled by the patch size h.
template <int K>
__device__ __forceinline__ void hpr_point_basis(const double* p, double x0, double y0, double z0, double h,
                                                double* q) {
    const double x = (__ldg(&p[0]) - x0) / h;
    const double y = (__ldg(&p[1]) - y0) / h;
    const double z = (__ldg(&p[2]) - z0) / h;
    hpr_basis<K>(x, y, z, q);
}
