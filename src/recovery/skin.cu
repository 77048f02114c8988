// Skin normals: raw (area-weighted) triangle normals are spread to the
// nodes and gathered back to the triangles twice, normalising in between.
// Every node sums its triangles in the order of the caller's node-to-corner
// CSR and every output row has one writer, so the result is reproducible.
#include <stdexcept>

#include "device/device.h"
#include "device/launch.h"
#include "module/launch_default.h"
#include "recovery/skin.h"

// The (n_tri, 3) int32 triangle array, read through the read-only path.
struct TriangleView {
    const int* nodes;
};

__global__ void __launch_bounds__(256)
face_normals_kernel(const double* __restrict__ nodes, TriangleView tris, double* __restrict__ face, int n_tri) {
    const int f = blockIdx.x * blockDim.x + threadIdx.x;
    if (f >= n_tri) return;
    const int* t = tris.nodes + 3 * static_cast<size_t>(f);
    const double* p0 = nodes + 3 * static_cast<size_t>(__ldg(&t[0]));
    const double* p1 = nodes + 3 * static_cast<size_t>(__ldg(&t[1]));
    const double* p2 = nodes + 3 * static_cast<size_t>(__ldg(&t[2]));
    const double x0 = __ldg(&p0[0]), y0 = __ldg(&p0[1]), z0 = __ldg(&p0[2]);
    const double e1x = __ldg(&p1[0]) - x0, e1y = __ldg(&p1[1]) - y0, e1z = __ldg(&p1[2]) - z0;
    const double e2x = __ldg(&p2[0]) - x0, e2y = __ldg(&p2[1]) - y0, e2z = __ldg(&p2[2]) - z0;
    // e1 x e2, not normalised: its length is twice the area.
    double* o = face + 3 * static_cast<size_t>(f);
    o[0] = e1y * e2z - e1z * e2y;
    o[1] = e1z * e2x - e1x * e2z;
    o[2] = e1x * e2y - e1y * e2x;
}
REGISTER_KERNEL(face_normals_kernel, 256, plain);

__global__ void __launch_bounds__(256)
spread_to_nodes_kernel(const double* __restrict__ face, const int* __restrict__ node_ptr,
                       const int* __restrict__ node_idx, double* __restrict__ node_out, int n_nodes) {
    const int n = blockIdx.x * blockDim.x + threadIdx.x;
    if (n >= n_nodes) return;
    double sx = 0.0, sy = 0.0, sz = 0.0;
    const int end = __ldg(&node_ptr[n + 1]);
    for (int j = __ldg(&node_ptr[n]); j < end; ++j) {
        const double* v = face + 3 * static_cast<size_t>(__ldg(&node_idx[j]) / 3);
        sx += __ldg(&v[0]);
        sy += __ldg(&v[1]);
        sz += __ldg(&v[2]);
    }
    double* o = node_out + 3 * static_cast<size_t>(n);
    o[0] = sx;
    o[1] = sy;
    o[2] = sz;
}
REGISTER_KERNEL(spread_to_nodes_kernel, 256, plain);

__global__ void __launch_bounds__(256)
gather_to_faces_kernel(const double* __restrict__ node_vec, TriangleView tris, double* __restrict__ face, int n_tri) {
    const int f = blockIdx.x * blockDim.x + threadIdx.x;
    if (f >= n_tri) return;
    const int* t = tris.nodes + 3 * static_cast<size_t>(f);
    const double* a = node_vec + 3 * static_cast<size_t>(__ldg(&t[0]));
    const double* b = node_vec + 3 * static_cast<size_t>(__ldg(&t[1]));
    const double* c = node_vec + 3 * static_cast<size_t>(__ldg(&t[2]));
    double sx = (__ldg(&a[0]) + __ldg(&b[0])) + __ldg(&c[0]);
    double sy = (__ldg(&a[1]) + __ldg(&b[1])) + __ldg(&c[1]);
    double sz = (__ldg(&a[2]) + __ldg(&b[2])) + __ldg(&c[2]);
    double q = sy * sy;
    q = fma(sx, sx, q);
    q = fma(sz, sz, q);
    if (q > 0.0) {
        const double len = sqrt(q);
        sx = sx / len;
        sy = sy / len;
        sz = sz / len;
    }
    double* o = face + 3 * static_cast<size_t>(f);
    o[0] = sx;
    o[1] = sy;
    o[2] = sz;
}
REGISTER_KERNEL(gather_to_faces_kernel, 256, plain);

__global__ void __launch_bounds__(256) normalise_rows_kernel(double* __restrict__ rows, int n_rows) {
    const int r = blockIdx.x * blockDim.x + threadIdx.x;
    if (r >= n_rows) return;
    double* v = rows + 3 * static_cast<size_t>(r);
    double q = v[1] * v[1];
    q = fma(v[0], v[0], q);
    q = fma(v[2], v[2], q);
    if (q > 0.0) {
        const double len = sqrt(q);
        v[0] = v[0] / len;
        v[1] = v[1] / len;
        v[2] = v[2] / len;
    }
}
REGISTER_KERNEL(normalise_rows_kernel, 256, plain);

namespace stimfield {

void skin_normals(array_ref<const double, 2> nodes_mm, array_ref<const int, 2> tris,
                  array_ref<const int, 1> node_ptr, array_ref<const int, 1> node_idx, array_ref<double, 2> out,
                  cudaStream_t stream) {
    const int64_t n_tri = tris.shape[0];
    if (tris.shape[1] != 3 || out.shape[1] != 3 || out.shape[0] != n_tri)
        throw std::invalid_argument("skin_normals: tris and out must be (n_tri, 3)");
    if (node_idx.shape[0] != 3 * n_tri) throw std::invalid_argument("skin_normals: node_idx must hold every corner");
    if (n_tri <= 0) return;
    // An empty node_ptr has no rows; valid triangles then cannot exist, but
    // the sizes below must not go negative.
    const int64_t n_nodes = node_ptr.shape[0] > 0 ? node_ptr.shape[0] - 1 : 0;

    // Scope guards: every exit frees the scratch, and cudaFree waits for the
    // device, so queued kernels never outlive their buffers.
    device_buffer<double> face(3 * static_cast<size_t>(n_tri), "skin", "face normals");
    device_buffer<double> node(3 * static_cast<size_t>(n_nodes), "skin", "node normals");
    const TriangleView tv{tris.data};
    const int nt = static_cast<int>(n_tri), nn = static_cast<int>(n_nodes);

    launch_default(face_normals_kernel, n_tri, stream, nodes_mm.data, tv, face.get(), nt);
    launch_default(spread_to_nodes_kernel, n_nodes, stream, static_cast<const double*>(face.get()), node_ptr.data,
                   node_idx.data, node.get(), nn);
    launch_default(gather_to_faces_kernel, n_tri, stream, static_cast<const double*>(node.get()), tv, face.get(), nt);
    launch_default(spread_to_nodes_kernel, n_nodes, stream, static_cast<const double*>(face.get()), node_ptr.data,
                   node_idx.data, node.get(), nn);
    launch_default(normalise_rows_kernel, n_nodes, stream, node.get(), nn);
    launch_default(gather_to_faces_kernel, n_tri, stream, static_cast<const double*>(node.get()), tv, out.data, nt);
    check_cuda(cudaGetLastError(), "skin", "skin normals launch");
    check_cuda(cudaStreamSynchronize(stream), "skin", "sync(skin normals)");
}

}  // namespace stimfield
