// P1 gradients and volumes: one thread per tetrahedron, float64 throughout.
// Coordinates are millimetres; gradients come out in 1/m, volumes in m^3.
#include <stdexcept>

#include "device/device.h"
#include "device/launch.h"
#include "assembly/gradient.h"
#include "module/checks.h"
#include "module/launch_default.h"

__global__ void __launch_bounds__(256)
p1_gradients_kernel(const double* __restrict__ nodes, const int* __restrict__ tets,
                    double* __restrict__ g, double* __restrict__ vols, int n_tet) {
    int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= n_tet) return;

    const int* tet = tets + 4 * static_cast<size_t>(t);
    const double* p0 = nodes + 3 * static_cast<size_t>(__ldg(&tet[0]));
    const double* p1 = nodes + 3 * static_cast<size_t>(__ldg(&tet[1]));
    const double* p2 = nodes + 3 * static_cast<size_t>(__ldg(&tet[2]));
    const double* p3 = nodes + 3 * static_cast<size_t>(__ldg(&tet[3]));
    const double x0 = __ldg(&p0[0]), y0 = __ldg(&p0[1]), z0 = __ldg(&p0[2]);

    // Edge vectors from corner 0.
    const double ax = __ldg(&p1[0]) - x0, ay = __ldg(&p1[1]) - y0, az = __ldg(&p1[2]) - z0;
    const double bx = __ldg(&p2[0]) - x0, by = __ldg(&p2[1]) - y0, bz = __ldg(&p2[2]) - z0;
    const double cx = __ldg(&p3[0]) - x0, cy = __ldg(&p3[1]) - y0, cz = __ldg(&p3[2]) - z0;

    // u = b x c, v = c x a, w = a x b.
    const double ux = by * cz - bz * cy, uy = bz * cx - bx * cz, uz = bx * cy - by * cx;
    const double vx = cy * az - cz * ay, vy = cz * ax - cx * az, vz = cx * ay - cy * ax;
    const double wx = ay * bz - az * by, wy = az * bx - ax * bz, wz = ax * by - ay * bx;

    // Six times the signed volume (mm^3); the y term first.
    const double det = fma(uz, az, fma(ux, ax, uy * ay));
    // 1000 converts 1/mm to 1/m; the sign of det orients the gradients.
    const double s = 1000.0 / det;

    const double g1x = s * ux, g1y = s * uy, g1z = s * uz;
    const double g2x = s * vx, g2y = s * vy, g2z = s * vz;
    const double g3x = s * wx, g3y = s * wy, g3z = s * wz;

    double* out = g + 12 * static_cast<size_t>(t);
    out[0] = -((g1x + g2x) + g3x);
    out[1] = -((g1y + g2y) + g3y);
    out[2] = -((g1z + g2z) + g3z);
    out[3] = g1x;
    out[4] = g1y;
    out[5] = g1z;
    out[6] = g2x;
    out[7] = g2y;
    out[8] = g2z;
    out[9] = g3x;
    out[10] = g3y;
    out[11] = g3z;

    // 1.6666666666666669e-10 is the double nearest 1e-9 / 6: mm^3 to m^3 and
    // parallelepiped to tetrahedron.
    vols[t] = fabs(det) * 1.6666666666666669e-10;
}
REGISTER_KERNEL(p1_gradients_kernel, 256, plain);

namespace stimfield {

void p1_gradients(array_ref<const double, 2> nodes_mm, array_ref<const int, 2> tet_nodes,
                  array_ref<double, 3> g, array_ref<double, 1> vols, cudaStream_t stream) {
    const int64_t n_tet = tet_nodes.shape[0];
    if (g.shape[0] != n_tet || g.shape[1] != 4 || g.shape[2] != 3)
        throw std::invalid_argument("p1_gradients: g must be (n_tet, 4, 3)");
    if (vols.shape[0] != n_tet)
        throw std::invalid_argument("p1_gradients: vols must have one entry per tet");
    require(tet_nodes.shape[1] == 4, "p1_gradients: tet_nodes must be (n_tet, 4)");
    launch_default(p1_gradients_kernel, n_tet, stream, nodes_mm.data, tet_nodes.data, g.data, vols.data,
                   static_cast<int>(n_tet));
}

}  // namespace stimfield
