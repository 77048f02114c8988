"""The native AMG-PCG solver on the CPU backend against pyamg, PARDISO and Jacobi CG, in one run.

Four-shell sphere (about one million tetrahedra), tilted dipole coils, relative
residuals 1e-6 and 1e-10. Times per placement:

- native single solve (hierarchy setup reported separately) and block solve
  with k = 8 (time / 8);
- SciPy CG preconditioned by pyamg smoothed aggregation and by pyamg
  root-node aggregation (setup reported separately), on the matrix grounded
  at node 0;
- pypardiso: factorisation and solve separately, then the time per placement
  amortised over 100 placements (the matrix is grounded at node 0 for it: the
  pure-Neumann matrix is singular);
- SciPy CG with Jacobi preconditioning;
- what graph replay saves: the same native solve with capture disabled
  (injected capture failure), so every iteration is launched directly;
- where the native time goes: one single and one block solve by kernel.

Run with ``python bench/solve.py [--brain-layers 24] [--no-host-bodies]`` (pip install .[bench]).
"""

import argparse
import time

import numpy as np
import pyamg
import scipy.sparse as sp
from kernel_times import profile
from sphere import add_size_option, cg_run, consistent, sphere_problem
from timing import timed
from vcycle import copy_bandwidth, cycle_bytes

from stimfield.backend import get_backend
from stimfield.krylov import Solver

TOLERANCES = (1e-6, 1e-10)
AMORTISED_OVER = 100
ITERATIONS = (5, 25)  # fixed iteration counts whose difference times the iterations alone


def iteration_bytes(solver, a, k):
    """Bytes one PCG iteration of width k must move at least: the float64 matrix once, every vector once
    per kernel that reads or writes it (SpMV P/AP, dot P/AP, X/R update and the float32 residual,
    rho ZF/R, P update), and one V-cycle."""
    h = solver.hierarchy
    n, nnz = a.shape[0], a.nnz
    matrix = 4 * (n + 1) + 12 * nnz
    vectors = 8 * k * n * (2 + 2 + 6 + 1 + 2) + 4 * k * n * (1 + 1 + 1)
    levels = [(lv.a, lv.dinv, lv.p, lv.r) for lv in h.levels]
    return matrix + vectors + cycle_bytes(levels, h.coarse_inverse.shape[0], h.degree, k)


def iteration_time(solver, b, repeat=3):
    """Seconds per iteration of the native solve of b (n,) or (n, k), from runs of two fixed lengths
    (the best of `repeat` runs each)."""
    native, vc = solver.native, solver.hierarchy.vcycle
    b = np.ascontiguousarray(b, dtype=np.float64)
    x = np.empty_like(b)
    run = native.solve_mixed if b.ndim == 1 else native.solve_mixed_block
    run(vc, b, x, 0.0, ITERATIONS[0], 0, None)  # records the graph
    times = []
    for count in ITERATIONS:
        best = np.inf
        for _ in range(repeat):
            t0 = time.perf_counter()
            run(vc, b, x, 0.0, count, 0, None)  # tolerance 0: exactly `count` iterations
            best = min(best, time.perf_counter() - t0)
        times.append(best)
    return (times[1] - times[0]) / (ITERATIONS[1] - ITERATIONS[0])


def iteration_report(solver, a, b8, be):
    bandwidth = copy_bandwidth(threads=be.runtime.multiprocessor_count())
    print(f"\none solve iteration (STREAM-like copy: {bandwidth / 1e9:.1f} GB/s on "
          f"{be.runtime.multiprocessor_count()} threads)")
    for k in (1, 8):
        b = consistent(b8[:, 0]) if k == 1 else np.column_stack([consistent(b8[:, c]) for c in range(k)])
        t = iteration_time(solver, b)
        moved = iteration_bytes(solver, a, k)
        print(f"  k = {k}: {t * 1e3:.2f} ms ({t / k * 1e3:.2f} ms per column); {moved / 1e6:.1f} MB moved at least, "
              f"{moved / t / 1e9:.1f} GB/s = {100 * moved / t / bandwidth:.0f} % of the copy   [target >= 50 %]")
        x = np.empty_like(b)
        run = solver.native.solve_mixed if k == 1 else solver.native.solve_mixed_block
        profile(be.runtime, lambda: run(solver.hierarchy.vcycle, b, x, 0.0, ITERATIONS[0], 0, None),
                f"  {ITERATIONS[0]} iterations, k = {k}, by kernel")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_size_option(parser)
    parser.add_argument("--skip-pardiso", action="store_true", help="leave out pypardiso (memory, time)")
    parser.add_argument("--skip-jacobi", action="store_true", help="leave out Jacobi CG (slow)")
    parser.add_argument("--no-host-bodies", action="store_true",
                        help="run every kernel on fibers, as the reference path does (slow)")
    args = parser.parse_args()

    be = get_backend("cpu")
    be.runtime.set_host_bodies(not args.no_host_bodies)
    a, b8, text = sphere_problem(args.brain_layers, placements=8)
    print(text)
    print(f"{be.runtime.multiprocessor_count()} multiprocessors")

    solver, t_setup = timed(lambda: Solver(a, be))
    print(f"\nnative hierarchy + solver setup: {t_setup:.2f} s "
          f"(hierarchy {solver.hierarchy.setup_seconds:.2f} s, {len(solver.hierarchy)} levels)")
    per_placement = {}  # (name, tol) -> seconds
    iterations = {}

    print("\nseconds per placement (iterations)")
    for tol in TOLERANCES:
        solver.solve(b8[:, 0], tol)  # the first solve with this preconditioner records the graph
        (_, res), t = timed(lambda: solver.solve(b8[:, 0], tol))
        per_placement["native single", tol] = t
        iterations["native single", tol] = res.iterations
        (_, res8), t8 = timed(lambda: solver.solve(b8, tol))
        per_placement["native block k=8", tol] = t8 / 8
        iterations["native block k=8", tol] = res8.iterations
        if tol == TOLERANCES[0]:
            profile(be.runtime, lambda: solver.solve(b8[:, 0], tol), f"native single solve to {tol:.0e} by kernel")
            profile(be.runtime, lambda: solver.solve(b8, tol), f"native block k=8 solve to {tol:.0e} by kernel")

    b = consistent(b8[:, 0])
    # pyamg's cycles stall on the singular matrix before the tighter tolerances
    # (root-node at about a million tetrahedra before 1e-6), so the peers solve
    # the matrix grounded at node 0, as PARDISO does.
    grounded = a[1:, 1:].tocsr()
    for name, build in (("pyamg smoothed aggr.", pyamg.smoothed_aggregation_solver),
                        ("pyamg root-node", pyamg.aggregation.rootnode_solver)):
        ml, t_build = timed(lambda: build(grounded))
        print(f"  ({name} setup {t_build:.2f} s, {len(ml.levels)} levels)")
        hits, _ = cg_run(grounded, b[1:], ml.aspreconditioner(cycle="V"), TOLERANCES)
        for tol, (it, sec) in zip(TOLERANCES, hits):
            per_placement[name, tol] = sec
            iterations[name, tol] = it

    if not args.skip_jacobi:
        jacobi = sp.diags(1.0 / a.diagonal())
        hits, _ = cg_run(a, b, jacobi, TOLERANCES, max_iters=20000)
        for tol, (it, sec) in zip(TOLERANCES, hits):
            per_placement["SciPy Jacobi CG", tol] = sec
            iterations["SciPy Jacobi CG", tol] = it

    if not args.skip_pardiso:
        import pypardiso

        ps = pypardiso.PyPardisoSolver()
        _, t_factor = timed(lambda: ps.factorize(grounded))
        _, t_solve = timed(lambda: ps.solve(grounded, b[1:]))
        amortised = t_factor / AMORTISED_OVER + t_solve
        print(f"  (pypardiso: factorisation {t_factor:.2f} s, solve {t_solve:.3f} s, "
              f"per placement over {AMORTISED_OVER}: {amortised:.3f} s)")
        for tol in TOLERANCES:
            per_placement["pypardiso (amortised)", tol] = amortised
            iterations["pypardiso (amortised)", tol] = None

    names = list(dict.fromkeys(name for name, _ in per_placement))
    print(f"\n  {'':<24}" + "".join(f"{f'rtol {t:.0e}':>22}" for t in TOLERANCES))
    for name in names:
        cells = []
        for tol in TOLERANCES:
            sec, it = per_placement.get((name, tol)), iterations.get((name, tol))
            cells.append(f"{'-' if sec is None else f'{sec:.3f} s'} ({'-' if it is None else it})")
        print(f"  {name:<24}" + "".join(f"{c:>22}" for c in cells))
    for native in ("native single", "native block k=8"):
        for tol in TOLERANCES:
            mine = per_placement[native, tol]
            ratios = [f"{peer}: {mine / per_placement[peer, tol]:.2f}x" for peer in names
                      if not peer.startswith("native") and per_placement.get((peer, tol))]
            print(f"ratio ({native} per placement / peer), rtol {tol:.0e}: " + ", ".join(ratios))
    print("  (targets at 1e-06: single solve <= 0.25x pyamg root-node; block k=8 <= 1.0x pypardiso)")

    # ---- graph replay ------------------------------------------------------------------------------
    tol = TOLERANCES[0]
    direct = Solver(a, be, hierarchy=solver.hierarchy)  # a fresh native solver: no cached graph
    be.runtime.inject_failure("cudaStreamBeginCapture", 1)
    try:
        (_, res_direct), t_direct = timed(lambda: direct.solve(b8[:, 0], tol))
    finally:
        be.runtime.clear_injected_failures()
    (_, res_graph), t_graph = timed(lambda: solver.solve(b8[:, 0], tol))
    print(f"\ngraph replay, single solve to {tol:.0e}: {t_graph:.3f} s ({res_graph.iterations} iterations) against "
          f"direct launches {t_direct:.3f} s ({res_direct.iterations}); saves {100 * (1 - t_graph / t_direct):.1f} %")

    iteration_report(solver, a, b8, be)


if __name__ == "__main__":
    main()
