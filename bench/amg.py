"""The multigrid hierarchy on the CPU backend against pyamg, measured in one run.

On the four-shell sphere's stiffness matrix (about one million tetrahedra):

1. hierarchy setup (aggregation, Galerkin products, coarse inverse) against
   pyamg's smoothed-aggregation setup (target <= 1.0x);
2. CG iterations to relative residuals 1e-6 and 1e-10 (SciPy's CG for every
   preconditioner) with this V-cycle at smoother degrees 1, 2 and 3, against
   pyamg smoothed aggregation and pyamg pairwise aggregation (target <= 1.0x
   pyamg smoothed aggregation's iterations);
3. levels, operator and grid complexity of each hierarchy;
4. one V-cycle application against one application of pyamg's
   smoothed-aggregation preconditioner;
5. with --coarse-sizes, iterations and V-cycle time against the size of the
   coarsest level (how the default coarse size was chosen).

Run with ``python bench/amg.py [--brain-layers 24]`` (pip install .[bench]).
"""

import argparse
import time

import numpy as np
import pyamg
from sphere import add_size_option, cg_run, consistent, sphere_problem

from stimfield.amg import COARSE_SIZE, build_hierarchy
from stimfield.backend import get_backend

TOLERANCES = (1e-6, 1e-10)


def best_time(fn, repeat):
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def vcycle_seconds(h, repeat):
    be = h.backend
    b = be.asarray(np.random.default_rng(0).normal(size=h.n), np.float32)
    x = be.empty(h.n, np.float32)

    def once():
        h.apply(b, x)
        be.synchronize()

    once()
    return best_time(once, repeat)


def iteration_text(hits):
    return "  ".join(f"{'-' if it is None else it:>4}" for it, _ in hits)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_size_option(parser)
    parser.add_argument("--repeat", type=int, default=5, help="repetitions of the V-cycle timing")
    parser.add_argument("--coarse-sizes", type=int, nargs="*", default=[],
                        help="also compare these coarsest-level sizes (degree 1)")
    args = parser.parse_args()

    be = get_backend("cpu")
    a, b32, text = sphere_problem(args.brain_layers)
    b = consistent(b32[:, 0])
    print(text)
    print(f"{be.runtime.multiprocessor_count()} multiprocessors; tolerances {TOLERANCES}")

    # ---- setup ---------------------------------------------------------------------------------------
    hierarchies = {}
    for degree in (1, 2, 3):
        hierarchies[degree] = build_hierarchy(a, be, degree=degree)
    ours = hierarchies[1]
    t0 = time.perf_counter()
    sa = pyamg.smoothed_aggregation_solver(a)
    t_sa = time.perf_counter() - t0
    t0 = time.perf_counter()
    pw = pyamg.aggregation.pairwise_solver(a)
    t_pw = time.perf_counter() - t0
    print(f"\n{ours!r}")
    print(f"\nsetup: ours {ours.setup_seconds:.2f} s, pyamg smoothed aggregation {t_sa:.2f} s, "
          f"pyamg pairwise {t_pw:.2f} s")
    print(f"ratio (ours / pyamg SA setup): {ours.setup_seconds / t_sa:.2f}x   [target <= 1.0x]")
    print("\nhierarchy                  levels  operator cx  grid cx")
    print(f"ours (coarse {ours.coarse.shape[0]:>5} rows)   {len(ours):>6}  {ours.operator_complexity:11.3f}  "
          f"{ours.grid_complexity:7.3f}")
    for name, ml in (("pyamg smoothed aggr.", sa), ("pyamg pairwise", pw)):
        print(f"{name:<26} {len(ml.levels):>6}  {ml.operator_complexity():11.3f}  {ml.grid_complexity():7.3f}")

    # ---- iterations ----------------------------------------------------------------------------------
    print(f"\nCG iterations to {TOLERANCES[0]:.0e}, {TOLERANCES[1]:.0e}   (convergence factor, time to "
          f"{TOLERANCES[1]:.0e})")
    results = {}
    runs = [(f"ours degree {d}", hierarchies[d].aslinearoperator()) for d in (1, 2, 3)]
    runs += [("pyamg smoothed aggr.", sa.aspreconditioner(cycle="V")),
             ("pyamg pairwise", pw.aspreconditioner(cycle="V"))]
    for name, m in runs:
        hits, factor = cg_run(a, b, m, TOLERANCES)
        results[name] = hits
        seconds = hits[-1][1]
        print(f"  {name:<22} {iteration_text(hits)}   ({factor:.3f}, "
              f"{'-' if seconds is None else f'{seconds:.1f} s'})")
    ref = results["pyamg smoothed aggr."]
    for d in (1, 2, 3):
        mine = results[f"ours degree {d}"]
        ratios = ", ".join("-" if m[0] is None or r[0] is None else f"{m[0] / r[0]:.2f}x" for m, r in zip(mine, ref))
        print(f"ratio (ours degree {d} / pyamg SA iterations): {ratios}   [target <= 1.0x]")

    # ---- one application -----------------------------------------------------------------------------
    t_ours = vcycle_seconds(ours, args.repeat)
    m_sa = sa.aspreconditioner(cycle="V")
    r = np.random.default_rng(0).normal(size=a.shape[0])
    t_sa_apply = best_time(lambda: m_sa.matvec(r), args.repeat)
    print(f"\none V-cycle (degree 1): ours {1e3 * t_ours:.1f} ms, pyamg SA {1e3 * t_sa_apply:.1f} ms; "
          f"ratio {t_ours / t_sa_apply:.2f}x")
    for d in (2, 3):
        print(f"  degree {d}: {1e3 * vcycle_seconds(hierarchies[d], args.repeat):.1f} ms")

    # ---- coarse size -----------------------------------------------------------------------------
    if args.coarse_sizes:
        print(f"\ncoarsest level size (default {COARSE_SIZE}), degree 1:")
        print("  coarse rows  levels  iterations  V-cycle ms  ms per solve to 1e-6")
        for size in args.coarse_sizes:
            h = build_hierarchy(a, be, coarse_size=size)
            hits, _ = cg_run(a, b, h.aslinearoperator(), TOLERANCES[:1])
            t = vcycle_seconds(h, args.repeat)
            print(f"  {h.coarse.shape[0]:>11}  {len(h):>6}  {hits[0][0]:>10}  {1e3 * t:10.1f}  "
                  f"{1e3 * t * hits[0][0]:10.0f}")


if __name__ == "__main__":
    main()
