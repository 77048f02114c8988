"""Built-in example: the field a coil induces in a layered sphere, checked against the exact solution.

Run with ``python -m stimfield.example`` (``--help`` for the options).

A sphere of four concentric shells (brain, fluid, skull, scalp) is meshed, a
coil of magnetic dipoles is placed above it, and the field E = -grad v - dA/dt
is computed with the native entry points of the CPU backend: gradients,
stiffness pattern and values, dA/dt at nodes and elements, right-hand side,
element field and its SPR- and HPR-recovered forms. The field inside the brain is
compared with the closed-form field of a spherically symmetric conductor, which
is tangential and does not depend on the conductivities.

The potential is solved by the native mixed-precision AMG-preconditioned
conjugate gradient (``stimfield.krylov``) on a hierarchy built by
``stimfield.amg``.
"""

import argparse
import functools
import time
from dataclasses import dataclass

import numpy as np

from stimfield.backend import get_backend
from stimfield.coil import dadt_inputs, figure_of_eight, single_dipole
from stimfield.exact import MU0_4PI, sphere_dipole_field
from stimfield.mesh import node_to_corner_csr, shells_mesh

RADII_MM = (80.0, 83.0, 88.0, 95.0)  # brain, fluid, skull, scalp
CONDUCTIVITIES = (0.275, 1.654, 0.01, 0.465)  # S/m, same order
DIDT = 1e6  # A/s
STREAM = 0


@functools.cache
def _backend():
    """The CPU backend: the example works on NumPy arrays."""
    return get_backend("cpu")


def _cpu():
    return _backend().ext


def _sync():
    _backend().synchronize(STREAM)


@dataclass
class SphereMesh:
    """Mesh and the per-mesh data of the pipeline: node2corner CSR, gradients, pattern, SPR weights."""

    nodes_mm: np.ndarray  # (n_nodes, 3) float64
    tets: np.ndarray  # (n_tet, 4) int32
    shell: np.ndarray  # (n_tet,) int32, 0 = brain
    ptr: np.ndarray
    idx: np.ndarray
    g: np.ndarray  # (n_tet, 4, 3) float64, 1/m
    g32: np.ndarray
    vols: np.ndarray  # (n_tet,) float64, m^3
    indptr: np.ndarray
    indices: np.ndarray
    spr_w: np.ndarray | None  # (4 n_tet,) float32, aligned with idx; None without recovery
    hpr: "BrainHpr | None"

    @property
    def barycentres_m(self):
        return self.nodes_mm[self.tets].mean(axis=1) * 1e-3


def layers_for(brain_layers, shell_layers=1):
    """Element layers per shell: ``brain_layers`` across the brain radius, ``shell_layers`` across each outer shell."""
    return [brain_layers] + [shell_layers] * (len(RADII_MM) - 1)


def prepare_mesh(brain_layers, shell_layers=1, recovery=True):
    """Shell mesh plus gradients, volumes, stiffness pattern and, with ``recovery``, SPR and HPR data."""
    nodes, tets, shell = shells_mesh(RADII_MM, layers_for(brain_layers, shell_layers))
    return prepare_arrays(nodes, tets, shell, recovery)


def prepare_arrays(nodes, tets, shell, recovery=True):
    """``prepare_mesh`` for a given mesh: nodes (mm), positively oriented tets, shell per tet (0 = brain)."""
    cpu = _cpu()
    n_nodes, n_tet = len(nodes), len(tets)
    ptr, idx = node_to_corner_csr(tets, n_nodes)

    g = np.empty((n_tet, 4, 3))
    vols = np.empty(n_tet)
    cpu.p1_gradients(nodes, tets, g, vols, STREAM)

    indptr = np.empty(n_nodes + 1, dtype=np.int32)
    nnz = cpu.count_incident_node_csr(tets, ptr, idx, indptr, STREAM)
    indices = np.empty(nnz, dtype=np.int32)
    cpu.fill_incident_node_csr(tets, ptr, idx, indptr, indices, STREAM)
    if not recovery:
        _sync()
        return SphereMesh(nodes, tets, shell, ptr, idx, g, g.astype(np.float32), vols, indptr, indices, None, None)

    # SPR: one slot per node, patches = the node2corner CSR; nodes on the outer
    # surface take the volume-weighted fallback.
    _sync()
    vols32 = vols.astype(np.float32)
    boundary = np.zeros(n_nodes, dtype=np.int32)
    cpu.mark_outer_boundary(tets, ptr, idx, boundary, STREAM)
    spr_w = np.empty(len(idx), dtype=np.float32)
    cpu.spr_weights(nodes, tets, vols32, ptr, idx, None, boundary, spr_w, None, STREAM)
    _sync()
    hpr = prepare_brain_hpr(nodes, tets, shell == 0, ptr, idx)
    return SphereMesh(nodes, tets, shell, ptr, idx, g, g.astype(np.float32), vols, indptr, indices, spr_w, hpr)


@dataclass
class BrainHpr:
    """Harmonic patch recovery inside the brain: one slot per brain node, patches of brain nodes only
    (the potential is harmonic only where the conductivity is constant)."""

    slot_node: np.ndarray  # (n_slots,) int32
    pptr: np.ndarray
    pidx: np.ndarray
    w: np.ndarray  # (nnz, 3) float32, 1/mm
    slot_of_corner: np.ndarray  # (4 n_brain_tets,) int32, corners of the brain tetrahedra in order


def prepare_brain_hpr(nodes, tets, in_region, ptr, idx, min_nodes=20):
    """Slots, patch CSR and weights of HPR over the tetrahedra where ``in_region`` holds."""
    cpu = _cpu()
    keep = in_region[idx >> 2]
    counts = np.bincount(tets[in_region].ravel(), minlength=len(nodes))
    slot_node = np.flatnonzero(counts).astype(np.int32)
    sptr = np.concatenate([[0], np.cumsum(counts[slot_node])]).astype(np.int32)
    sidx = np.ascontiguousarray(idx[keep])  # slot-to-corner CSR: each slot's corners in the region
    slot_of = np.full(len(nodes), -1, dtype=np.int32)
    slot_of[slot_node] = np.arange(len(slot_node), dtype=np.int32)

    # First rings of the slots, then patches grown through the neighbouring slots when too small.
    r1_ptr = np.empty(len(sptr), dtype=np.int32)
    r1_idx = np.empty(cpu.count_incident_node_csr(tets, sptr, sidx, r1_ptr, STREAM), dtype=np.int32)
    cpu.fill_incident_node_csr(tets, sptr, sidx, r1_ptr, r1_idx, STREAM)
    _sync()
    neighbour = np.ascontiguousarray(slot_of[r1_idx])
    pptr = np.empty(len(sptr), dtype=np.int32)
    pidx = np.empty(cpu.count_patch_csr(r1_ptr, r1_idx, neighbour, min_nodes, pptr, STREAM), dtype=np.int32)
    cpu.fill_patch_csr(r1_ptr, r1_idx, neighbour, min_nodes, pptr, pidx, STREAM)
    w = np.empty((len(pidx), 3), dtype=np.float32)
    status = np.empty(len(slot_node), dtype=np.int32)
    cpu.hpr_weights(nodes, pptr, pidx, slot_node, w, status, STREAM)
    _sync()
    slot_of_corner = np.ascontiguousarray(slot_of[tets[in_region]].ravel())
    return BrainHpr(slot_node, pptr, pidx, w, slot_of_corner)


def stiffness(mesh, sigma):
    """Stiffness matrix (S) as a SciPy CSR matrix; ``sigma`` is the conductivity per tetrahedron (S/m)."""
    import scipy.sparse as sp

    cpu = _cpu()
    scale = np.ascontiguousarray(sigma * mesh.vols)
    data = np.empty(len(mesh.indices))
    cpu.assemble_stiffness_values(mesh.g, scale, mesh.tets, mesh.ptr, mesh.idx, mesh.indptr, mesh.indices, data,
                                  STREAM)
    _sync()
    n = len(mesh.nodes_mm)
    return sp.csr_matrix((data, mesh.indices, mesh.indptr), shape=(n, n))


def coil_dadt(mesh, coil, didt=DIDT):
    """dA/dt (V/m) of ``coil`` at the nodes (n_nodes, 3) and averaged over the elements (n_tet, 3), float32."""
    cpu = _cpu()
    s, mp, sn = dadt_inputs(coil)
    r = np.ascontiguousarray(mesh.nodes_mm * 1e-3, dtype=np.float32)
    nodal = np.empty((len(r), 3), dtype=np.float32)
    cpu.dadt_nbody(s, mp, sn, r, nodal, didt, MU0_4PI, STREAM)
    element = np.empty((len(mesh.tets), 3), dtype=np.float32)
    cpu.dadt_node_to_element(nodal, mesh.tets, element, STREAM)
    _sync()
    return nodal, element


def right_hand_side(mesh, sigma, dadt_elm):
    """Load vector b (A) = -sum over elements of sigma vol dA/dt . grad(phi), float32."""
    cpu = _cpu()
    neg_vc = np.ascontiguousarray(-(sigma * mesh.vols), dtype=np.float32)
    b = np.empty(len(mesh.nodes_mm), dtype=np.float32)
    cpu.rhs_assemble_staged(dadt_elm, mesh.g32, neg_vc, mesh.ptr, mesh.idx, b, STREAM)
    _sync()
    return b


def solve_potential(a, b, tolerance=1e-10):
    """Potential (V, float64) and iteration count: the native AMG-preconditioned CG solver.

    The pure-Neumann system is singular with the constants as null space; the
    solver widens the float32 right-hand side and removes its mean, so that it
    is consistent, and solves the singular system as it stands. The potential
    is defined up to a constant, which E does not see.
    """
    from stimfield.krylov import Solver

    v, result = Solver(a, _backend()).solve(b, tolerance)
    if not result.converged:
        raise RuntimeError(f"the solver stopped at relative residual {result.residual:.1e} after "
                           f"{result.iterations} iterations")
    return v, result.iterations


def element_field(mesh, v, dadt_elm):
    """E = -grad v - dA/dt per element (V/m), float32 (n_tet, 3)."""
    cpu = _cpu()
    e = np.empty((len(mesh.tets), 3), dtype=np.float32)
    magn = np.empty(len(mesh.tets), dtype=np.float32)
    cpu.reconstruct_e(np.ascontiguousarray(v), mesh.tets, mesh.g32, dadt_elm, e, magn, STREAM)
    _sync()
    return e


def spr_field(mesh, e):
    """SPR-recovered field: patch fits at the nodes, sampled back at the element barycentres."""
    cpu = _cpu()
    e_nodes = np.empty((len(mesh.nodes_mm), 3), dtype=np.float32)
    cpu.recover_nodes([e], mesh.spr_w, mesh.ptr, mesh.idx, [e_nodes], STREAM)
    e_out = np.empty_like(e)
    magn = np.empty(len(e), dtype=np.float32)
    slot_of_corner = np.ascontiguousarray(mesh.tets.ravel())  # slots are nodes
    cpu.recover_elements([e_nodes], slot_of_corner, [e_out], [magn], STREAM)
    _sync()
    return e_out


def hpr_field(mesh, v, dadt_nodes):
    """HPR-recovered field at the barycentres of the brain tetrahedra, float32 (n_brain_tets, 3)."""
    cpu = _cpu()
    hpr = mesh.hpr
    # The weights are per millimetre: the potential in mV gives the gradient in mV/mm = V/m.
    v_mv = np.ascontiguousarray((v * 1000.0)[:, None])
    e_slots = np.empty((len(hpr.slot_node), 3), dtype=np.float32)
    cpu.hpr_grad(v_mv, hpr.w, hpr.pptr, hpr.pidx, hpr.slot_node, [dadt_nodes], [e_slots], STREAM)
    n_brain = len(hpr.slot_of_corner) // 4
    e_out = np.empty((n_brain, 3), dtype=np.float32)
    magn = np.empty(n_brain, dtype=np.float32)
    cpu.recover_elements([e_slots], hpr.slot_of_corner, [e_out], [magn], STREAM)
    _sync()
    return e_out


def conductivity_per_tet(mesh, conductivities):
    return np.asarray(conductivities, dtype=np.float64)[mesh.shell]


@dataclass
class Fields:
    element: np.ndarray  # (n_tet, 3) float32, V/m
    spr: np.ndarray  # (n_tet, 3)
    hpr_brain: np.ndarray  # (n_brain_tets, 3), brain tetrahedra in mesh order
    primary: np.ndarray  # -dA/dt per element, (n_tet, 3)
    iterations: int


def simulate(mesh, coil, conductivities=CONDUCTIVITIES, didt=DIDT):
    """Full pipeline for one coil: potential, element field and its SPR and HPR recoveries."""
    sigma = conductivity_per_tet(mesh, conductivities)
    dadt_nodes, dadt_elm = coil_dadt(mesh, coil, didt)
    v, iterations = solve_potential(stiffness(mesh, sigma), right_hand_side(mesh, sigma, dadt_elm))
    e = element_field(mesh, v, dadt_elm)
    return Fields(e, spr_field(mesh, e), hpr_field(mesh, v, dadt_nodes), -dadt_elm, iterations)


def field_errors(e, e_exact, weights):
    """(relative L2 error, relative error of the largest magnitude), volume-weighted over the given elements."""
    diff = np.sum(weights * np.sum((e - e_exact) ** 2, axis=1))
    norm = np.sum(weights * np.sum(e_exact**2, axis=1))
    peak = np.linalg.norm(e, axis=1).max()
    peak_exact = np.linalg.norm(e_exact, axis=1).max()
    return float(np.sqrt(diff / norm)), float(peak / peak_exact - 1.0)


def make_coil(kind, distance_mm):
    """Coil centred ``distance_mm`` above the scalp on the +z axis: a tilted single dipole or a figure-of-eight.

    The single dipole is tilted 45 degrees from the radial direction: a radial
    dipole's primary field is already tangential, so it would not exercise the
    potential at all.
    """
    centre = np.array([0.0, 0.0, (RADII_MM[-1] + distance_mm) * 1e-3])
    if kind == "dipole":
        # 9 turns of 45 mm radius concentrated in one point, tilted towards +x.
        moment = 9 * np.pi * 0.045**2 * np.array([1.0, 0.0, 1.0]) / np.sqrt(2.0)
        return single_dipole(centre, moment)
    return figure_of_eight(centre)


def _report(label, e, e_exact, weights):
    l2, peak = field_errors(e, e_exact, weights)
    print(f"  {label:<28} rel. L2 error {100 * l2:6.2f} %   largest magnitude error {100 * peak:+6.2f} %")
    return l2


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m stimfield.example", description=__doc__.splitlines()[0])
    parser.add_argument("--brain-layers", type=int, nargs="+", default=[9],
                        help="element layers across the brain radius; several values give a convergence table")
    parser.add_argument("--shell-layers", type=int, default=1, help="element layers across each outer shell")
    parser.add_argument("--coil", choices=("dipole", "fig8"), default="dipole",
                        help="single tilted dipole or figure-of-eight of 2 x 200 dipoles")
    parser.add_argument("--distance", type=float, default=7.5, help="coil centre above the scalp, mm")
    args = parser.parse_args(argv)

    coil = make_coil(args.coil, args.distance)
    print(f"layered sphere, radii {RADII_MM} mm, conductivities {CONDUCTIVITIES} S/m")
    print(f"coil: {args.coil} ({len(coil.positions)} dipoles), {args.distance} mm above the scalp, "
          f"dI/dt = {DIDT:.0e} A/s")
    print("solver: native AMG-preconditioned CG (float64 recurrences, float32 V-cycle), relative residual 1e-10")
    for layers in args.brain_layers:
        run_one(layers, args.shell_layers, coil)


def run_one(brain_layers, shell_layers, coil):
    start = time.perf_counter()
    mesh = prepare_mesh(brain_layers, shell_layers)
    brain = mesh.shell == 0
    e_exact = sphere_dipole_field(mesh.barycentres_m[brain], coil.positions, coil.moments, DIDT)
    weights = mesh.vols[brain]
    print(f"\nmesh: {brain_layers} brain layers, {len(mesh.nodes_mm)} nodes, {len(mesh.tets)} tetrahedra "
          f"({int(brain.sum())} in the brain)")
    print(f"  largest exact |E| in the brain: {np.linalg.norm(e_exact, axis=1).max():.1f} V/m")

    fields = simulate(mesh, coil)
    e = fields.element
    print(f"  solver iterations (relative residual 1e-10): {fields.iterations}")
    _report("-dA/dt alone (no potential)", fields.primary[brain], e_exact, weights)
    _report("element field", e[brain], e_exact, weights)
    _report("SPR-recovered field", fields.spr[brain], e_exact, weights)
    _report("HPR-recovered field", fields.hpr_brain, e_exact, weights)

    print("  other conductivities (the exact field does not change):")
    for other in ((0.33, 0.33, 0.33, 0.33), (0.275, 1.654, 0.1, 0.465)):
        e_other = simulate(mesh, coil, other).element
        change = field_errors(e_other[brain], e[brain], weights)[0]
        error = field_errors(e_other[brain], e_exact, weights)[0]
        print(f"    sigma {other} S/m: element field moves by {100 * change:5.2f} % (rel. L2), "
              f"its error {100 * error:6.2f} %")
    print(f"  time {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
