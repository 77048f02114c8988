"""Coil excitation on the CPU backend against NumPy, measured in the same run.

    python bench/coil.py            # 200,000 nodes x 2,000 dipoles; 64 placements on 100,000 triangles
    python bench/coil.py --quick    # a tenth of the nodes

dadt_nbody is compared with two chunked, vectorised NumPy evaluations of the dipole sum: the direct
formula sum_d m_d x (r - s_d) / |r - s_d|^3 in float64, and the factorised form the kernel uses
((sum_d a_d w_d) x r - sum_d b_d w_d with w = |r - s|^-3) in float32, whose two sums are matrix products
(BLAS). place_transforms is compared with a NumPy brute force over all triangles per placement. Each
figure is the best of a few runs; ratios below 1 mean the kernel is faster.
"""

import argparse

import numpy as np
from timing import best_time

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


def bench_dadt(n_nodes, n_dip, repeat):
    rng = np.random.default_rng(0)
    r, s, mp, sn = dadt_inputs(rng, n_nodes, n_dip)
    didt, mu0_4pi = 1.5e8, 1e-7
    out = np.empty((n_nodes, 3), np.float32)

    def kernel():
        cpu.dadt_nbody(s, mp, sn, r, out, didt, mu0_4pi, 0)
        cpu.runtime.stream_synchronize(0)

    t_kernel = best_time(kernel, repeat)
    t_fact = best_time(lambda: numpy_dadt_factorised(r, s, mp, sn, didt * mu0_4pi), repeat)
    # The direct formula is slow: time it on a tenth of the nodes and scale (the work is linear in nodes).
    sub = max(1, n_nodes // 10)
    t_direct = best_time(lambda: numpy_dadt_direct(r[:sub], s, mp[:, :3], didt * mu0_4pi), 1) * n_nodes / sub

    ref = numpy_dadt_direct(r[:2000], s, mp[:, :3], didt * mu0_4pi)
    err = np.abs(out[:2000] - ref).max() / np.abs(ref).max()
    print(f"dadt_nbody {n_nodes} nodes x {n_dip} dipoles (max error vs float64 {err:.1e})")
    print(f"  kernel                          {t_kernel:8.3f} s")
    print(f"  NumPy float32 factorised (BLAS) {t_fact:8.3f} s   ratio kernel/NumPy {t_kernel / t_fact:.2f}")
    print(f"  NumPy float64 direct (scaled)   {t_direct:8.3f} s   ratio kernel/NumPy {t_kernel / t_direct:.2f}")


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
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    print(f"multiprocessors reported by the CPU runtime: {cpu.runtime.multiprocessor_count()}")
    bench_dadt(20_000 if args.quick else 200_000, 2_000, args.repeat)
    bench_place(args.repeat)


if __name__ == "__main__":
    main()
