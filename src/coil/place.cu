// Coil placement: for each requested centre, the closest point of the scalp
// triangles, then a frame whose z axis is the inward normal there and whose
// y axis points, in the tangent plane, towards the requested handle.
//
// The search splits the triangles into chunks so that a small batch still
// fills the device: block (p, j) scans chunk j for placement p and writes one
// candidate; the frame kernel merges a placement's candidates and builds the
// 4x4 matrix. Ties go to the smallest triangle index at every stage, so the
// winner does not depend on the chunking.
#include <algorithm>
#include <climits>
#include <cfloat>
#include <mutex>
#include <stdexcept>

#include "coil/place.h"
#include "device/attribute_epoch.h"
#include "device/device.h"
#include "device/launch.h"

// n_tri rows of three float64.
struct TriangleRows {
    const double* rows;
    int n;
};

struct Scalp {
    TriangleRows a, b, c, tnorm;
};

struct Candidate {
    double d2;  // squared distance
    int tri;
};

namespace {

constexpr int kPlaceThreads = 256;
constexpr int kNoTriangle = INT_MAX;
constexpr int kTrianglesPerChunk = 1024;

struct vec3 {
    double x, y, z;
};

__device__ __forceinline__ vec3 load3(const double* p, long long i) {
    return vec3{__ldg(&p[3 * i + 0]), __ldg(&p[3 * i + 1]), __ldg(&p[3 * i + 2])};
}
__device__ __forceinline__ vec3 sub(vec3 u, vec3 v) { return vec3{u.x - v.x, u.y - v.y, u.z - v.z}; }
__device__ __forceinline__ double dot(vec3 u, vec3 v) { return fma(u.z, v.z, fma(u.x, v.x, u.y * v.y)); }
// s * u + p per component, fused.
__device__ __forceinline__ vec3 axpy(double s, vec3 u, vec3 p) {
    return vec3{fma(s, u.x, p.x), fma(s, u.y, p.y), fma(s, u.z, p.z)};
}

// Closest point of triangle (A, B, C) to q by its Voronoi regions: the
// vertices, then the edges, then the face. Ordered comparisons, so a NaN
// fails every region test and lands in the face case.
__device__ __forceinline__ vec3 closest_point(vec3 A, vec3 B, vec3 C, vec3 q) {
    const vec3 ab = sub(B, A), ac = sub(C, A), ap = sub(q, A);
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0) return A;

    const vec3 bp = sub(q, B);
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) return B;

    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
        const double v = d1 / (d1 - d3);
        return axpy(v, ab, A);
    }

    const vec3 cq = sub(q, C);
    const double d5 = dot(ab, cq), d6 = dot(ac, cq);
    if (d6 >= 0.0 && d5 <= d6) return C;

    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
        const double w = d2 / (d2 - d6);
        return axpy(w, ac, A);
    }

    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
        const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return axpy(w, sub(C, B), B);
    }

    const double g = 1.0 / (vc + (va + vb));
    const double v = vb * g, w = vc * g;
    return axpy(w, ac, axpy(v, ab, A));
}

__device__ __forceinline__ double squared_distance(vec3 p, vec3 q) {
    const vec3 d = sub(p, q);
    return fma(d.z, d.z, fma(d.x, d.x, d.y * d.y));
}

// The block reduction's rule: take the other candidate when it is closer,
// or equally close with an index that is not larger.
__device__ __forceinline__ bool takes(double other_d2, int other_tri, const Candidate& cur) {
    return other_d2 < cur.d2 || (other_d2 == cur.d2 && other_tri <= cur.tri);
}

}  // namespace

__global__ void __launch_bounds__(256)
place_scan_kernel(const double* __restrict__ centers, Scalp scalp, Candidate* __restrict__ cand, int n_tri,
                  int n_chunks) {
    __shared__ Candidate warp_best[kPlaceThreads / 32];

    const int p = blockIdx.x, j = blockIdx.y;
    const long long chunk = (static_cast<long long>(n_tri) + n_chunks - 1) / n_chunks;
    const long long start = j * chunk;
    const long long end = min(start + chunk, static_cast<long long>(n_tri));
    const vec3 q = load3(centers, p);

    Candidate best{DBL_MAX, kNoTriangle};
    for (long long t = start + threadIdx.x; t < end; t += kPlaceThreads) {
        const vec3 pt = closest_point(load3(scalp.a.rows, t), load3(scalp.b.rows, t), load3(scalp.c.rows, t), q);
        const double d2 = squared_distance(pt, q);
        if (d2 < best.d2) best = Candidate{d2, static_cast<int>(t)};
    }

    for (int offset = 16; offset > 0; offset >>= 1) {
        const double od2 = __shfl_down_sync(0xffffffffu, best.d2, offset);
        const int otri = __shfl_down_sync(0xffffffffu, best.tri, offset);
        if (takes(od2, otri, best)) best = Candidate{od2, otri};
    }
    const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
    if (lane == 0) warp_best[warp] = best;
    __syncthreads();

    if (threadIdx.x == 0) {
        Candidate b = warp_best[0];
        for (int w = 1; w < kPlaceThreads / 32; ++w)
            if (takes(warp_best[w].d2, warp_best[w].tri, b)) b = warp_best[w];
        cand[static_cast<size_t>(p) * n_chunks + j] = b;
    }
}
REGISTER_KERNEL(place_scan_kernel, 256, cooperative, (256 / 32) * sizeof(Candidate));

__global__ void __launch_bounds__(256)
place_frame_kernel(const double* __restrict__ centers, const double* __restrict__ handles,
                   const double* __restrict__ dists, Scalp scalp, const Candidate* __restrict__ cand,
                   double* __restrict__ out, int* __restrict__ degenerate, int P, int n_chunks) {
    const int p = blockIdx.x * blockDim.x + threadIdx.x;
    if (p >= P) return;

    // Merge the chunk winners in chunk order.
    const Candidate* mine = cand + static_cast<size_t>(p) * n_chunks;
    Candidate best = mine[0];
    for (int j = 1; j < n_chunks; ++j) {
        const Candidate c = mine[j];
        if (c.d2 < best.d2 || (c.d2 == best.d2 && c.tri < best.tri)) best = c;
    }
    const int k = best.tri;
    double* o = out + 16 * static_cast<size_t>(p);

    // The range test also covers candidates that a failed scan launch left
    // unwritten: whatever they hold, no triangle outside the scalp is read.
    if (k == kNoTriangle || k < 0 || k >= scalp.a.n) {
        // No triangle gave a finite distance (a non-finite centre or
        // coordinates): there is no foot point, so the frame is undefined.
        if (degenerate) degenerate[p] = 1;
        o[12] = 0.0;
        o[13] = 0.0;
        o[14] = 0.0;
        for (int i = 0; i < 12; ++i) o[i] = NAN;
        o[15] = 1.0;
        return;
    }

    const vec3 q = load3(centers, p);
    const vec3 p0 = closest_point(load3(scalp.a.rows, k), load3(scalp.b.rows, k), load3(scalp.c.rows, k), q);
    const vec3 n = load3(scalp.tnorm.rows, k);
    const vec3 z{-n.x, -n.y, -n.z};

    vec3 y{0.0, 0.0, 0.0};
    int flag = 1;
    if (handles) {
        const vec3 d = sub(load3(handles, p), p0);
        if (fma(d.z, d.z, fma(d.x, d.x, d.y * d.y)) > 0.0) {
            const double inv = rnorm3d(d.x, d.y, d.z);
            const vec3 u{d.x * inv, d.y * inv, d.z * inv};
            const double s = ((-n.y) * u.y - n.x * u.x) - n.z * u.z;  // -n.u
            if (1.0 - s * s > 1e-12) {
                // u projected onto the tangent plane.
                const vec3 yp{fma(n.x, s, u.x), fma(n.y, s, u.y), fma(n.z, s, u.z)};
                const double r = rnorm3d(yp.x, yp.y, yp.z);
                y = vec3{yp.x * r, yp.y * r, yp.z * r};
                flag = 0;
            }
        }
    }
    if (flag) {
        // Fallback: e x n with e the coordinate axis of n's smallest component.
        double ex = 1.0, ey = 0.0, ez = 0.0;
        double smallest = fabs(n.x);
        if (fabs(n.y) < smallest) {
            ex = 0.0;
            ey = 1.0;
            smallest = fabs(n.y);
        }
        if (fabs(n.z) < smallest) {
            ex = 0.0;
            ey = 0.0;
            ez = 1.0;
        }
        const vec3 yp{n.z * ey - n.y * ez, n.x * ez - n.z * ex, n.y * ex - n.x * ey};
        const double r = rnorm3d(yp.x, yp.y, yp.z);
        y = vec3{yp.x * r, yp.y * r, yp.z * r};
    }
    if (degenerate) degenerate[p] = flag;

    const vec3 x{n.y * y.z - n.z * y.y, n.z * y.x - n.x * y.z, n.x * y.y - n.y * y.x};  // n x y = y x z
    const double dist = __ldg(&dists[p]);
    const vec3 t = axpy(dist, n, p0);

    o[12] = 0.0;
    o[13] = 0.0;
    o[14] = 0.0;
    o[0] = x.x;
    o[1] = y.x;
    o[2] = z.x;
    o[3] = t.x;
    o[4] = x.y;
    o[5] = y.y;
    o[6] = z.y;
    o[7] = t.y;
    o[8] = x.z;
    o[9] = y.z;
    o[10] = z.z;
    o[11] = t.z;
    o[15] = 1.0;
}
REGISTER_KERNEL(place_frame_kernel, 256, plain);

namespace stimfield {

namespace {

// The device's multiprocessor count, queried on first use and kept for the
// life of the process; a failed query leaves the cache empty so that the
// next call tries again. The key only changes on the CPU runtime, when a
// test sets the count the device reports.
int cached_multiprocessor_count() {
    struct cache {
        std::mutex lock;
        int count = 0;
        uint64_t epoch = 0;
    };
    static cache c;
    std::lock_guard<std::mutex> guard(c.lock);
    const uint64_t epoch = device_attribute_epoch();
    if (c.count > 0 && c.epoch == epoch) return c.count;
    int device = 0;
    check_cuda(cudaGetDevice(&device), "place", "getDevice");
    int count = 0;
    check_cuda(cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, device), "place",
               "getAttribute(multiProcessorCount)");
    c.count = count > 0 ? count : 1;
    c.epoch = epoch;
    return c.count;
}

TriangleRows rows_of(const array_ref<const double, 2>& a) { return TriangleRows{a.data, static_cast<int>(a.shape[0])}; }

}  // namespace

void place_transforms(array_ref<const double, 2> centers, std::optional<array_ref<const double, 2>> handles,
                      array_ref<const double, 1> dists, array_ref<const double, 2> a,
                      array_ref<const double, 2> b, array_ref<const double, 2> c,
                      array_ref<const double, 2> tnorm, array_ref<double, 2> out,
                      std::optional<array_ref<int, 1>> degenerate, cudaStream_t stream) {
    const int64_t P = centers.shape[0];
    const int64_t n_tri = a.shape[0];
    if (centers.shape[1] != 3) throw std::invalid_argument("place_transforms: centers must be (P, 3)");
    if (handles && (handles->shape[0] != P || handles->shape[1] != 3))
        throw std::invalid_argument("place_transforms: handles must be (P, 3)");
    if (dists.shape[0] != P) throw std::invalid_argument("place_transforms: dists must have one entry per placement");
    if (a.shape[1] != 3) throw std::invalid_argument("place_transforms: a must be (n_tri, 3)");
    // The other triangle arrays may be longer (a caller's reused buffers): rows past n_tri are not read.
    for (const auto* t : {&b, &c, &tnorm})
        if (t->shape[0] < n_tri || t->shape[1] != 3)
            throw std::invalid_argument("place_transforms: b, c and tnorm must have 3 columns and at least n_tri rows");
    if (out.shape[0] != P || out.shape[1] != 16) throw std::invalid_argument("place_transforms: out must be (P, 16)");
    if (degenerate && degenerate->shape[0] != P)
        throw std::invalid_argument("place_transforms: degenerate must have one entry per placement");
    if (P <= 0 || n_tri <= 0) return;

    const int64_t sm = cached_multiprocessor_count();
    const int n_chunks =
        static_cast<int>(std::min((n_tri + kTrianglesPerChunk - 1) / kTrianglesPerChunk, (sm + P - 1) / P));

    stream_buffer<Candidate> cand(static_cast<size_t>(P) * n_chunks, stream, "place", "mallocAsync(cand)");
    const Scalp scalp{rows_of(a), rows_of(b), rows_of(c), rows_of(tnorm)};
    launch(place_scan_kernel, dim3(static_cast<unsigned>(P), static_cast<unsigned>(n_chunks), 1),
           dim3(kPlaceThreads), 0, stream, centers.data, scalp, cand.get(), static_cast<int>(n_tri), n_chunks);
    launch(place_frame_kernel, dim3(default_grid(P)), dim3(default_block), 0, stream, centers.data,
           handles ? handles->data : nullptr, dists.data, scalp, static_cast<const Candidate*>(cand.get()),
           out.data, degenerate ? degenerate->data : nullptr, static_cast<int>(P), n_chunks);
    cand.release("place", "freeAsync(cand)");
}

}  // namespace stimfield
