"""Accuracy report at larger sizes: the layered sphere against its exact field, as in ``stimfield validate``.

Writes docs/accuracy.md, docs/accuracy.csv and docs/convergence.png (``--out``
to change), and with ``--readme`` replaces the accuracy table in README.md
(between the markers ``<!-- accuracy:begin -->`` and ``<!-- accuracy:end -->``)
by the one just measured. The figures in the README come from:

    python bench/accuracy.py --sizes 8 6 4 --tolerance-study 6 --readme

(Gmsh from ``pip install 'stimfield[gmsh]'``); finer: ``--sizes 8 6 4 2.7`` (about one
million tetrahedra) and ``--cortex 6 2`` (a mesh refined at the brain surface).
"""

import argparse
import re
import time
from pathlib import Path

from stimfield.accuracy import COILS, FIELDS, report
from stimfield.accuracy.report import error_table
from stimfield.accuracy.study import SphereCase

ROOT = Path(__file__).resolve().parent.parent
BEGIN, END = "<!-- accuracy:begin -->", "<!-- accuracy:end -->"
TITLE = "layered sphere: field error over the brain"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=float, nargs="+", default=[8.0, 6.0, 4.0, 2.7], help="element sizes, mm")
    parser.add_argument("--mesher", choices=("auto", "gmsh", "shells"), default="auto")
    parser.add_argument("--tolerance-study", type=float, default=4.0, metavar="MM",
                        help="mesh size of the solver-tolerance study (0: none)")
    parser.add_argument("--cortex", type=float, nargs=2, default=None, metavar=("SIZE", "CORTEX"),
                        help="also a Gmsh mesh of SIZE mm refined to CORTEX mm at the brain surface")
    parser.add_argument("--coils", nargs="+", choices=COILS, default=list(COILS))
    parser.add_argument("--fields", nargs="+", choices=FIELDS, default=list(FIELDS))
    parser.add_argument("--out", type=Path, default=ROOT / "docs", help="folder of the report files")
    parser.add_argument("--readme", action="store_true", help="put the table into README.md")
    parser.add_argument("--replot", action="store_true",
                        help="only redraw convergence.png from the accuracy.csv in --out")
    args = parser.parse_args()
    if args.replot:
        replot(args.out)
        return

    start = time.perf_counter()
    result = report(args.sizes, args.coils, args.mesher, args.out, args.tolerance_study or None, fields=args.fields,
                    log=lambda line: print(f"[{time.perf_counter() - start:7.1f} s] {line}", flush=True))
    text = result["text"]
    if args.cortex:
        size, cortex = args.cortex
        case = SphereCase.mesh(size, "gmsh", cortex_mm=cortex, fields=args.fields)
        print(f"refined mesh: {case.n_tet} tetrahedra, {case.n_brain} in the brain", flush=True)
        rows = [r for kind in args.coils for r in case.errors(kind)]
        text += "\n\nMesh refined at the cortex:\n\n" + error_table(rows, {})
        (args.out / "accuracy.md").write_text(text + "\n")
    print(text)
    print(f"\ntotal {time.perf_counter() - start:.0f} s; written to {args.out}")
    if args.readme:
        readme = ROOT / "README.md"
        body = readme.read_text()
        if BEGIN not in body:
            raise SystemExit(f"README.md has no {BEGIN} ... {END} section")
        table = f"{readme_note(result['rows'])}\n\n{result['table']}"
        if result["tolerance"] is not None:
            table += (f"\n\nSolver tolerance: the loosest whose field errors stay within 1 % of the converged ones "
                      f"is {result['tolerance']:.0e} (docs/accuracy.md).")
        table = f"{BEGIN}\n{table}\n{END}"
        readme.write_text(re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), lambda _: table, body, flags=re.S))
        print("README.md updated")


def readme_note(rows):
    """The line above the README's table: the meshes (Gmsh version, sizes) and the patch layout of each column."""
    versions = ", ".join(dict.fromkeys(r["mesher_version"] for r in rows))
    sizes = ", ".join(f"{s:g}" for s in dict.fromkeys(float(r["size_mm"]) for r in rows))
    return (f"Meshes by {versions} at {sizes} mm. Patch layouts: cross `patches=\"cross\"`, 1-tissue "
            f"`patches=\"tissue\"`, interface `patches=\"interface\"`.")


def replot(out):
    import csv

    from stimfield.accuracy import fit_orders
    from stimfield.plot import convergence_figure

    with open(out / "accuracy.csv") as f:
        rows = [dict(r, h_mm=float(r["h_mm"]), l2=float(r["l2"])) for r in csv.DictReader(f)]
    convergence_figure(rows, fit_orders(rows), title=TITLE).savefig(out / "convergence.png")


if __name__ == "__main__":
    main()
