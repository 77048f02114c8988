"""The native AMG-PCG solver on the CPU backend against pyamg, PARDISO and Jacobi CG, in one run.

Four-shell sphere meshed by Gmsh (about one million tetrahedra; ``--mesh
structured`` for the structured one), tilted dipole coils, relative residuals
1e-6 and 1e-10. Every figure is timed once per round over ``--repeat``
interleaved rounds and printed as median (min .. max); ratios are the per-round
ratios. Times per placement:

- native single solve and block solve with k = 8 (time / 8); the hierarchy
  setup beside pyamg's setups;
- SciPy CG preconditioned by pyamg smoothed aggregation and by pyamg
  root-node aggregation, on the matrix grounded at node 0, with one BLAS
  thread (threadpoolctl): they are single-threaded peers, and a second BLAS
  thread on a busy two-core machine only slows them down;
- pypardiso in its symmetric positive definite mode (mtype 2, the upper
  triangle of the grounded matrix): factorisation and solve separately, then
  the time per placement amortised over 100 placements, solved one by one
  (the figure the block target is set against) and eight at a time (the
  native block's right-hand sides in one call); PARDISO keeps its own
  threads (as many as the native solver's workers);
- SciPy CG with Jacobi preconditioning (one BLAS thread);
- what graph replay saves: the same native solve with capture disabled
  (injected capture failure), so every iteration is launched directly;
- one solve iteration at k = 1 and 8 against a two-thread copy measured in the
  same rounds, and where the native time goes, by kernel.

The load average is printed before and after. On a quiet machine, the figures
of record come from

    python bench/solve.py

(pip install .[bench]; the mesh is cached in build/bench-meshes after
the first run). ``--size-mm 3.4`` runs at 462,858 tetrahedra.
"""

import argparse
import time

import numpy as np
import pyamg
import scipy.sparse as sp
from kernel_times import profile
from sphere import add_size_option, cg_run, consistent, problem_from_args
from threadpoolctl import threadpool_limits
from timing import Rounds, load_text, timed
from vcycle import copy_bandwidth, cycle_bytes

from stimfield.amg import build_hierarchy
from stimfield.backend import get_backend
from stimfield.krylov import Solver

TOLERANCES = (1e-6, 1e-10)
AMORTISED_OVER = 100
ITERATIONS = (5, 25)  # fixed iteration counts whose difference times the iterations alone
BEST_OF = 3  # runs of each, and copies of the bandwidth measurement, per round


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


def iteration_time(solver, b, repeat=BEST_OF):
    """Seconds per iteration of the native solve of b (n,) or (n, k), from the best of ``repeat`` runs of
    each of two fixed lengths (tolerance 0: exactly that many iterations), as the copy it is compared with
    takes its best of as many."""
    native, vc = solver.native, solver.hierarchy.vcycle
    x = np.empty_like(b)
    run = native.solve_mixed if b.ndim == 1 else native.solve_mixed_block
    best = [np.inf, np.inf]
    for _ in range(repeat):
        for i, count in enumerate(ITERATIONS):
            t0 = time.perf_counter()
            run(vc, b, x, 0.0, count, 0, None)
            best[i] = min(best[i], time.perf_counter() - t0)
    return (best[1] - best[0]) / (ITERATIONS[1] - ITERATIONS[0])


def iteration_report(solver, a, b8, be, repeat):
    """One iteration at k = 1 and 8 against the copy bandwidth, both measured in every round."""
    threads = be.runtime.worker_threads()
    blocks = {1: consistent(b8[:, 0]), 8: np.column_stack([consistent(b8[:, c]) for c in range(8)])}
    for k, b in blocks.items():  # records the graphs
        run = solver.native.solve_mixed if k == 1 else solver.native.solve_mixed_block
        run(solver.hierarchy.vcycle, b, np.empty_like(b), 0.0, ITERATIONS[0], 0, None)
    rounds = Rounds()
    moved = {k: iteration_bytes(solver, a, k) for k in blocks}
    for _ in range(repeat):
        bandwidth = copy_bandwidth(threads=threads, repeat=BEST_OF)
        rounds.add("copy", 1.0 / bandwidth)  # seconds per byte, so that the ratios are per-round fractions
        for k, b in blocks.items():
            rounds.add(f"k{k}", iteration_time(solver, b) / moved[k])
    print(f"\none solve iteration against a STREAM-like copy on {threads} threads, in the same {repeat} rounds, "
          f"each the best of {BEST_OF} ({load_text()})")
    gbs = 1e-9 / np.array(rounds.times["copy"])
    print(f"  copy: {np.median(gbs):.1f} GB/s ({gbs.min():.1f} .. {gbs.max():.1f})")
    for k in blocks:
        t = np.array(rounds.times[f"k{k}"]) * moved[k]
        print(f"  k = {k}: {np.median(t) * 1e3:.2f} ms ({t.min() * 1e3:.2f} .. {t.max() * 1e3:.2f}), "
              f"{np.median(t) / k * 1e3:.2f} ms per column; {moved[k] / 1e6:.1f} MB moved at least; "
              f"{rounds.ratio_text('copy', f'k{k}', 100.0, ' %', 0)} of the copy   [target >= 60 %]")
    for k, b in blocks.items():
        x = np.empty_like(b)
        run = solver.native.solve_mixed if k == 1 else solver.native.solve_mixed_block
        profile(be.runtime, lambda: run(solver.hierarchy.vcycle, b, x, 0.0, ITERATIONS[0], 0, None),
                f"  {ITERATIONS[0]} iterations, k = {k}, by kernel")


def peer_round(rounds, iterations, grounded, upper, b, b8, args):
    """One round of the peers: pyamg setups and CG (one BLAS thread), Jacobi CG, PARDISO (SPD)."""
    with threadpool_limits(limits=1):
        for name, build in (("pyamg smoothed aggr.", pyamg.smoothed_aggregation_solver),
                            ("pyamg root-node", pyamg.aggregation.rootnode_solver)):
            ml, t_build = timed(lambda: build(grounded))
            rounds.add(f"{name} setup", t_build)
            hits, _ = cg_run(grounded, b[1:], ml.aspreconditioner(cycle="V"), TOLERANCES)
            for tol, (it, sec) in zip(TOLERANCES, hits):
                if sec is not None:
                    rounds.add((name, tol), sec)
                    iterations[name, tol] = it
        if not args.skip_jacobi:
            jacobi = sp.diags(1.0 / grounded.diagonal())
            hits, _ = cg_run(grounded, b[1:], jacobi, TOLERANCES, max_iters=20000)
            for tol, (it, sec) in zip(TOLERANCES, hits):
                if sec is not None:
                    rounds.add(("SciPy Jacobi CG", tol), sec)
                    iterations["SciPy Jacobi CG", tol] = it
    if not args.skip_pardiso:
        import pypardiso

        ps = pypardiso.PyPardisoSolver(mtype=2)  # real symmetric positive definite: reads the upper triangle
        _, t_factor = timed(lambda: ps.factorize(upper))
        x, t_solve = timed(lambda: ps.solve(upper, b[1:]))
        # The same eight right-hand sides as the native block, in one call (the factor is read once for all).
        _, t_block = timed(lambda: ps.solve(upper, np.ascontiguousarray(b8[1:])))
        rounds.add("pypardiso factorisation", t_factor)
        rounds.add("pypardiso solve", t_solve)
        rounds.add("pypardiso solve of 8", t_block)
        for tol in TOLERANCES:
            rounds.add(("pypardiso (amortised)", tol), t_factor / AMORTISED_OVER + t_solve)
            rounds.add(("pypardiso blocks of 8", tol), t_factor / AMORTISED_OVER + t_block / 8)
            iterations["pypardiso (amortised)", tol] = iterations["pypardiso blocks of 8", tol] = None
        ps.free_memory(everything=True)
        return np.linalg.norm(grounded @ x - b[1:]) / np.linalg.norm(b[1:])
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_size_option(parser)
    parser.add_argument("--repeat", type=int, default=3, help="interleaved rounds of every figure (3)")
    parser.add_argument("--skip-pardiso", action="store_true", help="leave out pypardiso (memory, time)")
    parser.add_argument("--skip-jacobi", action="store_true", help="leave out Jacobi CG (slow)")
    parser.add_argument("--no-host-bodies", action="store_true",
                        help="run every kernel on fibers, as the reference path does (slow)")
    args = parser.parse_args()

    be = get_backend("cpu")
    be.runtime.set_host_bodies(not args.no_host_bodies)
    print(load_text())
    a, b8, text = problem_from_args(args, placements=8)
    print(text)
    print(f"native: {be.runtime.worker_threads()} worker threads")

    b = consistent(b8[:, 0])
    consistent8 = np.column_stack([consistent(b8[:, c]) for c in range(b8.shape[1])])
    # pyamg's cycles stall on the singular matrix before the tighter tolerances
    # (root-node at about a million tetrahedra before 1e-6), so the peers solve
    # the matrix grounded at node 0, as PARDISO does.
    grounded = a[1:, 1:].tocsr()
    upper = sp.triu(grounded, format="csr")
    rounds, iterations = Rounds(), {}
    solver = None
    for r in range(args.repeat):
        hierarchy, t_setup = timed(lambda: build_hierarchy(a, be))
        rounds.add("native hierarchy setup", t_setup)
        solver = Solver(a, be, hierarchy=hierarchy)
        for tol in TOLERANCES:
            solver.solve(b8[:, 0], tol)  # the first solve with this preconditioner records the graph
            (_, res), t = timed(lambda: solver.solve(b8[:, 0], tol))
            rounds.add(("native single", tol), t)
            iterations["native single", tol] = res.iterations
            solver.solve(b8, tol)
            (_, res8), t8 = timed(lambda: solver.solve(b8, tol))
            rounds.add(("native block k=8", tol), t8 / 8)
            iterations["native block k=8", tol] = res8.iterations
        residual = peer_round(rounds, iterations, grounded, upper, b, consistent8, args)
        print(f"  round {r + 1} of {args.repeat} done ({load_text()})", flush=True)

    print(f"\nsetup (median (min .. max) over {args.repeat} rounds)")
    print(f"  native hierarchy: {rounds.text('native hierarchy setup')}, {len(solver.hierarchy)} levels")
    for name in ("pyamg smoothed aggr.", "pyamg root-node"):
        print(f"  {name}: {rounds.text(f'{name} setup')}; native / {name}: "
              f"{rounds.ratio_text('native hierarchy setup', f'{name} setup')}")
    if "pypardiso factorisation" in rounds:
        print(f"  pypardiso SPD: factorisation {rounds.text('pypardiso factorisation')}, "
              f"solve {rounds.text('pypardiso solve')} (relative residual {residual:.1e}), "
              f"8 right-hand sides in one solve {rounds.text('pypardiso solve of 8')}")

    names = list(dict.fromkeys(key[0] for key in rounds.times if isinstance(key, tuple)))
    print(f"\nseconds per placement (iterations), median (min .. max) over {args.repeat} rounds")
    for tol in TOLERANCES:
        print(f"  rtol {tol:.0e}")
        for name in names:
            cell = rounds.text((name, tol)) if (name, tol) in rounds else "-"
            it = iterations.get((name, tol))
            print(f"    {name:<24} {cell:>32}  ({'-' if it is None else it})")
    for native in ("native single", "native block k=8"):
        for tol in TOLERANCES:
            ratios = [f"{peer}: {rounds.ratio_text((native, tol), (peer, tol))}" for peer in names
                      if not peer.startswith("native") and (peer, tol) in rounds]
            print(f"ratio ({native} per placement / peer), rtol {tol:.0e}: " + "; ".join(ratios))
    print("  (targets at 1e-06: single solve <= 0.2x pyamg root-node; block k=8 <= 0.2x pypardiso amortised)")
    for name, rhs in (("single", b8[:, 0]), ("block k=8", b8)):
        profile(be.runtime, lambda: solver.solve(rhs, TOLERANCES[0]),
                f"native {name} solve to {TOLERANCES[0]:.0e} by kernel")

    # ---- graph replay ------------------------------------------------------------------------------
    tol = TOLERANCES[0]
    replay = Rounds()
    for _ in range(args.repeat):
        direct = Solver(a, be, hierarchy=solver.hierarchy)  # a fresh native solver: no cached graph
        be.runtime.inject_failure("cudaStreamBeginCapture", 1)
        try:
            (_, res_direct), t_direct = timed(lambda: direct.solve(b8[:, 0], tol))
        finally:
            be.runtime.clear_injected_failures()
        (_, res_graph), t_graph = timed(lambda: solver.solve(b8[:, 0], tol))
        replay.add("direct", t_direct)
        replay.add("graph", t_graph)
    print(f"\ngraph replay, single solve to {tol:.0e}: {replay.text('graph')} ({res_graph.iterations} iterations) "
          f"against direct launches {replay.text('direct')} ({res_direct.iterations}); "
          f"graph / direct {replay.ratio_text('graph', 'direct')}")

    iteration_report(solver, a, b8, be, args.repeat)
    print(f"\n{load_text()}")


if __name__ == "__main__":
    main()
