"""The accuracy report: the layered sphere against its exact field (``stimfield validate``, ``bench/accuracy.py``).

``report(sizes, ...)`` meshes the sphere at each size, runs a tilted single
dipole and a figure-of-eight coil, measures the element, SPR and HPR fields
against the exact field over the brain (and in its outer 3 and 1.5 mm), fits
convergence orders and, when
asked, measures how the solver tolerance moves the error. It returns the
markdown text and, given a folder, writes accuracy.md, accuracy.csv (and
tolerance.csv) and convergence.png there.
"""

from pathlib import Path

from ..recovery import DEFAULT_PATCHES
from .report import error_table, outer_table, tolerance_table, write_rows
from .spheres import CONDUCTIVITIES, RADII_MM, have_gmsh, layered_sphere
from .study import COILS, FIELDS, SphereCase, choose_tolerance, convergence, fit_orders, tolerance_study

__all__ = ["COILS", "CONDUCTIVITIES", "FIELDS", "RADII_MM", "SphereCase", "choose_tolerance", "convergence",
           "fit_orders", "have_gmsh", "layered_sphere", "report", "tolerance_study"]

DEFAULT_SIZES = (12.0, 9.0, 7.0)  # mm: a quick report; bench/accuracy.py goes finer
TOLERANCE_FIELDS = ("element", "spr", "hpr")


def report(sizes=DEFAULT_SIZES, coils=COILS, mesher="auto", out=None, tolerance_size=None, fields=FIELDS, plot=True,
           log=print):
    """Run the study; returns {"text", "table", "rows", "orders", "tolerance_rows", "tolerance"} and writes files
    to ``out`` (``text`` is the whole report in markdown, ``table`` its error table).

    ``tolerance_size``: mesh size (mm) of the tolerance study (single dipole), None to skip it.
    """
    rows, meshes = convergence(sizes, coils, mesher, log, fields)
    orders = fit_orders(rows)
    table = error_table(rows, orders)
    text = [_preamble(meshes), "", table, "", "Relative L2 error (%) in the brain's outer 3 mm and 1.5 mm, where "
            "the brain meets the fluid:", "", outer_table(rows)]
    result = {"rows": rows, "orders": orders, "table": table, "tolerance_rows": None, "tolerance": None}
    if tolerance_size is not None:
        if log:
            log(f"tolerance study on the {tolerance_size:g} mm mesh")
        case = SphereCase.mesh(tolerance_size, mesher, fields=[f for f in fields if f in TOLERANCE_FIELDS])
        trows = tolerance_study(case)
        result["tolerance_rows"], result["tolerance"] = trows, choose_tolerance(trows)
        text += ["", "Solver tolerance (relative residual) against the field error, single dipole:", "",
                 tolerance_table(trows)]
    result["text"] = "\n".join(text)
    if out is not None:
        out = Path(out)
        out.mkdir(parents=True, exist_ok=True)
        (out / "accuracy.md").write_text(result["text"] + "\n")
        write_rows(out / "accuracy.csv", rows)
        if result["tolerance_rows"]:
            write_rows(out / "tolerance.csv", result["tolerance_rows"])
        if plot:
            from stimfield.plot import convergence_figure

            convergence_figure(rows, orders, title="layered sphere: field error over the brain").savefig(
                out / "convergence.png")
    return result


def _preamble(meshes):
    versions = ", ".join(dict.fromkeys(m.mesher_version for m in meshes))
    sizes = ", ".join(f"{m.size_mm:g}" for m in meshes)
    return (f"Layered sphere (radii {', '.join(f'{r:g}' for r in RADII_MM)} mm, conductivities "
            f"{', '.join(f'{s:g}' for s in CONDUCTIVITIES)} S/m), meshed by {versions} at element sizes {sizes} mm; "
            f"coils 7.5 mm above the scalp "
            f"(a single dipole tilted 45 degrees, a figure-of-eight of 2 x 200 dipoles), dI/dt = 1e6 A/s; "
            f"stimfield.Model on the CPU build, solver tolerance 1e-10. Errors over the brain against the exact "
            f"field at the element barycentres: relative L2 error and relative error of the largest magnitude, in %, "
            f"for the element field and the SPR- and HPR-recovered fields; each column names its patch layout: "
            f"\"cross\" patches across tissues (`patches=\"cross\"`), \"1-tissue\" one-tissue patches "
            f"(`patches=\"tissue\"`), \"interface\" one-tissue patches with fits across the interfaces at and next "
            f"to them (`patches=\"interface\"`); the default is `patches=\"{DEFAULT_PATCHES}\"`; h is the edge "
            f"of the regular tetrahedron of the mean brain element volume.")
