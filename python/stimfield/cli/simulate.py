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

With --scheduler or --workers the placements run on Dask workers (the [dask]
extra); they write the fields to the run file fields.npz in --out, which they
must be able to reach, and the files above are made from it.
"""

import contextlib
import csv
import sys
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
    parser.add_argument("--patches", choices=("cross", "tissue"), default=None,
                        help="recovery patches across tissues or one tissue per slot (default: the Model's)")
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
    dask = parser.add_mutually_exclusive_group()
    dask.add_argument("--scheduler", metavar="ADDRESS", help="run on the workers of this Dask scheduler")
    dask.add_argument("--workers", type=int, metavar="N", help="run on a local Dask cluster of N worker processes")
    parser.set_defaults(run=run)


# Placements run and written per chunk, so that memory stays bounded for any number of placements.
CHUNK = 64


def run(args):
    import stimfield as sf
    from stimfield.backend import get_backend
    from stimfield.coil import load_coil

    try:
        backend = get_backend(args.backend)
    except RuntimeError as exc:
        raise UsageError(f"--backend {args.backend}: {exc}; use --backend cpu or auto") from None
    table = parse_conductivity(args.conductivity)
    require_file(args.coil, "coil file")
    require_file(args.placements, "placements file")
    head = read_head(args.mesh, table, args.units)
    if args.tissue is not None and args.tissue not in head.conductivity:
        raise UsageError(f"--tissue {args.tissue}: {args.mesh} has no such tag (its tags: "
                         f"{', '.join(map(str, sorted(head.conductivity)))})")
    coil = load_coil(args.coil)
    placements = sf.read_placements(args.placements)
    pictures = None
    if args.pictures:
        from stimfield.plot.fields import FieldPictures  # fails before the run when matplotlib is missing

        pictures = FieldPictures(head)

    options = {name: value for name, value in (("tolerance", args.tolerance), ("patches", args.patches))
               if value is not None}
    model = sf.Model(head, backend=backend, recovery=args.recover, **options)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    keep = args.format != "none" or pictures is not None
    bar = None if args.no_progress or not sys.stderr.isatty() else _bar(len(placements))
    results = []
    try:
        with _client(args) as client:
            if client is None:
                runs = ((first, model.run(coil, placements[first:first + CHUNK], didt=args.didt,
                                          fields="memory" if keep else "none", progress=False if bar is None else bar))
                        for first in range(0, len(placements), CHUNK))
            else:
                runs = [(0, model.run(coil, placements, didt=args.didt, fields=out / "fields.npz" if keep else "none",
                                      progress=False if bar is None else bar, client=client))]
            for first, result in runs:
                results.append(result)
                for j in np.flatnonzero(result.ok):
                    write_placement(out, first + j, result, j, head, coil, args.format, pictures, args.tissue)
    finally:
        if bar is not None:
            bar.close()

    write_summary(out / "summary.csv", results)
    status = [s for r in results for s in r.status]
    failed = [i for i, s in enumerate(status) if s]
    print(f"{len(status) - len(failed)} of {len(status)} placements done; written to {out}")
    for i in failed:
        print(f"  placement {i} failed: {status[i]}")
    if failed:
        raise UsageError(f"{len(failed)} of {len(status)} placements failed; see {out / 'summary.csv'}")


@contextlib.contextmanager
def _client(args):
    """A Dask client for --scheduler or --workers, else None."""
    if args.scheduler is None and args.workers is None:
        yield None
        return
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise UsageError("--scheduler and --workers need Dask distributed: pip install 'stimfield[dask]'") from None
    if args.workers is not None:
        if args.workers < 1:
            raise UsageError(f"--workers {args.workers}: give at least one worker")
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=":0") as cluster, \
                Client(cluster) as client:
            yield client
        return
    try:
        client = Client(args.scheduler, timeout=30)
    except (OSError, ValueError) as exc:
        raise UsageError(f"--scheduler {args.scheduler}: cannot reach a Dask scheduler there ({exc})") from None
    with client:
        yield client


def _bar(total):
    from tqdm.auto import tqdm

    return tqdm(total=total, unit="placement")


def write_placement(out, i, result, j, head, coil, file_format, pictures, tissue):
    """Fields (and picture) of placement ``i``, row ``j`` of ``result``."""
    import stimfield as sf

    magnitude = result.magnitude(j)
    if file_format != "none":
        e_nodes = result.node_field(j)
        sf.write_fields(out / f"placement_{i}.{file_format}", head,
                        element_data={"E": result.element_field(j), "magnE": magnitude},
                        node_data={} if e_nodes is None else {"E_nodes": e_nodes})
    if pictures is not None:
        frame = result.frames[j]
        fig = pictures.figure(magnitude, frame, coil.transformed(frame), tissue, title=f"placement {i}")
        fig.savefig(out / f"placement_{i}.png")


def write_summary(path, results):
    """One row per placement: index, status, iterations, residual, largest |E| per tissue (V/m)."""
    tags = [int(t) for t in results[0].tags] if results else []
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["placement", "status", "iterations", "residual"] + [f"max_E_tag{t}" for t in tags])
        i = 0
        for result in results:
            peak = result.summaries["max_magnitude"]
            for j in range(len(result)):
                w.writerow([i, result.status[j] or "ok", int(result.iterations[j]), f"{result.residuals[j]:.3e}"]
                           + [f"{x:.6g}" for x in peak[j]])
                i += 1
