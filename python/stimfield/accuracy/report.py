"""The accuracy report as text: markdown tables of errors, fitted orders and the tolerance study; CSV rows."""

import csv

from .study import FIELDS, WITHIN, choose_tolerance

# Column names: each recovered field names its patch layout ("cross": patches="cross", "1-tissue": "tissue",
# "interface": "interface").
NAMES = {"element": "element", "spr": "SPR cross", "hpr": "HPR cross", "spr-tissue": "SPR 1-tissue",
         "hpr-tissue": "HPR 1-tissue", "hpr-interface": "HPR interface"}
PEAK_FIELDS = ("element", "spr", "hpr")


def _pct(x):
    return f"{100 * x:.2f}"


def _signed_pct(x):
    return f"{100 * x:+.2f}"


def error_table(rows, orders):
    """Markdown: per mesh and coil, relative L2 error and largest-magnitude error (%) of each field; then the
    fitted orders."""
    fields = [f for f in FIELDS if any(r["field"] == f for r in rows)]
    peaks = [f for f in PEAK_FIELDS if f in fields]
    head = ("| coil | mesh | tetrahedra | brain h (mm) | "
            + " | ".join(f"{NAMES[f]} L2 %" for f in fields) + " | "
            + " | ".join(f"{NAMES[f]} max %" for f in peaks) + " |")
    lines = [head, "|" + "---|" * (4 + len(fields) + len(peaks))]
    cases = dict.fromkeys((r["coil"], r["size_mm"]) for r in rows)
    for coil in dict.fromkeys(c for c, _ in cases):
        for size in [s for c, s in cases if c == coil]:
            mine = {r["field"]: r for r in rows if r["coil"] == coil and r["size_mm"] == size}
            any_row = next(iter(mine.values()))
            lines.append(f"| {coil} | {any_row['mesher']} {size:g} mm | {any_row['n_tet']} | {any_row['h_mm']:.2f} | "
                         + " | ".join(_pct(mine[f]["l2"]) for f in fields) + " | "
                         + " | ".join(_signed_pct(mine[f]["peak"]) for f in peaks) + " |")
        if any((coil, f) in orders for f in fields):
            lines.append(f"| {coil} | fitted order | | | "
                         + " | ".join(f"{orders[coil, f]:.2f}" if (coil, f) in orders else "" for f in fields)
                         + " |" + " |" * len(peaks))
    return "\n".join(lines)


def outer_table(rows):
    """Markdown: per mesh and coil, the relative L2 error (%) of each field in the brain's outer bands."""
    fields = [f for f in FIELDS if any(r["field"] == f for r in rows)]
    bands = [k for k in rows[0] if k.startswith("l2_outer_")]
    names = [k.removeprefix("l2_outer_").removesuffix("mm") for k in bands]
    lines = ["| coil | mesh | " + " | ".join(f"{NAMES[f]} outer {b} mm %" for b in names for f in fields) + " |",
             "|" + "---|" * (2 + len(fields) * len(bands))]
    for r0 in rows:
        if r0["field"] != fields[0]:
            continue
        mine = {r["field"]: r for r in rows if r["coil"] == r0["coil"] and r["size_mm"] == r0["size_mm"]}
        lines.append(f"| {r0['coil']} | {r0['mesher']} {r0['size_mm']:g} mm | "
                     + " | ".join(_pct(mine[f][k]) for k in bands for f in fields) + " |")
    return "\n".join(lines)


def tolerance_table(rows):
    """Markdown: field errors (%) and iterations per solver tolerance, and the chosen default."""
    fields = [f for f in FIELDS if any(r["field"] == f for r in rows)]
    lines = ["| tolerance | iterations | " + " | ".join(f"{NAMES[f]} L2 %" for f in fields) + " |",
             "|" + "---|" * (2 + len(fields))]
    for tol in sorted({r["tolerance"] for r in rows}, reverse=True):
        mine = {r["field"]: r for r in rows if r["tolerance"] == tol}
        it = next(iter(mine.values()))["iterations"]
        lines.append(f"| {tol:.0e} | {it} | " + " | ".join(f"{100 * mine[f]['l2']:.3f}" for f in fields) + " |")
    chosen = choose_tolerance(rows)
    case = rows[0]
    lines.append("")
    lines.append(f"Loosest tolerance whose field errors are all within {100 * WITHIN:g} % of the converged ones "
                 f"({case['coil']}, {case['mesher']} {case['size_mm']:g} mm, {case['n_tet']} tetrahedra): "
                 f"**{chosen:.0e}**.")
    return "\n".join(lines)


def write_rows(path, rows):
    keys = list(rows[0])
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys)
        w.writeheader()
        w.writerows(rows)
