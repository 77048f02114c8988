"""Accuracy of the field on the layered sphere against its exact solution, as the mesh is refined.

For every mesh size and coil: the relative L2 error over the brain (element
values against the exact field at the barycentres, weighted by volume) and
the relative error of the largest magnitude (and the L2 error in the brain's
outer 3 and 1.5 mm), for the element field and the
SPR- and HPR-recovered fields; the convergence order fitted over the sizes;
and how the solver tolerance moves the field error.
"""

import time
from dataclasses import dataclass

import numpy as np

from stimfield import example
from stimfield.example import field_errors
from stimfield.exact import sphere_dipole_field
from stimfield.mesh import from_arrays
from stimfield.model import Model
from stimfield.placements import Placements

from .spheres import CONDUCTIVITIES, RADII_MM, gmsh_version, layered_sphere

COILS = ("dipole", "figure8")  # a tilted single dipole, a figure-of-eight of 2 x 200 dipoles
# The element field, SPR and HPR with patches across tissues, both with one-tissue patches, and HPR with
# fits across the interfaces.
FIELDS = ("element", "spr", "hpr", "spr-tissue", "hpr-tissue", "hpr-interface")
RECOVERIES = {"element": ("none", "cross"), "spr": ("spr", "cross"), "hpr": ("hpr", "cross"),
              "spr-tissue": ("spr", "tissue"), "hpr-tissue": ("hpr", "tissue"), "hpr-interface": ("hpr", "interface")}
DISTANCE_MM = 7.5  # coil centre above the scalp
DIDT = 1e6  # A/s
CONVERGED_TOLERANCE = 1e-10
TOLERANCES = (1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-10)
OUTER_BANDS_MM = (3.0, 1.5)  # the brain's outer bands, where one-sided recovery at the interface shows
WITHIN = 0.01  # a tolerance is good enough when its field error is within 1 % of the converged one


def make_coil(kind):
    """The coil ``kind`` in its own frame: "dipole" (9 turns of 45 mm in one point, tilted 45 degrees from the
    coil axis, so that its primary field has a radial part) or "figure8" (2 x 200 dipoles)."""
    if kind not in COILS:
        raise ValueError(f"coil must be one of {', '.join(COILS)}, not {kind!r}")
    return example.make_coil("dipole" if kind == "dipole" else "fig8")


def regular_edge_mm(volume_mm3):
    """Edge of the regular tetrahedron of the given volume: the element size h."""
    return float(np.cbrt(6.0 * np.sqrt(2.0) * volume_mm3))


@dataclass
class SphereCase:
    """One meshed layered sphere, prepared as a :class:`stimfield.Model` for every recovery."""

    size_mm: float
    mesher: str
    mesher_version: str  # "gmsh 4.15.2", or "built-in"
    n_nodes: int
    n_tet: int
    n_brain: int
    h_mm: float
    prepare_s: float
    models: dict  # field name -> Model (the matrix and solver shared)
    brain: np.ndarray
    weights: np.ndarray  # volumes of the brain tetrahedra, m^3
    barycentres: np.ndarray  # of the brain tetrahedra, m

    @classmethod
    def mesh(cls, size_mm, mesher="auto", cortex_mm=None, fields=FIELDS):
        """The sphere meshed at ``size_mm`` (``cortex_mm``: finer at the brain surface, Gmsh only)."""
        start = time.perf_counter()
        nodes, tets, shell, used = layered_sphere(size_mm, mesher, cortex_mm=cortex_mm)
        if cortex_mm is not None:
            used += f", {cortex_mm:g} mm at the cortex"
        head = from_arrays(nodes, tets, shell + 1, dict(zip(range(1, 5), CONDUCTIVITIES)), units="mm")
        base = Model(head, backend="cpu", recovery="none", tolerance=CONVERGED_TOLERANCE)
        models = {name: base.with_recovery(*RECOVERIES[name]) for name in fields}
        brain = head.tags == 1
        corners = head.nodes_m[head.tets[brain]]
        p = corners[:, 1:] - corners[:, :1]
        weights = np.abs(np.linalg.det(p)) / 6.0
        h = regular_edge_mm(weights.mean() * 1e9)
        version = f"gmsh {gmsh_version()}" if used.startswith("gmsh") else "built-in"
        return cls(size_mm, used, version, head.n_nodes, head.n_tet, int(brain.sum()), h, time.perf_counter() - start,
                   models, brain, weights, corners.mean(axis=1))

    def errors(self, kind, tolerance=CONVERGED_TOLERANCE):
        """Rows {coil, field, l2, peak, iterations, ...} for the coil ``kind``, one per field."""
        coil = make_coil(kind)
        top = Placements([[0.0, 0.0, RADII_MM[-1] * 1e-3]], [[0.0, 1.0, 0.0]], DISTANCE_MM * 1e-3)
        rows, exact = [], None
        for name, model in self.models.items():
            model.tolerance = tolerance
            result = model.run(coil, top, didt=DIDT, progress=False)
            if result.status[0]:
                raise RuntimeError(f"{self.mesher} {self.size_mm:g} mm, {kind}: {result.status[0]}")
            if exact is None:
                placed = coil.transformed(result.frames[0])
                exact = sphere_dipole_field(self.barycentres, placed.positions, placed.moments, DIDT)
            e = result.element_field(0)[self.brain]
            l2, peak = field_errors(e, exact, self.weights)
            depth = RADII_MM[0] - 1e3 * np.linalg.norm(self.barycentres, axis=1)
            # NaN where a coarse mesh has no barycentre in the band
            outer = {f"l2_outer_{band:g}mm": field_errors(e[depth < band], exact[depth < band],
                                                          self.weights[depth < band])[0]
                     if np.any(depth < band) else float("nan") for band in OUTER_BANDS_MM}
            rows.append({"size_mm": self.size_mm, "mesher": self.mesher, "mesher_version": self.mesher_version,
                         "n_tet": self.n_tet, "n_brain": self.n_brain,
                         "h_mm": self.h_mm, "coil": kind, "field": name, "tolerance": tolerance, "l2": l2,
                         "peak": peak, **outer, "iterations": int(result.iterations[0]),
                         "residual": float(result.residuals[0])})
        return rows


def convergence(sizes, coils=COILS, mesher="auto", log=None, fields=FIELDS):
    """Error rows over the mesh sizes (coarse to fine) and the meshes' descriptions."""
    rows, meshes = [], []
    for size in sorted(sizes, reverse=True):
        case = SphereCase.mesh(size, mesher, fields=fields)
        if log:
            log(f"mesh {size:g} mm ({case.mesher}): {case.n_tet} tetrahedra, {case.n_brain} in the brain, "
                f"h = {case.h_mm:.2f} mm, prepared in {case.prepare_s:.1f} s")
        meshes.append(case)
        for kind in coils:
            rows += case.errors(kind)
        case.models = None  # release the mesh before the next, finer one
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
