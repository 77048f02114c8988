"""The multigrid hierarchy on the CPU backend against pyamg, measured in one run.

On the four-shell sphere's stiffness matrix (about one million tetrahedra), pyamg and SciPy CG on one BLAS thread:

1. hierarchy setup (aggregation, Galerkin products, coarse inverse) against
   pyamg's smoothed-aggregation setup (target <= 1.0x);
2. CG iterations to relative residuals 1e-6 and 1e-10 (SciPy's CG for every
   preconditioner) with this V-cycle at smoother degrees 1 to 4, against
   pyamg smoothed aggregation and pyamg pairwise aggregation (target <= 1.0x
   pyamg smoothed aggregation's iterations);
3. levels, operator and grid complexity of each hierarchy;
4. one V-cycle application against one application of pyamg's
   smoothed-aggregation preconditioner;
5. with --coarse-sizes, iterations and V-cycle time against the size of the
   coarsest level (how the default coarse size was chosen).

With --study (instead of the above): the hierarchy variants of STUDY (smoother
degree and interval, coarse size, smoothed prolongators, two aggregation rounds
per level) on the sphere at two sizes, 19 and 24 brain layers by default
(about 511,000 and 944,000 tetrahedra), and with --study-gmsh on the same
sphere meshed by Gmsh (well-shaped, unstructured): levels, operator complexity,
prolongator entries per fine row, the work of one V-cycle in fine-matrix
products (nonzeros touched / fine nonzeros), the bytes one solve iteration
must move, native CG iterations to 1e-6, V-cycle and solve times, the solve
time against the default's and against SciPy CG with pyamg root-node
aggregation (setup excluded), and the growth from the smaller to the larger
mesh.

Run with ``python bench/amg.py [--study]`` (pip install .[bench]): the Gmsh sphere of bench/sphere.py by
default, ``--mesh structured --brain-layers 24`` for the structured one.
"""

import argparse
import time

import numpy as np
import pyamg
from sphere import add_size_option, cg_run, consistent, problem_from_args, sphere_problem
from threadpoolctl import threadpool_limits
from timing import load_text, timed

from stimfield.amg import COARSE_SIZE, DEGREE, build_hierarchy
from stimfield.backend import get_backend
from stimfield.krylov import Solver

TOLERANCES = (1e-6, 1e-10)
DEGREES = (1, 2, 3, 4)  # smoother degrees compared (each with its default lower ratio)
# Hierarchy variants of --study: (name, build_hierarchy options), the default first.
PLAIN = dict(aggregation_passes=1, smoothed_levels=0, degree=1, lower_ratio=16.0)  # P piecewise constant
STUDY = (
    ("default", {}),
    ("old default (coarse 2500)", {**PLAIN, "coarse_size": 2500, "lower_ratio": 4.0}),
    ("1 round, deg. 1, ratio 4", {**PLAIN, "lower_ratio": 4.0}),
    ("1 round, deg. 1, ratio 16", PLAIN),
    ("1 round, deg. 1, ratio 32", {**PLAIN, "lower_ratio": 32.0}),
    ("1 round, deg. 2, ratio 32", {**PLAIN, "degree": 2, "lower_ratio": 32.0}),
    ("1 round, deg. 3, ratio 30", {**PLAIN, "degree": 3, "lower_ratio": 30.0}),
    ("1 round, smoothed finest", {**PLAIN, "smoothed_levels": 1}),
    ("1 round, smoothed first two", {**PLAIN, "smoothed_levels": 2}),
    ("1 round, smoothed all", {**PLAIN, "smoothed_levels": None}),
    ("1 round, sm. finest, deg. 2", {**PLAIN, "smoothed_levels": 1, "degree": 2, "lower_ratio": 32.0}),
    ("2 rounds, deg. 1", {**PLAIN, "aggregation_passes": 2}),
    ("2 rounds, sm. all, deg. 1, r. 16", {**PLAIN, "aggregation_passes": 2, "smoothed_levels": None}),
    ("2 rounds, deg. 4", {"smoothed_levels": 0}),
    ("2 rounds, sm. finest, deg. 4", {"smoothed_levels": 1}),
    ("2 rounds, sm. all, deg. 1", {"degree": 1, "lower_ratio": 4.0}),
    ("2 rounds, sm. all, deg. 2", {"degree": 2}),
    ("2 rounds, sm. all, deg. 3", {"degree": 3}),
    ("default, no filter", {"filter_strength": 0.0}),
    ("default, ratio 120", {"lower_ratio": 120.0}),
    ("default, deg. 5", {"degree": 5}),
    ("1 round, over-corr. 1.3, deg. 2", {**PLAIN, "over_correction": 1.3, "degree": 2, "lower_ratio": 32.0}),
)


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


def cycle_work(h):
    """Nonzeros one V-cycle touches over the finest matrix's: 2 d products per level (the residual and
    2 d - 1 smoothing steps), R and P once each, the dense coarse inverse."""
    touched = sum(2 * h.degree * lv.nnz + 2 * lv.p.nnz for lv in h.levels) + h.coarse.shape[0] ** 2
    return touched / (h.levels[0].nnz if h.levels else h.coarse.nnz)


def rootnode_seconds(a, b):
    """(iterations, seconds) of SciPy CG with pyamg root-node aggregation to 1e-6, setup excluded, on the
    matrix grounded at node 0 (pyamg's cycles stall on the singular one, see bench/solve.py)."""
    grounded = a[1:, 1:].tocsr()
    with threadpool_limits(limits=1):  # a single-threaded peer
        ml = pyamg.aggregation.rootnode_solver(grounded)
        hits, _ = cg_run(grounded, b[1:], ml.aspreconditioner(cycle="V"), TOLERANCES[:1])
    return hits[0]


def measure_variants(a, b, be, repeat):
    """Every STUDY variant on the matrix a with right-hand side b (float32): {name: measurements}."""
    from solve import iteration_bytes

    rows = {}
    for name, options in STUDY:
        h = build_hierarchy(a, be, **options)
        solver = Solver(a, be, hierarchy=h)
        _, res = solver.solve(b, TOLERANCES[0])  # also records the graph
        rows[name] = dict(h=h, solver=solver, iterations=res.iterations, seconds=np.inf, cycle=np.inf,
                          bytes=iteration_bytes(solver, a, 1))
    # Round robin over the variants, best of each: the machine's load drifts during a run.
    for _ in range(repeat):
        for r in rows.values():
            r["seconds"] = min(r["seconds"], best_time(lambda: r["solver"].solve(b, TOLERANCES[0]), 1))
            r["cycle"] = min(r["cycle"], vcycle_seconds(r["h"], 4))
    for r in rows.values():
        del r["solver"]  # frees the native solver before the next mesh
    return rows


def study(args, be):
    """The STUDY table: every variant at every size of --study-layers (and on --study-gmsh)."""
    from sphere import gmsh_sphere_problem

    meshes = {}  # label -> (variant measurements, root-node (iterations, seconds))
    problems = [(f"{n} layers", lambda n=n: sphere_problem(n)) for n in args.study_layers]
    if args.study_gmsh:
        problems.append((f"Gmsh {args.study_gmsh} mm", lambda: gmsh_sphere_problem(args.study_gmsh)))
    for label, problem in problems:
        a, b32, text = problem()
        print(text, flush=True)
        meshes[label] = measure_variants(a, b32[:, 0], be, args.repeat), rootnode_seconds(a, consistent(b32[:, 0]))
    small, large = (f"{n} layers" for n in (min(args.study_layers), max(args.study_layers)))
    print(f"\nnative single solve to {TOLERANCES[0]:.0e}; work: nonzeros one V-cycle touches / fine nonzeros; "
          f"MB/it: bytes one solve iteration moves at least;\ntimes at {large} (best of {args.repeat} rounds of "
          f"one solve and 4 V-cycles per variant), growth: solve time {large} / {small}; setup: the hierarchy's")
    print(f"  {'variant':<32}{'levels':>7}{'op cx':>7}{'P/row':>6}{'work':>6}{'MB/it':>7}"
          + "".join(f"{f'its {n}':>8}" for n in args.study_layers)
          + f"{'GB/solve':>9}{'V ms':>7}{'solve s':>8}{'/dflt':>6}{'growth':>7}{'setup s':>8}")
    rows = meshes[large][0]
    default = rows[STUDY[0][0]]
    for name, _ in STUDY:
        r = rows[name]
        h = r["h"]
        its = "".join(f"{meshes[f'{n} layers'][0][name]['iterations']:>8}" for n in args.study_layers)
        print(f"  {name:<32}{len(h):>7}{h.operator_complexity:7.2f}{h.levels[0].p.nnz / h.n:6.1f}"
              f"{cycle_work(h):6.2f}{r['bytes'] / 1e6:7.1f}{its}{r['iterations'] * r['bytes'] / 1e9:9.2f}"
              f"{1e3 * r['cycle']:7.1f}{r['seconds']:8.2f}{r['seconds'] / default['seconds']:6.2f}"
              f"{r['seconds'] / meshes[small][0][name]['seconds']:7.2f}{h.setup_seconds:8.2f}")
    if args.study_gmsh:
        label = f"Gmsh {args.study_gmsh} mm"
        rows = meshes[label][0]
        print(f"\n{label} (unstructured, well-shaped tetrahedra): iterations, solve time, against the default")
        for name, _ in STUDY:
            r = rows[name]
            print(f"  {name:<32}{len(r['h']):>7}{r['h'].operator_complexity:7.2f}{r['iterations']:>6}"
                  f"{r['iterations'] * r['bytes'] / 1e9:7.2f} GB{r['seconds']:7.2f} s"
                  f"{r['seconds'] / rows[STUDY[0][0]]['seconds']:6.2f}")
    for label, (rows, (it, sec)) in meshes.items():
        mine = rows[STUDY[0][0]]
        print(f"pyamg root-node, {label}: {it} iterations, {sec:.2f} s; ratio (default / root-node): "
              f"{mine['seconds'] / sec:.2f}x   [target <= 0.25x]")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_size_option(parser)
    parser.add_argument("--repeat", type=int, default=5, help="repetitions of the V-cycle timing (--study: rounds)")
    parser.add_argument("--coarse-sizes", type=int, nargs="*", default=[],
                        help="also compare these coarsest-level sizes")
    parser.add_argument("--study", action="store_true", help="only the hierarchy variants of STUDY")
    parser.add_argument("--study-layers", type=int, nargs="+", default=[19, 24],
                        help="brain layers of the --study meshes")
    parser.add_argument("--study-gmsh", type=float, default=None,
                        help="--study also on the sphere meshed by Gmsh at this element size in mm (2.7: about "
                             "900,000 tetrahedra; pip install gmsh)")
    args = parser.parse_args()

    be = get_backend("cpu")
    if args.study:
        study(args, be)
        return
    a, b32, text = problem_from_args(args)
    b = consistent(b32[:, 0])
    print(text)
    print(f"{be.runtime.worker_threads()} worker threads; pyamg and SciPy CG on one BLAS thread; "
          f"tolerances {TOLERANCES}; {load_text()}")

    # ---- setup ---------------------------------------------------------------------------------------
    hierarchies = {}
    for degree in DEGREES:
        hierarchies[degree] = build_hierarchy(a, be, degree=degree)
    ours = hierarchies[DEGREE]
    with threadpool_limits(limits=1):  # single-threaded peers (a second BLAS thread only slows them here)
        sa, t_sa = timed(lambda: pyamg.smoothed_aggregation_solver(a))
        pw, t_pw = timed(lambda: pyamg.aggregation.pairwise_solver(a))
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
    runs = [(f"ours degree {d}", hierarchies[d].aslinearoperator()) for d in DEGREES]
    runs += [("pyamg smoothed aggr.", sa.aspreconditioner(cycle="V")),
             ("pyamg pairwise", pw.aspreconditioner(cycle="V"))]
    for name, m in runs:
        with threadpool_limits(limits=1):
            hits, factor = cg_run(a, b, m, TOLERANCES)
        results[name] = hits
        seconds = hits[-1][1]
        print(f"  {name:<22} {iteration_text(hits)}   ({factor:.3f}, "
              f"{'-' if seconds is None else f'{seconds:.1f} s'})")
    ref = results["pyamg smoothed aggr."]
    for d in DEGREES:
        mine = results[f"ours degree {d}"]
        ratios = ", ".join("-" if m[0] is None or r[0] is None else f"{m[0] / r[0]:.2f}x" for m, r in zip(mine, ref))
        print(f"ratio (ours degree {d} / pyamg SA iterations): {ratios}   [target <= 1.0x]")

    # ---- one application -----------------------------------------------------------------------------
    t_ours = vcycle_seconds(ours, args.repeat)
    m_sa = sa.aspreconditioner(cycle="V")
    r = np.random.default_rng(0).normal(size=a.shape[0])
    with threadpool_limits(limits=1):
        t_sa_apply = best_time(lambda: m_sa.matvec(r), args.repeat)
    print(f"\none V-cycle (degree {DEGREE}): ours {1e3 * t_ours:.1f} ms, pyamg SA {1e3 * t_sa_apply:.1f} ms; "
          f"ratio {t_ours / t_sa_apply:.2f}x")
    for d in DEGREES:
        if d == DEGREE:
            continue
        print(f"  degree {d}: {1e3 * vcycle_seconds(hierarchies[d], args.repeat):.1f} ms")

    # ---- coarse size -----------------------------------------------------------------------------
    if args.coarse_sizes:
        print(f"\ncoarsest level size (default {COARSE_SIZE}), default smoother:")
        print("  coarse rows  levels  iterations  V-cycle ms  ms per solve to 1e-6")
        for size in args.coarse_sizes:
            h = build_hierarchy(a, be, coarse_size=size)
            hits, _ = cg_run(a, b, h.aslinearoperator(), TOLERANCES[:1])
            t = vcycle_seconds(h, args.repeat)
            print(f"  {h.coarse.shape[0]:>11}  {len(h):>6}  {hits[0][0]:>10}  {1e3 * t:10.1f}  "
                  f"{1e3 * t * hits[0][0]:10.0f}")


if __name__ == "__main__":
    main()
