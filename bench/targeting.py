"""Targeting by reciprocity against brute force: search time, accuracy against forward runs, speed-up.

A 5 mm target in the brain under the top of the head, a figure-of-eight coil,
candidates within 30 mm of the scalp point above the target, 2 mm apart, 72
handle angles (about 50,000 candidates), on the four-shell sphere and the
off-centre ellipsoids of bench/interfaces.py, both meshed by Gmsh at about one
million tetrahedra (the sphere at 2.6 mm, the mesh of the other benchmarks,
cached in build/bench-meshes; the ellipsoids at 2.35 mm).

The target direction is the brain's outer normal on the ellipsoids and the x
axis (tangential) on the sphere: in a spherically symmetric conductor an
outside coil induces no radial field, so the sphere's normal target is only
the mesh's discretization error (0.1-0.3 % of the tangential field) and its
relative figures measure rounding, not the method. Reported: the reciprocal solve, the field evaluation (grid),
the search and their total; the forward value at the best placement against
the reciprocity value; the largest difference to forward runs on random
candidates, relative to the best value; the brute-force time (candidates x
the measured time per forward placement) and the speed-up.

    python bench/targeting.py                      # the defaults above (long: meshing a million tetrahedra)
    python bench/targeting.py --size 4 --check 20  # a quick run
"""

import argparse
import os
import time

import numpy as np

from stimfield import example
from stimfield.coil import figure_of_eight
from stimfield.mesh import from_arrays
from stimfield.model import Model
from stimfield.placements import Placements
from stimfield.targeting import Target

from interfaces import CONDUCTIVITY, ellipsoids_mesh
from sphere import GMSH_SIZE_MM, gmsh_sphere_head


def ellipsoids_head(size_mm):
    nodes, tets, tags = ellipsoids_mesh(size_mm)
    return from_arrays(nodes, tets, tags, CONDUCTIVITY, units="mm")


# name -> (head of size_mm, default size (about 1M tetrahedra), target centre (m): 8 mm under the top of the
# brain, brain tag, direction)
HEADS = {
    "sphere": (gmsh_sphere_head, GMSH_SIZE_MM, (0.0, 0.0, 0.072), 1, (1.0, 0.0, 0.0)),
    "ellipsoids": (ellipsoids_head, 2.35, (0.005, 0.003, 0.052), 1, "normal"),
}


def direction_option(text):
    if text in ("normal", "magnitude"):
        return text
    return tuple(float(x) for x in text.split(","))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--heads", nargs="+", choices=sorted(HEADS), default=sorted(HEADS, reverse=True))
    parser.add_argument("--size", type=float, default=None,
                        help="Gmsh element size, mm (default: about 1M tetrahedra, 2.6 for the sphere, 2.35 for the "
                             "ellipsoids)")
    parser.add_argument("--direction", type=direction_option, default=None,
                        help="normal, magnitude or X,Y,Z (default: x on the sphere, normal on the ellipsoids)")
    parser.add_argument("--radius", type=float, default=0.03, help="search radius, m")
    parser.add_argument("--spacing", type=float, default=0.002, help="between centres, m")
    parser.add_argument("--angles", type=int, default=72)
    parser.add_argument("--distance", type=float, default=0.004, help="coil above the scalp, m")
    parser.add_argument("--target-radius", type=float, default=0.005, help="m")
    parser.add_argument("--tolerance", type=float, default=1e-6, help="relative residual of every solve")
    parser.add_argument("--check", type=int, default=100, help="random candidates run forward")
    parser.add_argument("--method", default="auto", choices=("auto", "grid", "direct"))
    parser.add_argument("--backend", default="cpu")
    args = parser.parse_args()
    print(f"load average at the start: {os.getloadavg()}")
    coil = figure_of_eight()
    for name in args.heads:
        build, size, centre, tissue, direction = HEADS[name]
        start = time.perf_counter()
        head = build(args.size or size)
        meshed = time.perf_counter() - start
        start = time.perf_counter()
        model = Model(head, backend=args.backend, recovery="none", tolerance=args.tolerance)
        prepared = time.perf_counter() - start
        print(f"\n{name}: {head.n_tet} tetrahedra, {head.n_nodes} nodes (meshed or read in {meshed:.1f} s, prepared in "
              f"{prepared:.1f} s); tolerance {args.tolerance:.0e}, backend {model.backend.name}")
        run(model, coil, centre, tissue, args.direction or direction, args)


def run(model, coil, centre, tissue, direction, args):
    cpu = time.process_time()
    start = time.perf_counter()
    target = Target(model, centre, args.target_radius, tissue=tissue, direction=direction)
    solve = time.perf_counter() - start
    start = time.perf_counter()
    opt = model.optimize(coil, target, radius=args.radius, spacing=args.spacing, angles=args.angles,
                         distance=args.distance, method=args.method, progress=False)
    search = time.perf_counter() - start
    total = solve + search
    cpu = time.process_time() - cpu
    t = opt.times
    print(f"  target: {len(target)} tetrahedra, direction {direction}; {len(opt.candidates)} candidates ({len(opt.centres)} centres x "
          f"{len(opt.angles)} angles), evaluation {opt.method}"
          + (f" ({t['grid_points']} grid nodes, {t['grid_evaluations']:.2e} source-node pairs, "
             f"{t['grid_evaluations'] / (t['grid_points'] * model.head.n_nodes):.2f} of all)" if "grid_points" in t
             else ""))
    print(f"  reciprocal solve {solve:.2f} s ({int(target.iterations[0])} iterations), candidates "
          f"{t['candidates']:.2f} s, field evaluation {t.get('grid', 0.0):.2f} s, search {t['search']:.2f} s, "
          f"total {total:.2f} s (CPU time of the process {cpu:.1f} s)")
    start = time.perf_counter()
    check = opt.confirm()
    forward_one = time.perf_counter() - start
    print(f"  best: value {opt.best_value:.6g} V/m by reciprocity, {check['forward']:.6g} V/m forward "
          f"(relative difference {check['relative_difference']:.2e})")
    rng = np.random.default_rng(0)
    pick = rng.choice(len(opt.candidates), min(args.check, len(opt.candidates)), replace=False)
    start = time.perf_counter()
    result = model.run(coil, Placements.from_array(opt.candidates[pick]), progress=False)
    per_placement = (time.perf_counter() - start) / len(pick)
    forward = np.array([target.mean(result.element_field(j)) for j in range(len(pick))])
    forward = np.linalg.norm(forward, axis=1) if target.kind == "magnitude" else forward[:, 0]
    worst = np.max(np.abs(forward - opt.values[pick])) / abs(opt.best_value)
    print(f"  {len(pick)} random candidates run forward: largest difference {worst:.2e} of the best value")
    brute = per_placement * len(opt.candidates)
    print(f"  brute force: {len(opt.candidates)} x {per_placement:.3f} s per placement (blocks of 8; one alone "
          f"{forward_one:.2f} s) = {brute:.0f} s; speed-up {brute / total:.0f}x")
    print(f"  load average now: {os.getloadavg()}")


if __name__ == "__main__":
    main()
