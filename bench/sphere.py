"""The benchmark problems: the four-shell sphere's stiffness matrix and coil right-hand sides.

The main case is the sphere meshed by Gmsh (unstructured, like a real head):
``--mesh gmsh --size-mm 2.6`` (the default) gives about one million
tetrahedra. Meshes are cached under build/bench-meshes, so only the first run
pays for the meshing. The second case is the structured sphere of
stimfield.example: ``--mesh structured --brain-layers 24`` gives about 944,000
tetrahedra.
"""

import os
import time
from pathlib import Path

import numpy as np

from stimfield import example
from stimfield.assembly import prepare_assembly
from stimfield.backend import StageTimer
from stimfield.backend import get_backend
from stimfield.batch import block_dadt, block_rhs
from stimfield.coil import single_dipole


GMSH_SIZE_MM = 2.6  # 1,005,421 tetrahedra, 172,011 nodes
MESH_CACHE = Path(__file__).resolve().parent.parent / "build" / "bench-meshes"


def add_size_option(parser, default=24, mesh="gmsh"):
    parser.add_argument("--mesh", choices=("gmsh", "structured"), default=mesh,
                        help=f"the sphere meshed by Gmsh (--size-mm) or the structured one (--brain-layers); "
                             f"default {mesh}")
    parser.add_argument("--size-mm", type=float, default=GMSH_SIZE_MM,
                        help=f"Gmsh element size ({GMSH_SIZE_MM}: about one million tetrahedra; 3.4: 462,858)")
    parser.add_argument("--brain-layers", type=int, default=default,
                        help=f"structured sphere: element layers across the brain radius ({default}: about one "
                             "million tetrahedra; smaller for a quick run)")


def problem_from_args(args, placements=1):
    """``sphere_problem`` or ``gmsh_sphere_problem`` as the options of ``add_size_option`` choose."""
    if args.mesh == "gmsh":
        return gmsh_sphere_problem(args.size_mm, placements)
    return sphere_problem(args.brain_layers, placements)


def head_from_args(args):
    """The HeadMesh (caller's order) the options of ``add_size_option`` choose, and its description."""
    if args.mesh == "gmsh":
        return gmsh_sphere_head(args.size_mm), f"four-shell sphere meshed by Gmsh at {args.size_mm} mm"
    return example.sphere_head(args.brain_layers), f"four-shell sphere, {args.brain_layers} brain layers"


def gmsh_sphere_head(size_mm):
    """The four-shell sphere meshed by Gmsh at ``size_mm`` as a HeadMesh, from the cache when it holds it."""
    from stimfield.mesh.head import from_arrays

    path = MESH_CACHE / f"gmsh-sphere-{size_mm:g}mm.npz"
    if path.exists():
        with np.load(path) as f:
            nodes, tets, shell = f["nodes"], f["tets"], f["shell"]
    else:
        from stimfield.accuracy.spheres import gmsh_shells

        start = time.perf_counter()
        nodes, tets, shell = gmsh_shells(example.RADII_MM, size_mm)
        print(f"(meshed by Gmsh in {time.perf_counter() - start:.0f} s; cached in {path})", flush=True)
        path.parent.mkdir(parents=True, exist_ok=True)
        partial = path.with_suffix(f".{os.getpid()}.npz")
        np.savez(partial, nodes=nodes, tets=tets, shell=shell)
        partial.replace(path)
    return from_arrays(nodes, tets, shell + 1, dict(zip(range(1, 5), example.CONDUCTIVITIES)), units="mm")


def placement_coils(count, distance_mm=7.5):
    """``count`` tilted dipoles above the scalp, spread over the upper hemisphere; the first is the example's."""
    coils = []
    r = (example.RADII_MM[-1] + distance_mm) * 1e-3
    for i in range(count):
        polar = np.radians(35.0) * (i > 0)
        azimuth = 2 * np.pi * i / max(count - 1, 1)
        radial = np.array([np.sin(polar) * np.cos(azimuth), np.sin(polar) * np.sin(azimuth), np.cos(polar)])
        tangent = np.cross([0.0, 1.0, 0.0], radial) if abs(radial[1]) < 0.9 else np.cross([1.0, 0.0, 0.0], radial)
        tangent /= np.linalg.norm(tangent)
        moment = 9 * np.pi * 0.045**2 * (radial + tangent) / np.sqrt(2.0)
        coils.append(single_dipole(r * radial, moment))
    return coils


def sphere_assembly(brain_layers):
    """The four-shell sphere prepared on the CPU build (internal node order): a stimfield.assembly.Assembly."""
    return head_assembly(example.sphere_head(brain_layers))


def head_assembly(head):
    """A HeadMesh prepared on the CPU build (internal node order): a stimfield.assembly.Assembly."""
    be = get_backend("cpu")
    return prepare_assembly(head, be, StageTimer(be))


def sphere_problem(brain_layers, placements=1):
    """(stiffness matrix SciPy CSR float64, float32 right-hand sides (n, placements), description)."""
    return head_problem(lambda: sphere_assembly(brain_layers), f"four-shell sphere, {brain_layers} brain layers",
                        placements)


def gmsh_sphere_problem(size_mm, placements=1):
    """``sphere_problem`` for the four-shell sphere meshed by Gmsh (unstructured, element size ``size_mm``;
    pip install gmsh)."""
    return head_problem(lambda: head_assembly(gmsh_sphere_head(size_mm)),
                        f"four-shell sphere meshed by Gmsh at {size_mm} mm", placements)


def head_problem(assembly, label, placements):
    """``sphere_problem`` for the Assembly that ``assembly()`` prepares; ``label`` starts the description."""
    start = time.perf_counter()
    asm = assembly()
    a = asm.matrix
    b = np.empty((a.shape[0], placements), np.float32)
    for j, coil in enumerate(placement_coils(placements)):
        _, element = block_dadt(asm, [coil], example.DIDT)
        column = block_rhs(asm, element)
        asm.backend.synchronize()
        b[:, j] = column[:, 0]
    text = (f"{label}: {asm.n_tet} tetrahedra, {a.shape[0]} nodes, "
            f"{a.nnz} nonzeros (prepared in {time.perf_counter() - start:.1f} s)")
    return a, b, text


def consistent(b):
    """float64 copy of one right-hand side with its mean removed (the matrix is singular, constants)."""
    b64 = np.asarray(b, dtype=np.float64).copy()
    return b64 - b64.mean()


def cg_run(a, b, preconditioner, tolerances, max_iters=2000):
    """SciPy CG on a x = b from zero with ``preconditioner`` (a LinearOperator or None).

    Returns, per tolerance, (iterations, seconds) until the true relative
    residual first met it (None, None when it never did; the residual checks
    are not timed), and the mean convergence factor of the whole run.
    """
    from scipy.sparse.linalg import cg

    bnorm = np.linalg.norm(b)
    hits = {}
    count = 0
    spent = 0.0
    last = 1.0
    tick = time.perf_counter()

    def check(xk):
        nonlocal count, spent, last, tick
        spent += time.perf_counter() - tick
        count += 1
        last = np.linalg.norm(b - a @ xk) / bnorm
        for t in tolerances:
            if last <= t and t not in hits:
                hits[t] = (count, spent)
        tick = time.perf_counter()

    cg(a, b, rtol=0.1 * min(tolerances), atol=0.0, maxiter=max_iters, M=preconditioner, callback=check)
    factor = last ** (1.0 / max(count, 1))
    return [hits.get(t, (None, None)) for t in tolerances], factor
