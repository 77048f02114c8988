"""Run coil placements on a head model: fields of every placement, a summary table and, if asked, pictures.

The mesh is read with meshio (Gmsh .msh with physical tags, .vtu, ...). Every
tissue tag needs a conductivity (S/m), given as a list (1:0.275,2:1.654) or a
file of 'tag conductivity' lines. Placements are a CSV file with the header
cx,cy,cz,hx,hy,hz,distance (metres): the coil centre near the scalp, the
handle direction and the distance of the coil above the scalp.

Written to --out: fields of placement i as placement_<i>.msh (or .vtu) with
the element field E, its magnitude magnE and the recovered nodal field
E_nodes; summary.csv (per placement: status, solver iterations and residual,
largest |E| per tissue in V/m); placement_<i>.png with --pictures.
"""

import csv
from pathlib import Path

import numpy as np

from .common import UsageError, add_command, parse_conductivity, read_head, require_file

EXAMPLE = """\
stimfield simulate head.msh --conductivity 1:0.126,2:0.275,3:1.654,4:0.01,5:0.465 \\
    --coil fig8.npz --placements placements.csv --out run1 --pictures"""


def add_parser(commands):
    parser = add_command(commands, "simulate", "run coil placements on a head mesh", EXAMPLE, __doc__)
    parser.add_argument("mesh", help="head mesh file (Gmsh .msh with physical tags, .vtu, ...)")
    parser.add_argument("--conductivity", required=True, metavar="FILE_OR_LIST",
                        help="S/m per tissue tag: a list 1:0.275,2:1.654 or a file of 'tag conductivity' lines")
    parser.add_argument("--coil", required=True, help="coil file (see 'stimfield coil')")
    parser.add_argument("--placements", required=True, metavar="CSV",
                        help="placements, header cx,cy,cz,hx,hy,hz,distance (metres)")
    parser.add_argument("--out", required=True, metavar="DIR", help="output folder (made if missing)")
    parser.add_argument("--units", choices=("mm", "m"), default="mm", help="unit of the mesh coordinates (default mm)")
    parser.add_argument("--recover", choices=("hpr", "spr", "none"), default="hpr",
                        help="recovered nodal field (default hpr)")
    parser.add_argument("--backend", choices=("auto", "cpu", "cuda"), default="auto",
                        help="native build (default auto: CUDA when a GPU and CuPy are there)")
    parser.add_argument("--tolerance", type=float, default=None, help="relative residual of the solver")
    parser.add_argument("--didt", type=float, default=1e6, help="rate of change of the coil current, A/s (default 1e6)")
    parser.add_argument("--format", choices=("msh", "vtu", "none"), default="msh",
                        help="file format of the fields (default msh; none writes only the summary)")
    parser.add_argument("--pictures", action="store_true", help="a PNG of |E| per placement (needs matplotlib)")
    parser.add_argument("--tissue", type=int, default=None,
                        help="tag whose outer surface the pictures show (default the scalp)")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    parser.set_defaults(run=run)


def run(args):
    import stimfield as sf
    from stimfield.coil import load_coil

    table = parse_conductivity(args.conductivity)
    require_file(args.coil, "coil file")
    require_file(args.placements, "placements file")
    head = read_head(args.mesh, table, args.units)
    if args.tissue is not None and args.tissue not in head.conductivity:
        raise UsageError(f"--tissue {args.tissue}: {args.mesh} has no such tag (its tags: "
                         f"{', '.join(map(str, sorted(head.conductivity)))})")
    coil = load_coil(args.coil)
    placements = sf.read_placements(args.placements)
    if args.pictures:
        from stimfield import plot  # fail early, before the run, when matplotlib is missing

    options = {} if args.tolerance is None else {"tolerance": args.tolerance}
    model = sf.Model(head, backend=args.backend, recovery=args.recover, **options)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    result = model.run(coil, placements, didt=args.didt, fields="memory",
                       progress=False if args.no_progress else None)

    write_summary(out / "summary.csv", result)
    for i in range(len(result.status)):
        if result.status[i]:
            continue
        e = result.element_field(i)
        magnitude = np.linalg.norm(np.asarray(e, dtype=np.float64), axis=1).astype(np.float32)
        e_nodes = result.node_field(i)
        if args.format != "none":
            node_data = {} if e_nodes is None else {"E_nodes": e_nodes}
            sf.write_fields(out / f"placement_{i}.{args.format}", head, element_data={"E": e, "magnE": magnitude},
                            node_data=node_data)
        if args.pictures:
            frame = placement_frame(model, result.placements, i)
            plot.save_field_picture(out / f"placement_{i}.png", head, magnitude, frame, coil.transformed(frame),
                                    tissue=args.tissue, title=f"placement {i}")
    failed = [i for i, s in enumerate(result.status) if s]
    print(f"{len(result.status) - len(failed)} of {len(result.status)} placements done; written to {out}")
    for i in failed:
        print(f"  placement {i} failed: {result.status[i]}")
    if failed:
        raise UsageError(f"{len(failed)} placements failed; see summary.csv")


def placement_frame(model, placements, i):
    from stimfield.coil import coil_frames

    frames, _ = coil_frames(model.scalp, placements.centres[i:i + 1], placements.handles[i:i + 1],
                            placements.distances[i:i + 1])
    return frames[0]


def write_summary(path, result):
    tags = [int(t) for t in result.tags]
    peak = result.summaries["max_magnitude"]
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["placement", "status", "iterations", "residual"] + [f"max_E_tag{t}" for t in tags])
        for i in range(len(result.status)):
            w.writerow([i, result.status[i] or "ok", int(result.iterations[i]), f"{result.residuals[i]:.3e}"]
                       + [f"{x:.6g}" for x in peak[i]])
