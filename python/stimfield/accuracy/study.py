"""Accuracy of the field on the layered sphere against its exact solution, as the mesh is refined.

For every mesh size and coil: the relative L2 error over the brain (element
values against the exact field at the barycentres, weighted by volume) and
the relative error of the largest magnitude, for the element field and the
SPR- and HPR-recovered fields; the convergence order fitted over the sizes;
and how the solver tolerance moves the field error.
"""

import time
from dataclasses import dataclass

import numpy as np

from stimfield import example
from stimfield.exact import sphere_dipole_field

from .spheres import CONDUCTIVITIES, layered_sphere

COILS = ("dipole", "figure8")  # a tilted single dipole, a figure-of-eight of 2 x 200 dipoles
FIELDS = ("element", "spr", "hpr")
DISTANCE_MM = 7.5  # coil centre above the scalp
DIDT = 1e6  # A/s
CONVERGED_TOLERANCE = 1e-10
TOLERANCES = (1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-10)
WITHIN = 0.01  # a tolerance is good enough when its field error is within 1 % of the converged one


def make_coil(kind):
    """The coil ``kind`` ("dipole" or "figure8") 7.5 mm above the sphere's north pole."""
    if kind not in COILS:
        raise ValueError(f"coil must be one of {', '.join(COILS)}, not {kind!r}")
    return example.make_coil("dipole" if kind == "dipole" else "fig8", DISTANCE_MM)


def regular_edge_mm(volume_mm3):
    """Edge of the regular tetrahedron of the given volume: the element size h."""
    return float(np.cbrt(6.0 * np.sqrt(2.0) * volume_mm3))


def field_errors(e, e_exact, weights):
    """(relative L2 error, relative error of the largest magnitude), volume-weighted over the given elements."""
    return example.field_errors(e, e_exact, weights)


@dataclass
class SphereCase:
    """One meshed layered sphere, prepared for solving."""

    size_mm: float
    mesher: str
    n_nodes: int
    n_tet: int
    n_brain: int
    h_mm: float
    prepare_s: float
    pipeline: object

    @classmethod
    def mesh(cls, size_mm, mesher="auto", cortex_mm=None):
        """The sphere meshed at ``size_mm`` (``cortex_mm``: finer at the brain surface, Gmsh only)."""
        start = time.perf_counter()
        nodes, tets, shell, used = layered_sphere(size_mm, mesher, cortex_mm=cortex_mm)
        if cortex_mm is not None:
            used += f", {cortex_mm:g} mm at the cortex"
        pipeline = _Pipeline(nodes, tets, shell)
        brain = shell == 0
        h = regular_edge_mm(pipeline.volumes_mm3[brain].mean())
        return cls(size_mm, used, len(nodes), len(tets), int(brain.sum()), h, time.perf_counter() - start, pipeline)

    def errors(self, kind, tolerance=CONVERGED_TOLERANCE):
        """Rows {coil, field, l2, peak, iterations, ...} for the coil ``kind``, one per field."""
        coil = make_coil(kind)
        p = self.pipeline
        fields, iterations, residual = p.fields(coil, tolerance)
        exact = sphere_dipole_field(p.brain_barycentres_m, coil.positions, coil.moments, DIDT)
        weights = p.volumes_mm3[p.brain]
        rows = []
        for name in FIELDS:
            l2, peak = field_errors(fields[name], exact, weights)
            rows.append({"size_mm": self.size_mm, "mesher": self.mesher, "n_tet": self.n_tet, "n_brain": self.n_brain,
                         "h_mm": self.h_mm, "coil": kind, "field": name, "tolerance": tolerance, "l2": l2,
                         "peak": peak, "iterations": iterations, "residual": residual})
        return rows


class _Pipeline:
    """The native pipeline on one sphere mesh, the solver's hierarchy built once for every coil and tolerance."""

    def __init__(self, nodes, tets, shell):
        from stimfield.krylov import Solver

        self.mesh = example.prepare_arrays(nodes, tets, shell)
        self.sigma = example.conductivity_per_tet(self.mesh, CONDUCTIVITIES)
        self.solver = Solver(example.stiffness(self.mesh, self.sigma), example.get_backend("cpu"))
        self.brain = shell == 0
        self.volumes_mm3 = self.mesh.vols * 1e9
        self.brain_barycentres_m = self.mesh.barycentres_m[self.brain]

    def fields(self, coil, tolerance):
        m = self.mesh
        dadt_nodes, dadt_elm = example.coil_dadt(m, coil, DIDT)
        v, result = self.solver.solve(example.right_hand_side(m, self.sigma, dadt_elm), tolerance)
        e = example.element_field(m, v, dadt_elm)
        fields = {"element": e[self.brain], "spr": example.spr_field(m, e)[self.brain],
                  "hpr": example.hpr_field(m, v, dadt_nodes)}
        return fields, result.iterations, result.residual


def convergence(sizes, coils=COILS, mesher="auto", log=None):
    """Error rows over the mesh sizes (coarse to fine) and the meshes' descriptions."""
    rows, meshes = [], []
    for size in sorted(sizes, reverse=True):
        case = SphereCase.mesh(size, mesher)
        if log:
            log(f"mesh {size:g} mm ({case.mesher}): {case.n_tet} tetrahedra, {case.n_brain} in the brain, "
                f"h = {case.h_mm:.2f} mm, prepared in {case.prepare_s:.1f} s")
        meshes.append(case)
        for kind in coils:
            rows += case.errors(kind)
        case.pipeline = None  # release the mesh before the next, finer one
    return rows, meshes


def fit_orders(rows):
    """{(coil, field): p} with the error ~ h^p, fitted by least squares in log-log over the sizes."""
    orders = {}
    for key in dict.fromkeys((r["coil"], r["field"]) for r in rows):
        pts = np.array([(r["h_mm"], r["l2"]) for r in rows if (r["coil"], r["field"]) == key])
        if len(pts) >= 2 and np.ptp(pts[:, 0]) > 0:
            orders[key] = float(np.polyfit(np.log(pts[:, 0]), np.log(pts[:, 1]), 1)[0])
    return orders


def tolerance_study(case, kind="dipole", tolerances=TOLERANCES):
    """Error rows for each solver tolerance on one mesh."""
    rows = []
    for tol in sorted(tolerances, reverse=True):
        rows += case.errors(kind, tol)
    return rows


def choose_tolerance(rows, within=WITHIN):
    """The loosest tolerance whose field errors (every field) are within ``within`` of the tightest's."""
    tightest = min(r["tolerance"] for r in rows)
    converged = {r["field"]: r["l2"] for r in rows if r["tolerance"] == tightest}
    good = [t for t in {r["tolerance"] for r in rows}
            if all(r["l2"] <= (1.0 + within) * converged[r["field"]] for r in rows if r["tolerance"] == t)]
    return max(good)
