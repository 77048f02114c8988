"""Built-in example: the field a coil induces in a layered sphere, checked against the exact solution.

Run with ``python -m stimfield.example`` (``--help`` for the options).

A sphere of four concentric shells (brain, fluid, skull, scalp) is meshed and
prepared once as a :class:`stimfield.Model`; a coil of magnetic dipoles is
placed above it on the scalp and the field E = -grad v - dA/dt is computed
through ``Model.run`` on the CPU build: the element field and its SPR- and
HPR-recovered forms. The field inside the brain is compared with the
closed-form field of a spherically symmetric conductor, which is tangential
and does not depend on the conductivities.
"""

import argparse
import time

import numpy as np

from stimfield.coil import figure_of_eight, single_dipole
from stimfield.exact import dipole_dadt, sphere_dipole_field
from stimfield.mesh import from_arrays, shells_mesh
from stimfield.model import Model
from stimfield.placements import Placements

RADII_MM = (80.0, 83.0, 88.0, 95.0)  # brain, fluid, skull, scalp
CONDUCTIVITIES = (0.275, 1.654, 0.01, 0.465)  # S/m, same order
BRAIN = 1  # tissue tags 1 .. 4 from the inside out
DIDT = 1e6  # A/s
TOLERANCE = 1e-10
RECOVERIES = {"none": "element field", "spr": "SPR-recovered field", "hpr": "HPR-recovered field"}


def layers_for(brain_layers, shell_layers=1):
    """Element layers per shell: ``brain_layers`` across the brain radius, ``shell_layers`` across each outer shell."""
    return [brain_layers] + [shell_layers] * (len(RADII_MM) - 1)


def sphere_head(brain_layers, shell_layers=1, conductivities=CONDUCTIVITIES):
    """The four-shell sphere as a HeadMesh, tags 1 (brain) .. 4 (scalp)."""
    nodes, tets, shell = shells_mesh(RADII_MM, layers_for(brain_layers, shell_layers))
    return from_arrays(nodes, tets, shell + 1, dict(zip(range(1, 5), conductivities)), units="mm")


def make_coil(kind):
    """The coil in its own frame (z into the head, y towards the handle): a tilted single dipole or a figure-of-eight.

    The single dipole, 9 turns of 45 mm radius concentrated in one point, is
    tilted 45 degrees from the coil axis: a radial dipole's primary field is
    already tangential on the sphere, so it would not exercise the potential.
    """
    if kind == "dipole":
        return single_dipole((0.0, 0.0, 0.0), 9 * np.pi * 0.045**2 * np.array([-1.0, 0.0, -1.0]) / np.sqrt(2.0))
    return figure_of_eight()


def top_placement(distance_mm):
    """One placement: the top of the sphere, handle towards +y, ``distance_mm`` above the scalp."""
    return Placements([[0.0, 0.0, RADII_MM[-1] * 1e-3]], [[0.0, 1.0, 0.0]], distance_mm * 1e-3)


def simulate(model, coil, placements, recoveries=tuple(RECOVERIES), patches="cross", **run_options):
    """{recovery: RunResult} of one model, the recovery data swapped on the same prepared matrix and solver."""
    return {r: model.with_recovery(r, patches).run(coil, placements, didt=DIDT, progress=False, **run_options)
            for r in recoveries}


def field_errors(e, e_exact, weights):
    """(relative L2 error, relative error of the largest magnitude), volume-weighted over the given elements."""
    diff = np.sum(weights * np.sum((e - e_exact) ** 2, axis=1))
    norm = np.sum(weights * np.sum(e_exact**2, axis=1))
    peak = np.linalg.norm(e, axis=1).max()
    peak_exact = np.linalg.norm(e_exact, axis=1).max()
    return float(np.sqrt(diff / norm)), float(peak / peak_exact - 1.0)


class Reference:
    """The brain elements of a head and the exact field there for a placed coil."""

    def __init__(self, head, placed_coil):
        self.brain = head.tags == BRAIN
        corners = head.nodes_m[head.tets[self.brain]]
        self.barycentres = corners.mean(axis=1)
        p = corners - corners[:, :1]
        self.weights = np.abs(np.linalg.det(p[:, 1:])) / 6.0
        self.exact = sphere_dipole_field(self.barycentres, placed_coil.positions, placed_coil.moments, DIDT)

    def errors(self, e):
        """field_errors of an (n_tet, 3) field over the brain."""
        return field_errors(e[self.brain], self.exact, self.weights)

    def primary_errors(self, placed_coil):
        """field_errors of -dA/dt alone (no potential) at the brain barycentres."""
        primary = -dipole_dadt(self.barycentres, placed_coil.positions, placed_coil.moments, DIDT)
        return field_errors(primary, self.exact, self.weights)


def _report(label, errors):
    l2, peak = errors
    print(f"  {label:<28} rel. L2 error {100 * l2:6.2f} %   largest magnitude error {100 * peak:+6.2f} %")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m stimfield.example", description=__doc__.splitlines()[0])
    parser.add_argument("--brain-layers", type=int, nargs="+", default=[9],
                        help="element layers across the brain radius; several values give a convergence table")
    parser.add_argument("--shell-layers", type=int, default=1, help="element layers across each outer shell")
    parser.add_argument("--coil", choices=("dipole", "fig8"), default="dipole",
                        help="single tilted dipole or figure-of-eight of 2 x 200 dipoles")
    parser.add_argument("--distance", type=float, default=7.5, help="coil centre above the scalp, mm")
    parser.add_argument("--patches", choices=("cross", "tissue", "interface"), default="cross",
                        help="recovery patches across tissues, one recovery point per node and tissue, or those "
                             "with HPR fits across the interfaces")
    args = parser.parse_args(argv)

    coil = make_coil(args.coil)
    print(f"layered sphere, radii {RADII_MM} mm, conductivities {CONDUCTIVITIES} S/m")
    print(f"coil: {args.coil} ({len(coil)} dipoles), {args.distance} mm above the scalp, dI/dt = {DIDT:.0e} A/s")
    print(f"solver: native AMG-preconditioned CG (float64 recurrences, float32 V-cycle), relative residual "
          f"{TOLERANCE:.0e}; recovery patches: {args.patches}")
    for layers in args.brain_layers:
        run_one(layers, args.shell_layers, coil, args.distance, args.patches)


def run_one(brain_layers, shell_layers, coil, distance_mm, patches="cross"):
    start = time.perf_counter()
    head = sphere_head(brain_layers, shell_layers)
    model = Model(head, backend="cpu", recovery="none", tolerance=TOLERANCE)
    placements = top_placement(distance_mm)
    results = simulate(model, coil, placements, patches=patches)
    placed = coil.transformed(results["none"].frames[0])
    ref = Reference(head, placed)
    print(f"\nmesh: {brain_layers} brain layers, {head.n_nodes} nodes, {head.n_tet} tetrahedra "
          f"({int(ref.brain.sum())} in the brain)")
    print(f"  largest exact |E| in the brain: {np.linalg.norm(ref.exact, axis=1).max():.1f} V/m")
    print(f"  solver iterations (relative residual {TOLERANCE:.0e}): {results['none'].iterations[0]}")
    _report("-dA/dt alone (no potential)", ref.primary_errors(placed))
    for recovery, label in RECOVERIES.items():
        _report(label, ref.errors(results[recovery].element_field(0)))

    print("  other conductivities (the exact field does not change):")
    element = results["none"].element_field(0)
    for other in ((0.33, 0.33, 0.33, 0.33), (0.275, 1.654, 0.1, 0.465)):
        head_other = head.with_conductivity(dict(zip(range(1, 5), other)))
        e_other = Model(head_other, backend="cpu", recovery="none", tolerance=TOLERANCE).run(
            coil, placements, didt=DIDT, progress=False).element_field(0)
        change = field_errors(e_other[ref.brain], element[ref.brain], ref.weights)[0]
        error = ref.errors(e_other)[0]
        print(f"    sigma {other} S/m: element field moves by {100 * change:5.2f} % (rel. L2), "
              f"its error {100 * error:6.2f} %")
    print(f"  time {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
