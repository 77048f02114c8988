"""Coil excitation on the CPU backend against compiled loops and NumPy, measured in the same run.

    python bench/coil.py            # 173,010 nodes x 400 dipoles; 64 placements on 100,000 triangles
    python bench/coil.py --quick    # a tenth of the nodes
    python bench/coil.py --nodes 76000 --dipoles 400 --repeat 5

dadt_nbody (its host body, and the kernel itself on fibers) is compared with a plain loop of the same
factorised float32 sum ((sum_d a_d w_d) x r - sum_d b_d w_d with w = |r - s|^-3), compiled here by g++
-O3 -march=native with OpenMP on one thread per CPU this process may use (as many as the CPU runtime's
workers): nodes in blocks of 32 with the dipole loop outside the node loop, so that the compiler
vectorises over nodes without reordering a sum. The loop takes 1 / sqrtf (correctly rounded, as the
host body's reciprocal square root); the same loop built with -ffast-math (an approximate reciprocal
square root refined by a Newton step) is printed too. Then two NumPy evaluations: the factorised form,
whose two sums are matrix products (BLAS), and the direct float64 formula
sum_d m_d x (r - s_d) / |r - s_d|^3 (timed once on a tenth of the nodes and scaled).
dadt_node_to_element (host body, and the kernel as a plain launch) is compared with the same kind of
loop. Contenders run in turn `--repeat` times; the best run, the range and the load average are printed.

place_transforms is compared with a NumPy brute force over all triangles per placement (best of
`--repeat`). Ratios below 1 mean the kernel is faster.
"""

import argparse
import ctypes
import os
import subprocess
import tempfile

import numpy as np
from timing import best_time, interleaved

import stimfield.cpu as cpu


# ---- dA/dt -----------------------------------------------------------------------------------------


def dadt_inputs(rng, n_nodes, n_dip):
    r = (rng.normal(size=(n_nodes, 3)) * 40.0).astype(np.float32)
    s = (rng.normal(size=(n_dip, 3)) * 15.0 + [0.0, 0.0, 95.0]).astype(np.float32)
    m = rng.normal(size=(n_dip, 3)).astype(np.float32)
    mp = np.hstack([m, np.cross(m, s)]).astype(np.float32)
    sn = (s.astype(np.float64) ** 2).sum(axis=1).astype(np.float32)
    return r, s, mp, sn


def numpy_dadt_direct(r, s, m, scale, chunk=128):
    out = np.empty((len(r), 3))
    s64, m64 = s.astype(np.float64), m.astype(np.float64)[None]
    for i in range(0, len(r), chunk):
        d = r[i : i + chunk, None, :].astype(np.float64) - s64[None]
        w3 = np.einsum("ijk,ijk->ij", d, d) ** -1.5
        out[i : i + chunk] = np.einsum("ijk,ij->ik", np.cross(m64, d), w3)
    return out * scale


def numpy_dadt_factorised(r, s, mp, sn, scale, chunk=4096):
    out = np.empty((len(r), 3), np.float32)
    st = np.ascontiguousarray(s.T)
    for i in range(0, len(r), chunk):
        rc = r[i : i + chunk]
        q = (rc * rc).sum(axis=1)[:, None] + sn[None, :] - 2.0 * (rc @ st)
        w3 = q ** np.float32(-1.5)
        ab = w3 @ mp
        out[i : i + chunk] = np.cross(ab[:, :3], rc) - ab[:, 3:]
    return out * np.float32(scale)


LOOP_SOURCE = r"""
#include <math.h>
#include <omp.h>

extern "C" void dadt_loop(const float* s, const float* mp, const float* sn, const float* r, float* out,
                          int n_dip, int n_nodes, float scale, int threads) {
    constexpr int B = 32;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int first = 0; first < n_nodes; first += B) {
        const int count = n_nodes - first < B ? n_nodes - first : B;
        float x[B] = {}, y[B] = {}, z[B] = {}, rr[B];
        float ax[B] = {}, ay[B] = {}, az[B] = {}, bx[B] = {}, by[B] = {}, bz[B] = {};
        for (int l = 0; l < count; ++l) {
            x[l] = r[3 * (first + l)];
            y[l] = r[3 * (first + l) + 1];
            z[l] = r[3 * (first + l) + 2];
        }
        for (int l = 0; l < B; ++l) rr[l] = x[l] * x[l] + y[l] * y[l] + z[l] * z[l];
        for (int d = 0; d < n_dip; ++d) {
            const float* a = mp + 6 * d;
            for (int l = 0; l < B; ++l) {
                const float dot = s[3 * d] * x[l] + s[3 * d + 1] * y[l] + s[3 * d + 2] * z[l];
                const float w = 1.0f / sqrtf(sn[d] + rr[l] - 2.0f * dot);
                const float w3 = w * w * w;
                ax[l] += a[0] * w3;
                ay[l] += a[1] * w3;
                az[l] += a[2] * w3;
                bx[l] += a[3] * w3;
                by[l] += a[4] * w3;
                bz[l] += a[5] * w3;
            }
        }
        for (int l = 0; l < count; ++l) {
            float* o = out + 3 * (first + l);
            o[0] = scale * (ay[l] * z[l] - az[l] * y[l] - bx[l]);
            o[1] = scale * (az[l] * x[l] - ax[l] * z[l] - by[l]);
            o[2] = scale * (ax[l] * y[l] - ay[l] * x[l] - bz[l]);
        }
    }
}

extern "C" void element_loop(const float* nodes, const int* tets, float* out, int n_tet, int threads) {
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int t = 0; t < n_tet; ++t) {
        const int* c = tets + 4 * static_cast<long>(t);
        for (int k = 0; k < 3; ++k)
            out[3 * static_cast<long>(t) + k] =
                (nodes[3 * c[0] + k] + nodes[3 * c[1] + k] + nodes[3 * c[2] + k] + nodes[3 * c[3] + k]) * 0.25f;
    }
}
"""


def compiled_loops(directory, name, flags):
    """LOOP_SOURCE built by g++ with `flags`: Python functions (dadt, element) of the kernels' arguments."""
    src, lib_path = os.path.join(directory, "loop.cpp"), os.path.join(directory, f"{name}.so")
    if not os.path.exists(src):
        with open(src, "w") as f:
            f.write(LOOP_SOURCE)
    cmd = ["g++", "-O3", "-march=native", "-fopenmp", "-shared", "-fPIC", *flags, src, "-o", lib_path]
    subprocess.run(cmd, check=True)
    lib = ctypes.CDLL(lib_path)
    threads = len(os.sched_getaffinity(0))  # the CPU runtime's worker count

    def ptr(a):
        return ctypes.c_void_p(a.ctypes.data)

    def dadt(s, mp, sn, r, out, scale):
        lib.dadt_loop(ptr(s), ptr(mp), ptr(sn), ptr(r), ptr(out), len(s), len(r), ctypes.c_float(scale), threads)

    def element(nodes, tets, out):
        lib.element_loop(ptr(nodes), ptr(tets), ptr(out), len(tets), threads)

    return dadt, element


def print_times(title, times, peer):
    """One line per contender: best time, the range, and the best against the peer's best."""
    load = os.getloadavg()
    repeat = len(next(iter(times.values())))
    print(f"{title}\n  load average {load[0]:.2f} (1 min), {load[1]:.2f} (5 min); best (best-worst) of {repeat} "
          "interleaved runs")
    for name, ts in times.items():
        print(f"  {name:32s} {min(ts):8.4f} s  ({min(ts):.4f}-{max(ts):.4f})   ratio to {peer} "
              f"{min(ts) / min(times[peer]):6.2f}")


def bench_dadt(loops, n_nodes, n_dip, repeat):
    rng = np.random.default_rng(0)
    r, s, mp, sn = dadt_inputs(rng, n_nodes, n_dip)
    didt, mu0_4pi = 1.5e8, 1e-7
    scale = float(np.float32(didt) * np.float32(mu0_4pi))
    outs = {name: np.empty((n_nodes, 3), np.float32) for name in ("body", "fibers", "loop", "fast")}

    def kernel(out, host_bodies):
        with cpu.runtime.host_bodies(host_bodies):
            cpu.dadt_nbody(s, mp, sn, r, out, didt, mu0_4pi, 0)
            cpu.runtime.stream_synchronize(0)

    times = interleaved(
        {
            "host body": lambda: kernel(outs["body"], True),
            "kernel on fibers": lambda: kernel(outs["fibers"], False),
            "g++ loop": lambda: loops["ieee"][0](s, mp, sn, r, outs["loop"], scale),
            "g++ loop -ffast-math": lambda: loops["fast"][0](s, mp, sn, r, outs["fast"], scale),
            "NumPy float32 factorised (BLAS)": lambda: numpy_dadt_factorised(r, s, mp, sn, didt * mu0_4pi),
        },
        repeat,
    )
    # The direct formula is slow: time it once on a tenth of the nodes and scale (the work is linear in nodes).
    sub = max(1, n_nodes // 10)
    times["NumPy float64 direct (scaled)"] = [
        best_time(lambda: numpy_dadt_direct(r[:sub], s, mp[:, :3], didt * mu0_4pi), 1) * n_nodes / sub
    ] * repeat

    ref = numpy_dadt_direct(r[:2000], s, mp[:, :3], didt * mu0_4pi)
    err = np.abs(outs["body"][:2000] - ref).max() / np.abs(ref).max()
    same = np.array_equal(outs["body"].view(np.uint32), outs["fibers"].view(np.uint32))
    print_times(
        f"dadt_nbody {n_nodes} nodes x {n_dip} dipoles, {len(os.sched_getaffinity(0))} threads (max error vs "
        f"float64 {err:.1e}; host body {'bitwise equal to' if same else 'DIFFERS from'} the fibers)",
        times,
        "g++ loop",
    )


def bench_element(loops, n_nodes, repeat):
    """dadt_node_to_element on about six tetrahedra per node whose corners are near each other in number,
    as in a mesh in a locality-preserving node order."""
    rng = np.random.default_rng(3)
    nodes = rng.normal(size=(n_nodes, 3)).astype(np.float32)
    base = np.sort(rng.integers(0, n_nodes, size=6 * n_nodes))
    tets = np.clip(base[:, None] + rng.integers(-200, 200, size=(len(base), 4)), 0, n_nodes - 1).astype(np.int32)
    outs = {name: np.empty((len(tets), 3), np.float32) for name in ("body", "plain", "loop")}

    def kernel(out, host_bodies):
        with cpu.runtime.host_bodies(host_bodies):
            cpu.dadt_node_to_element(nodes, tets, out, 0)
            cpu.runtime.stream_synchronize(0)

    times = interleaved(
        {
            "host body": lambda: kernel(outs["body"], True),
            "kernel as a plain launch": lambda: kernel(outs["plain"], False),
            "g++ loop": lambda: loops["ieee"][1](nodes, tets, outs["loop"]),
        },
        repeat,
    )
    same = all(np.array_equal(outs["body"].view(np.uint32), o.view(np.uint32)) for o in outs.values())
    print_times(
        f"dadt_node_to_element {len(tets)} tetrahedra ({'all bitwise equal' if same else 'RESULTS DIFFER'})",
        times,
        "g++ loop",
    )


# ---- placement ------------------------------------------------------------------------------------


def scalp(n_side):
    """A head-like cap: the upper part of an ellipsoid, 2 * n_side^2 triangles wound outward."""
    u, v = np.meshgrid(np.linspace(0.0, 2 * np.pi, n_side + 1), np.linspace(0.05, 0.55 * np.pi, n_side + 1))
    x = 75.0 * np.sin(v) * np.cos(u)
    y = 95.0 * np.sin(v) * np.sin(u)
    z = 85.0 * np.cos(v)
    pts = np.stack([x, y, z], axis=-1)
    p00, p01, p10, p11 = pts[:-1, :-1], pts[:-1, 1:], pts[1:, :-1], pts[1:, 1:]
    a = np.concatenate([p00, p01]).reshape(-1, 3)
    b = np.concatenate([p10, p10]).reshape(-1, 3)
    c = np.concatenate([p01, p11]).reshape(-1, 3)
    n = np.cross(b - a, c - a)
    n /= np.linalg.norm(n, axis=1)[:, None]
    return a, b, c, n


def numpy_closest(q, a, b, c):
    """Closest point of every triangle to q by Voronoi regions, vectorised over triangles."""
    ab, ac, ap = b - a, c - a, q - a
    d1, d2 = (ab * ap).sum(1), (ac * ap).sum(1)
    bp = q - b
    d3, d4 = (ab * bp).sum(1), (ac * bp).sum(1)
    cp = q - c
    d5, d6 = (ab * cp).sum(1), (ac * cp).sum(1)
    vc, vb, va = d1 * d4 - d3 * d2, d5 * d2 - d1 * d6, d3 * d6 - d5 * d4
    with np.errstate(divide="ignore", invalid="ignore"):
        denom = 1.0 / (va + vb + vc)
        p = a + ab * (vb * denom)[:, None] + ac * (vc * denom)[:, None]
        cases = [
            (d1 <= 0) & (d2 <= 0),
            (d3 >= 0) & (d4 <= d3),
            (vc <= 0) & (d1 >= 0) & (d3 <= 0),
            (d6 >= 0) & (d5 <= d6),
            (vb <= 0) & (d2 >= 0) & (d6 <= 0),
            (va <= 0) & (d4 - d3 >= 0) & (d5 - d6 >= 0),
        ]
        points = [
            a,
            b,
            a + ab * (d1 / (d1 - d3))[:, None],
            c,
            a + ac * (d2 / (d2 - d6))[:, None],
            b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)))[:, None],
        ]
    done = np.zeros(len(a), bool)
    for case, pt in zip(cases, points):
        take = case & ~done
        p[take] = pt[take]
        done |= case
    return p


def numpy_place(centers, handles, dists, a, b, c, tnorm):
    out = np.zeros((len(centers), 4, 4))
    for i, q in enumerate(centers):
        p = numpy_closest(q, a, b, c)
        k = np.argmin(((p - q) ** 2).sum(1))
        n, p0 = tnorm[k], p[k]
        u = handles[i] - p0
        y = u - (u @ n) * n
        y /= np.linalg.norm(y)
        out[i, :3, 0], out[i, :3, 1], out[i, :3, 2] = np.cross(n, y), y, -n
        out[i, :3, 3] = p0 + dists[i] * n
        out[i, 3, 3] = 1.0
    return out


def bench_place(repeat):
    a, b, c, tnorm = scalp(224)  # 100,352 triangles
    rng = np.random.default_rng(1)
    centers = rng.normal(size=(64, 3))
    centers[:, 2] = np.abs(centers[:, 2]) + 0.3
    centers *= 110.0 / np.linalg.norm(centers, axis=1)[:, None]
    handles = centers + rng.normal(size=(64, 3)) * 30.0
    dists = np.full(64, 4.0)
    out = np.empty((64, 16))
    deg = np.empty(64, np.int32)

    def kernel():
        cpu.place_transforms(centers, handles, dists, a, b, c, tnorm, out, deg, 0)
        cpu.runtime.stream_synchronize(0)

    t_kernel = best_time(kernel, repeat)
    t_numpy = best_time(lambda: numpy_place(centers, handles, dists, a, b, c, tnorm), repeat)
    diff = np.abs(out.reshape(64, 4, 4) - numpy_place(centers, handles, dists, a, b, c, tnorm)).max()
    print(f"place_transforms 64 placements on {len(a)} triangles (max difference vs NumPy {diff:.1e})")
    print(f"  kernel                          {t_kernel:8.3f} s")
    print(f"  NumPy brute force               {t_numpy:8.3f} s   ratio kernel/NumPy {t_kernel / t_numpy:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the dA/dt nodes")
    parser.add_argument("--nodes", type=int, help="dA/dt nodes (default 173,010; 17,301 with --quick)")
    parser.add_argument("--dipoles", type=int, default=400, help="coil dipoles (default 400)")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"CPUs this process may use (the CPU runtime's workers, the loops' threads): {len(os.sched_getaffinity(0))}")
    n_nodes = args.nodes or (17_301 if args.quick else 173_010)
    with tempfile.TemporaryDirectory() as tmp:
        loops = {
            "ieee": compiled_loops(tmp, "ieee", ["-fno-math-errno"]),
            "fast": compiled_loops(tmp, "fast", ["-ffast-math"]),
        }
        bench_dadt(loops, n_nodes, args.dipoles, args.repeat)
        bench_element(loops, n_nodes, args.repeat)
    bench_place(args.repeat)


if __name__ == "__main__":
    main()
