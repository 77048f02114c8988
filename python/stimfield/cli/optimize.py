"""Find the coil placement that stimulates a cortical target best, by reciprocity.

The target is the tetrahedra (of --tissue, if given) whose barycentre lies
within --radius of --target (metres); its quantity is the volume-weighted mean
of E . t over them, with t the outward normal of the tissue's outer surface
(--direction normal), a fixed direction (--direction x,y,z) or the magnitude
of the mean field (--direction magnitude). One solve per direction gives the
quantity of every candidate: centres on the scalp within --search-radius of
the scalp point nearest the target, --spacing apart, --angles handle angles
over the full circle, the coil --distance above the scalp.

Written to --out: ranked.csv (the candidates best first, in the placements
format cx,cy,cz,hx,hy,hz,distance, with their value), best.msh (the forward
field of the best placement, which 'stimfield simulate' reproduces from the
first row of ranked.csv), centres.csv (per centre its best angle and value),
angles.csv (the value against the angle at the best centre), summary.json
(the best placement, the reciprocity and forward values at it, times); with
--pictures map.png (the best value per centre over the scalp) and angles.png
(a polar plot at the best centre). A folder that is not empty is refused
unless --overwrite is given.
"""

import json
import math
import time

import numpy as np

from .common import (UsageError, add_command, backend_option, package_version, parse_conductivity, parse_xyz,
                     read_head, require_file)
from .outdir import OutFolder, csv_line

EXAMPLE = """\
stimfield optimize head.msh --conductivity 1:0.126,2:0.275,3:1.654,4:0.01,5:0.465 \\
    --coil fig8.npz --target 0,0.01,0.07 --radius 0.005 --tissue 2 --out best1 --pictures"""
FILES = ("ranked.csv", "best.msh", "centres.csv", "angles.csv", "summary.json", "map.png", "angles.png")


def add_parser(commands):
    parser = add_command(commands, "optimize", "find the best coil placement for a target by reciprocity", EXAMPLE,
                         __doc__)
    parser.add_argument("mesh", help="head mesh file (Gmsh .msh with physical tags, .vtu, ...)")
    parser.add_argument("--conductivity", required=True, metavar="FILE_OR_LIST",
                        help="S/m per tissue tag: a list 1:0.275,2:1.654 or a file of 'tag conductivity' lines")
    parser.add_argument("--coil", required=True, help="coil file (see 'stimfield coil')")
    parser.add_argument("--target", required=True, metavar="X,Y,Z", help="centre of the target (metres)")
    parser.add_argument("--radius", type=float, default=0.005, help="radius of the target (metres, default 0.005)")
    parser.add_argument("--tissue", type=int, default=None,
                        help="tissue tag of the target (default: all tissues; the normal is the one at the centre's)")
    parser.add_argument("--direction", default="normal", metavar="normal|magnitude|X,Y,Z",
                        help="what to maximise: the field along the tissue's outer normal (default), the "
                             "magnitude of the mean field, or the field along a fixed direction")
    parser.add_argument("--out", required=True, metavar="DIR", help="output folder (made if missing; must be empty)")
    parser.add_argument("--overwrite", action="store_true", help="replace the files of an earlier search in --out")
    parser.add_argument("--search-radius", type=float, default=0.03,
                        help="candidate centres within this distance of the scalp point nearest the target "
                             "(metres, default 0.03)")
    parser.add_argument("--spacing", type=float, default=0.002, help="between candidate centres (metres, "
                                                                     "default 0.002)")
    parser.add_argument("--angles", type=int, default=72, help="handle angles over 360 degrees (default 72)")
    parser.add_argument("--distance", type=float, default=0.004,
                        help="coil above the scalp (metres, default 0.004)")
    parser.add_argument("--units", choices=("mm", "m"), default="mm", help="unit of the mesh coordinates (default mm)")
    parser.add_argument("--tag-name", default=None,
                        help="cell data holding the tissue tag (default gmsh:physical, else tissue)")
    parser.add_argument("--backend", choices=("auto", "cpu", "cuda"), default="auto",
                        help="native build (default auto: CUDA when a GPU and CuPy are there)")
    parser.add_argument("--tolerance", type=float, default=1e-6,
                        help="relative residual of the solves, in (0, 1) (default 1e-6)")
    parser.add_argument("--didt", type=float, default=1e6, help="rate of change of the coil current, A/s "
                                                                 "(default 1e6)")
    parser.add_argument("--pictures", action="store_true", help="map.png and angles.png (needs matplotlib)")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar on stderr")
    parser.set_defaults(run=run)


XYZ_HINT = "give three numbers X,Y,Z, e.g. 0,0.02,0.07"


def check_options(args):
    """(target centre, direction) from the options, checked before anything is read."""
    for option, value, low in (("--radius", args.radius, 0.0), ("--spacing", args.spacing, 0.0)):
        if not (math.isfinite(value) and value > low):
            raise UsageError(f"{option} {value:g}: give a positive length in metres")
    if not (math.isfinite(args.search_radius) and args.search_radius >= 0):
        raise UsageError(f"--search-radius {args.search_radius:g}: give a non-negative length in metres")
    if not (math.isfinite(args.distance) and args.distance >= 0):
        raise UsageError(f"--distance {args.distance:g}: give a non-negative height in metres")
    if args.angles < 1:
        raise UsageError(f"--angles {args.angles}: give at least one angle")
    if not 0 < args.tolerance < 1:
        raise UsageError(f"--tolerance {args.tolerance:g}: give a relative residual between 0 and 1, e.g. 1e-6")
    if not (math.isfinite(args.didt) and args.didt != 0):
        raise UsageError(f"--didt {args.didt:g}: give a finite, non-zero rate of change of the current in A/s")
    direction = args.direction
    if direction not in ("normal", "magnitude"):
        direction = parse_xyz(direction, "--direction", XYZ_HINT)
        if not any(direction):
            raise UsageError(f"--direction {args.direction}: the direction must not be zero")
    return parse_xyz(args.target, "--target", XYZ_HINT), direction


def run(args):
    import stimfield as sf
    from stimfield.coil import load_coil

    centre, direction = check_options(args)
    backend = backend_option(args.backend)
    table = parse_conductivity(args.conductivity)
    require_file(args.mesh, "mesh")
    require_file(args.coil, "coil file")
    if args.pictures:
        from stimfield.plot.backend import new_figure

        new_figure()  # fails now, not after the search, when matplotlib is missing
    folder = OutFolder(args.out)
    _prepare(folder, args.overwrite)
    times = {}
    try:
        start = time.perf_counter()
        coil = load_coil(args.coil)
        head = read_head(args.mesh, table, args.units, args.tag_name)
        times["reading"] = time.perf_counter() - start
        start = time.perf_counter()
        model = sf.Model(head, backend=backend, recovery="none", tolerance=args.tolerance)
        times["preparing"] = time.perf_counter() - start
        start = time.perf_counter()
        try:
            target = sf.Target(model, centre, args.radius, args.tissue, direction)
        except ValueError as exc:
            raise UsageError(f"--target {args.target}: {exc}") from None
        times["reciprocal_solve"] = time.perf_counter() - start
        opt = model.optimize(coil, target, radius=args.search_radius, spacing=args.spacing, angles=args.angles,
                             distance=args.distance, didt=args.didt, progress=False if args.no_progress else None)
        times.update({f"search_{k}": v for k, v in opt.times.items() if not k.startswith("grid_")})
        start = time.perf_counter()
        check = opt.confirm()
        times["confirm"] = time.perf_counter() - start
        _write(folder, args, head, opt, check, times)
    except BaseException:
        folder.remove_if_new_and_empty()
        raise
    best = opt.best
    print(f"best of {len(opt.candidates)} candidates: centre ({', '.join(f'{x:.4g}' for x in best[:3])}) m, "
          f"handle ({', '.join(f'{x:.3g}' for x in best[3:6])}); value {opt.best_value:.6g} V/m by reciprocity, "
          f"{check['forward']:.6g} V/m forward; written to {folder.path}")


def _prepare(folder, overwrite):
    # A non-empty folder is refused unless --overwrite; then only the files of a search are removed.
    folder.prepare(overwrite=False, resume=overwrite)
    if overwrite:
        for name in FILES:
            (folder / name).unlink(missing_ok=True)


def _write(folder, args, head, opt, check, times):
    import stimfield as sf

    order = opt.ranked()
    header = ["cx", "cy", "cz", "hx", "hy", "hz", "distance", "value"]
    lines = [csv_line(header)] + [csv_line([f"{x:.17g}" for x in opt.candidates[i]] + [f"{opt.values[i]:.9g}"])
                                  for i in order]
    folder.write_text("ranked.csv", "".join(lines))
    result = check["result"]
    with folder.atomic("best.msh") as temp:
        sf.write_fields(temp, head, units=head.units,
                        element_data={"E": result.element_field(0), "magnE": result.magnitude(0)})
    table = opt.value_map()
    best_angle = np.nanargmax(np.where(np.isnan(table), -np.inf, table), axis=1)
    rows = [csv_line(["cx", "cy", "cz", "best_angle_deg", "value"])]
    rows += [csv_line([f"{x:.9g}" for x in c] + [f"{opt.angles[a]:.6g}", f"{table[i, a]:.9g}"])
             for i, (c, a) in enumerate(zip(opt.centres, best_angle))]
    folder.write_text("centres.csv", "".join(rows))
    best_centre = opt.best_index // len(opt.angles)
    rows = [csv_line(["angle_deg", "value"])] + [csv_line([f"{a:.6g}", f"{v:.9g}"])
                                                 for a, v in zip(opt.angles, table[best_centre])]
    folder.write_text("angles.csv", "".join(rows))
    if args.pictures:
        from stimfield.targeting.pictures import angle_figure, map_figure

        for name, fig in (("map.png", map_figure(opt)), ("angles.png", angle_figure(opt))):
            with folder.atomic(name) as temp:
                fig.savefig(temp, format="png")
    target = opt.target
    summary = {
        "stimfield": package_version(), "command": ["stimfield", *getattr(args, "argv", [])],
        "target": {"centre": target.centre.tolist(), "radius": target.radius, "tissue": target.tissue,
                   "direction": args.direction, "tetrahedra": len(target)},
        "candidates": len(opt.candidates), "centres": len(opt.centres), "angles": len(opt.angles),
        "method": opt.method,
        "best": dict(zip(header[:7], opt.best.tolist())),
        "value": {"reciprocity": opt.best_value, "forward": check["forward"],
                  "relative_difference": check["relative_difference"]},
        "times": {k: round(v, 4) for k, v in times.items()},
    }
    folder.write_text("summary.json", json.dumps(summary, indent=1) + "\n")
