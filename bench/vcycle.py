"""One V-cycle application on the CPU backend against pyamg and the same cycle with SciPy sparse products.

The hierarchy: a 3-D seven-point operator with random positive weights on an
n^3 grid (n = 100: one million rows), aggregated by 2 x 2 x 2 boxes with
piecewise-constant prolongators and Galerkin products down to about 2,000 rows,
then the dense inverse of the coarsest matrix; or, with ``--sphere LAYERS``,
the four-shell sphere's stiffness matrix and the package's own hierarchy.
Peers, on the same matrix: one application of pyamg's smoothed-aggregation
preconditioner (setup excluded), and the same cycle as the native one (same
smoother, degree and coefficients) in float32 with SciPy CSR products. The
native cycle reads half-precision matrices; its warp-synchronous kernels run
as host bodies, and with ``--reference`` also as kernels on fibers.

Run with ``python bench/vcycle.py [--n 100] [--degree 3] [--sphere 24] [--reference]``.
"""

import argparse
import time
from functools import partial

import numpy as np
import pyamg
import scipy.sparse as sp
from kernel_times import profile
from timing import best_time

from stimfield import cpu
from stimfield.amg import COARSE_SIZE, DEGREE

rt = cpu.runtime
timed = partial(best_time, sync=rt.device_synchronize)
F32 = np.float32
GRID_LOWER_RATIO = 4.0


def grid_operator(n, seed=0):
    """float64 CSR seven-point operator on an n^3 grid, random edge weights, a small diagonal shift."""
    rng = np.random.default_rng(seed)
    idx = np.arange(n**3).reshape(n, n, n)
    rows, cols = [], []
    for axis in range(3):
        lo = np.take(idx, np.arange(n - 1), axis=axis).ravel()
        hi = np.take(idx, np.arange(1, n), axis=axis).ravel()
        rows += [lo, hi]
        cols += [hi, lo]
    rows, cols = np.concatenate(rows), np.concatenate(cols)
    w = np.tile(rng.uniform(0.5, 2.0, len(rows) // 2), 2)
    off = sp.coo_matrix((-w, (rows, cols)), shape=(n**3, n**3)).tocsr()
    diag = -np.asarray(off.sum(axis=1)).ravel() + 1e-3
    a = (off + sp.diags(diag)).tocsr()
    a.sort_indices()
    return a


def box_prolongator(n):
    """Piecewise-constant P joining 2 x 2 x 2 boxes of an n^3 grid; returns P and the coarse edge."""
    nc = (n + 1) // 2
    i, j, k = np.meshgrid(*(np.arange(n) // 2,) * 3, indexing="ij")
    agg = ((i * nc + j) * nc + k).ravel()
    return sp.csr_matrix((np.ones(n**3), (np.arange(n**3), agg)), shape=(n**3, nc**3)), nc


def l1_scaling(a):
    return (1.0 / np.asarray(abs(a).sum(axis=1)).ravel()).astype(F32)


def build(n, coarse_rows):
    """[(A, dinv, P, R)] float32 levels and the float32 inverse of the coarsest matrix."""
    a = grid_operator(n)
    levels = []
    while a.shape[0] > coarse_rows:
        p, n = box_prolongator(n)
        r = p.T.tocsr()
        levels.append((a.astype(F32), l1_scaling(a), p.astype(F32), r.astype(F32)))
        a = (r @ a @ p).tocsr()
        a.sort_indices()
    return levels, np.linalg.inv(a.toarray()).astype(F32)


def smoother(degree, lower_ratio):
    """Chebyshev coefficients as the hierarchy forms them."""
    q = 1.0 / lower_ratio
    theta, delta = (q + 1) / 2, (1 - q) / 2
    sigma = theta / delta
    rho = 1 / sigma
    steps = []
    for _ in range(degree - 1):
        rho_next = 1 / (2 * sigma - rho)
        steps.append((rho_next * rho + 1, -rho_next * rho, 2 * rho_next / delta))
        rho = rho_next
    return F32(1 / theta), [tuple(map(F32, s)) for s in steps]


def scipy_vcycle(levels, ainv, degree, lower_ratio):
    """The cycle in float32 with SciPy products: the peer."""
    inv_theta, steps = smoother(degree, lower_ratio)

    def smooth(a, d, g, y):
        ys = [y, y + inv_theta * d * (g - a @ y)] if y is not None else [None, inv_theta * d * g]
        for alpha, beta, gamma in steps:
            prev = ys[-2] if ys[-2] is not None else 0
            ys.append(alpha * ys[-1] + beta * prev + gamma * d * (g - a @ ys[-1]))
        return ys[-1]

    def cycle(i, g):
        if i == len(levels):
            return ainv @ g
        a, d, p, r = levels[i]
        x = smooth(a, d, g, None)
        x = x + p @ cycle(i + 1, r @ (g - a @ x))
        return smooth(a, d, g, x)

    return lambda b: cycle(0, b)


def cycle_bytes(levels, m, degree, k):
    """Bytes one V-cycle of width k must move at least: every matrix, scaling and prolongator entry once
    (half values, int32 indices), each vector read or written by a kernel once per kernel, the dense inverse."""
    f = 4 * k
    total = 4 * m * m + 2 * f * m
    for a, _, p, _ in levels:
        n, nnz, nc, pnnz = a.shape[0], a.nnz, p.shape[1], p.nnz
        matrix = 4 * (n + 1) + 6 * nnz + 4 * n  # row_ptr, col_idx + half values, row_scale
        products = 2 * degree  # the residual and 2 d - 1 smoothing steps
        total += products * (matrix + 3 * f * n)  # gathered operand, g, out
        total += (2 * degree - 1) * (4 * n + f * n)  # smoothing steps: dinv, prev
        total += 4 * n + 2 * f * n  # first step from zero: dinv, g, out
        total += 4 * (n + nc + 2) + 16 * pnnz  # P and R
        total += (f * n + f * nc) + (f * nc + 2 * f * n)  # restriction; prolongation (fine read and written)
    return total


def copy_bandwidth(mib=256, threads=2, repeat=5):
    """Bytes per second of a STREAM-like copy (read + write counted) by `threads` threads."""
    import threading

    count = mib * 2**20 // 8
    src = np.ones(count)
    dst = np.empty_like(src)
    parts = np.array_split(np.arange(count), threads)
    bounds = [(int(p[0]), int(p[-1]) + 1) for p in parts]

    def copy(lo, hi):
        np.copyto(dst[lo:hi], src[lo:hi])

    best = np.inf
    for _ in range(repeat):
        workers = [threading.Thread(target=copy, args=b) for b in bounds]
        t0 = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        best = min(best, time.perf_counter() - t0)
    return 2 * src.nbytes / best


def grid_hierarchy(args):
    """(NativeVCycle, [(A, dinv, P, R)] float32 levels, coarse inverse, the finest matrix) of the grid problem."""
    levels, ainv = build(args.n, args.coarse)
    native = cpu.NativeVCycle()
    native.set_smoother(args.degree, GRID_LOWER_RATIO)
    for a, d, p, r in levels:
        i32 = [np.ascontiguousarray(t, np.int32) for t in (a.indptr, a.indices, p.indptr, p.indices, r.indptr, r.indices)]
        native.add_level(i32[0], i32[1], a.data, d, i32[2], i32[3], p.data, i32[4], i32[5], r.data)
    native.set_coarse(ainv)
    native.finalize()
    return native, levels, ainv, levels[0][0].astype(np.float64), GRID_LOWER_RATIO


def sphere_hierarchy(args):
    """The same for the four-shell sphere's stiffness matrix and the package's hierarchy."""
    from sphere import sphere_problem

    from stimfield.amg import build_hierarchy

    a, _, text = sphere_problem(args.sphere)
    print(text)
    h = build_hierarchy(a, "cpu", degree=args.degree)
    levels = [(lv.a, lv.dinv, lv.p, lv.r) for lv in h.levels]
    return h.vcycle, levels, h.coarse_inverse, a, h.lower_ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100, help="grid edge (n^3 rows)")
    parser.add_argument("--degree", type=int, default=DEGREE, help="Chebyshev degree (default: the package's)")
    parser.add_argument("--coarse", type=int, default=COARSE_SIZE, help="largest dense coarse size (grid)")
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--sphere", type=int, default=0, metavar="LAYERS",
                        help="the four-shell sphere with this many brain layers instead of the grid")
    parser.add_argument("--reference", action="store_true",
                        help="also time the kernels on fibers (host bodies off; slow)")
    args = parser.parse_args()

    t0 = time.perf_counter()
    native, levels, ainv, a, lower_ratio = sphere_hierarchy(args) if args.sphere else grid_hierarchy(args)
    sizes = " -> ".join(str(lv[0].shape[0]) for lv in levels) + f" -> {ainv.shape[0]} (dense)"
    print(f"hierarchy: {sizes}; built in {time.perf_counter() - t0:.1f} s; "
          f"{rt.multiprocessor_count()} multiprocessors; degree {args.degree}")

    n = levels[0][0].shape[0]
    b = np.random.default_rng(1).standard_normal(n).astype(F32)
    x = np.empty_like(b)
    t_native = timed(lambda: native.apply(b, x, 0), args.repeat)
    profile(rt, lambda: native.apply(b, x, 0), "one native V-cycle by kernel")
    if args.reference:
        with rt.host_bodies(False):
            x_ref = np.empty_like(b)
            t_ref = timed(lambda: native.apply(b, x_ref, 0), 1)
        same = np.array_equal(x.view(np.uint32), x_ref.view(np.uint32))
        print(f"native, kernels on fibers: {t_ref * 1e3:.1f} ms; host bodies {t_native * 1e3:.1f} ms "
              f"({t_ref / t_native:.1f}x faster, results {'bitwise equal' if same else 'DIFFERENT'})")

    b8 = np.random.default_rng(2).standard_normal((n, 8)).astype(F32)
    x8 = np.empty_like(b8)
    t_native8 = timed(lambda: native.apply_block(b8, x8, 0), args.repeat)
    profile(rt, lambda: native.apply_block(b8, x8, 0), "one native V-cycle, k = 8, by kernel")
    bandwidth = copy_bandwidth(threads=rt.worker_threads())
    for k, t in ((1, t_native), (8, t_native8)):
        moved = cycle_bytes(levels, ainv.shape[0], args.degree, k)
        print(f"k = {k}: {t * 1e3:.1f} ms ({t / k * 1e3:.1f} ms per column); {moved / 1e6:.1f} MB moved at least, "
              f"{moved / t / 1e9:.1f} GB/s = {100 * moved / t / bandwidth:.0f} % of a STREAM-like copy "
              f"({bandwidth / 1e9:.1f} GB/s on {rt.worker_threads()} threads; target >= 50 %)")

    peer = scipy_vcycle(levels, ainv, args.degree, lower_ratio)
    y = peer(b)
    t_peer = timed(lambda: peer(b), args.repeat)
    rel = np.linalg.norm(x - y) / np.linalg.norm(y)

    t1 = time.perf_counter()
    ml = pyamg.smoothed_aggregation_solver(a.tocsr())
    t_sa_setup = time.perf_counter() - t1
    m_sa = ml.aspreconditioner(cycle="V")
    b64 = b.astype(np.float64)
    t_sa = timed(lambda: m_sa.matvec(b64), args.repeat)

    print(f"one V-cycle: native {t_native * 1e3:.1f} ms; pyamg smoothed aggregation {t_sa * 1e3:.1f} ms "
          f"({len(ml.levels)} levels, setup {t_sa_setup:.1f} s); SciPy float32 model {t_peer * 1e3:.1f} ms")
    print(f"ratio native / pyamg SA: {t_native / t_sa:.2f}x (target <= 0.25x); native / SciPy model: "
          f"{t_native / t_peer:.2f}x (relative difference {rel:.1e}, from the half-precision matrices)")


if __name__ == "__main__":
    main()
