"""Run coil placements on a head model: fields of every placement, a summary table, a record of the run and,
if asked, pictures.

The mesh is read with meshio (Gmsh .msh with physical tags, .vtu, ...). Every
tissue tag needs a conductivity (S/m), given as a list (1:0.275,2:1.654) or a
file of 'tag conductivity' lines. Placements are a CSV file with the header
cx,cy,cz,hx,hy,hz,distance (metres): the coil centre near the scalp, the
handle direction and the distance of the coil above the scalp.

Written to --out: fields of placement i as placement_<i>.msh (or .vtu) with
the element field E, its magnitude magnE and the recovered nodal field
E_nodes, in the mesh's own units; summary.csv (per placement: status, solver
iterations and residual, per tissue the largest |E| and its percentile in
V/m, the volume above the threshold in cm^3, the field at --target);
placement_<i>.png with --pictures; run.json, the record of the run (version,
command, inputs and their SHA-256, settings, times, status per placement).

Files appear under their final names only when complete, and each summary
row as its placement completes. After Ctrl-C (or SIGTERM) rerun the same
command with --resume to run only the placements that are missing. A folder
that is not empty is refused unless --resume or --overwrite is given.

With --scheduler or --workers the placements run on Dask workers (the [dask]
extra); they write the fields to the run file fields.npz in --out, which they
must be able to reach, and the files above are made from it (after --resume
it holds the placements that the resumed run ran).
"""

import contextlib
import math
import os
import signal
import sys
import threading

import numpy as np

from ..options import RunOptions
from .common import (Interrupted, UsageError, add_command, backend_option, package_version, parse_conductivity,
                     parse_names, parse_xyz, read_head, require_file)
from .outdir import RUN_FILE, OutFolder, SummaryLog, sha256
from .progress import Progress

EXAMPLE = """\
stimfield simulate head.msh --conductivity 1:0.126,2:0.275,3:1.654,4:0.01,5:0.465 \\
    --coil fig8.npz --placements placements.csv --out run1 --pictures"""

# Defaults of the Model that the options below repeat, so that --help shows them (a test keeps them equal);
# the run options' come from RunOptions.
TOLERANCE, PATCHES = 1e-4, "tissue"
DIDT, PERCENTILE, ABOVE_FRACTION = RunOptions.didt, RunOptions.percentile, RunOptions.above_fraction
# Placements run per call and written as soon as their call returns: a block of the solver.
BLOCK = 8


def add_parser(commands):
    parser = add_command(commands, "simulate", "run coil placements on a head mesh", EXAMPLE, __doc__)
    parser.add_argument("mesh", help="head mesh file (Gmsh .msh with physical tags, .vtu, ...)")
    parser.add_argument("--conductivity", required=True, metavar="FILE_OR_LIST",
                        help="S/m per tissue tag: a list 1:0.275,2:1.654 or a file of 'tag conductivity' lines")
    parser.add_argument("--coil", required=True, help="coil file (see 'stimfield coil')")
    parser.add_argument("--placements", required=True, metavar="CSV",
                        help="placements, header cx,cy,cz,hx,hy,hz,distance (metres)")
    parser.add_argument("--out", required=True, metavar="DIR",
                        help="output folder (made if missing; must be empty unless --resume or --overwrite)")
    again = parser.add_mutually_exclusive_group()
    again.add_argument("--resume", action="store_true",
                       help="complete the interrupted run in --out: run only the placements whose files are missing")
    again.add_argument("--overwrite", action="store_true",
                       help="remove the files of an earlier run in --out (placement_*, summary.csv, run.json, "
                            "fields.npz) before running")
    parser.add_argument("--units", choices=("mm", "m"), default="mm", help="unit of the mesh coordinates (default mm)")
    parser.add_argument("--tag-name", default=None,
                        help="cell data holding the tissue tag (default gmsh:physical, else tissue)")
    parser.add_argument("--allow-disconnected", action="store_true",
                        help="accept a mesh whose parts do not touch or that has coincident nodes (refused by "
                             "default: such parts are insulated from each other)")
    parser.add_argument("--names", default=None, metavar="FILE_OR_LIST",
                        help="tissue names per tag, a list 1:brain,2:csf or a file of 'tag name' lines; they add to "
                             "(and override) the mesh file's physical names (default: the file's names only)")
    parser.add_argument("--recover", choices=("hpr", "spr", "none"), default="hpr",
                        help="recovered nodal field (default hpr)")
    parser.add_argument("--patches", choices=("cross", "tissue", "interface"), default=PATCHES,
                        help=f"recovery patches across tissues, one tissue per slot, or one tissue per slot with "
                             f"HPR fits across the interfaces (default {PATCHES})")
    parser.add_argument("--backend", choices=("auto", "cpu", "cuda"), default="auto",
                        help="native build (default auto: CUDA when a GPU and CuPy are there)")
    parser.add_argument("--tolerance", type=float, default=TOLERANCE,
                        help="relative residual of the solver, in (0, 1) (default 1e-4)")
    parser.add_argument("--didt", type=float, default=DIDT,
                        help="rate of change of the coil current, A/s: finite and non-zero; a negative value "
                             "reverses the current and so the field (default 1e6)")
    parser.add_argument("--target", default=None, metavar="X,Y,Z",
                        help="a point in the head (metres) whose field summary.csv reports (default none)")
    parser.add_argument("--percentile", type=float, default=PERCENTILE,
                        help=f"percentile of |E| per tissue in summary.csv (default {PERCENTILE:g})")
    parser.add_argument("--above", type=float, default=ABOVE_FRACTION, metavar="FRACTION",
                        help="summary.csv's volume_above_cm3 is where |E| is at least this fraction of the "
                             f"placement's largest |E| (default {ABOVE_FRACTION:g})")
    parser.add_argument("--format", choices=("msh", "vtu", "none"), default="msh",
                        help="file format of the fields (default msh; none writes only the summary)")
    parser.add_argument("--pictures", action="store_true", help="a PNG of |E| per placement (needs matplotlib)")
    parser.add_argument("--tissue", type=int, default=None,
                        help="tag whose outer surface the pictures show and whose |E| sets the section's colour scale "
                             "(default: the scalp is shown, the section scaled to the tissues inside it)")
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress bar (on a terminal) or progress lines (otherwise) on stderr")
    dask = parser.add_mutually_exclusive_group()
    dask.add_argument("--scheduler", metavar="ADDRESS", help="run on the workers of this Dask scheduler")
    dask.add_argument("--workers", type=int, metavar="N", help="run on a local Dask cluster of N worker processes")
    parser.set_defaults(run=run)


def check_options(args):
    """The numeric options checked before anything is read; returns the target point or None."""
    if not (math.isfinite(args.didt) and args.didt != 0):
        raise UsageError(f"--didt {args.didt:g}: give a finite, non-zero rate of change of the current in A/s")
    if not 0 < args.tolerance < 1:
        raise UsageError(f"--tolerance {args.tolerance:g}: give a relative residual between 0 and 1, e.g. 1e-4")
    if not 0 <= args.percentile <= 100:
        raise UsageError(f"--percentile {args.percentile:g}: give a percentile between 0 and 100")
    if not 0 <= args.above <= 1:
        raise UsageError(f"--above {args.above:g}: give a fraction between 0 and 1")
    if args.workers is not None and args.workers < 1:
        raise UsageError(f"--workers {args.workers}: give at least one worker")
    if args.target is None:
        return None
    return parse_xyz(args.target, "--target", "give a point as X,Y,Z in metres, e.g. 0,0.02,0.07")


def run(args):
    target = check_options(args)
    backend = backend_option(args.backend)
    table = parse_conductivity(args.conductivity)
    names = parse_names(args.names) if args.names else None
    require_file(args.mesh, "mesh")
    require_file(args.coil, "coil file")
    require_file(args.placements, "placements file")
    if args.pictures:
        from stimfield.plot.backend import new_figure

        new_figure()  # fails before the run, not after it, when matplotlib is missing
    folder = OutFolder(args.out)
    folder.prepare(overwrite=args.overwrite, resume=args.resume)
    progress = Progress(enabled=not args.no_progress, prefix="stimfield simulate")
    try:
        with _terminate_as_interrupt():
            Simulation(args, backend, table, names, target, folder, progress).run()
    except Interrupted:
        raise
    except KeyboardInterrupt:
        folder.remove_if_new_and_empty()
        raise Interrupted("interrupted before any placement ran") from None
    except BaseException:
        folder.remove_if_new_and_empty()
        raise
    finally:
        progress.close()


def _interrupt(signum, frame):
    raise KeyboardInterrupt


@contextlib.contextmanager
def _signal_handlers(handlers):
    """Install {signal: handler} for the block (in the main thread only, where Python runs handlers)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {sig: signal.signal(sig, handler) for sig, handler in handlers.items()}
    try:
        yield
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)


def _terminate_as_interrupt():
    """SIGTERM ends the run as Ctrl-C does: complete files stay, the record and summary are written."""
    return _signal_handlers({signal.SIGTERM: _interrupt})


@contextlib.contextmanager
def _signals_deferred():
    """Ctrl-C or SIGTERM within the block takes effect at its end: a placement's files and summary row are
    written whole (an interrupt inside NumPy's file writing surfaces as another error)."""
    caught = []
    with _signal_handlers({signal.SIGINT: lambda signum, frame: caught.append(signum),
                           signal.SIGTERM: lambda signum, frame: caught.append(signum)}):
        yield
    if caught:
        raise KeyboardInterrupt


def _signals_held():
    """A second Ctrl-C or SIGTERM while the summary and record are written last is ignored."""
    return _signal_handlers({signal.SIGINT: signal.SIG_IGN, signal.SIGTERM: signal.SIG_IGN})


class Simulation:
    """One ``stimfield simulate`` run into an output folder."""

    def __init__(self, args, backend, conductivity, names, target, folder, progress):
        self.args, self.backend, self.conductivity, self.names = args, backend, conductivity, names
        self.target, self.folder, self.progress = target, folder, progress
        self.keep = args.format != "none" or args.pictures
        self.record = {"stimfield": package_version(), "command": ["stimfield", *getattr(args, "argv", sys.argv[1:])],
                       "state": "running", "inputs": {}, "settings": self.settings(), "times": {}}

    def settings(self):
        """What decides the results, beside the inputs: a resumed run must have the same."""
        a = self.args
        return {"conductivity": {str(t): s for t, s in sorted(self.conductivity.items())}, "units": a.units,
                "tag_name": a.tag_name, "allow_disconnected": a.allow_disconnected,
                "names": {str(t): n for t, n in sorted((self.names or {}).items())},
                "backend": self.backend.name, "recovery": a.recover, "patches": a.patches, "tolerance": a.tolerance,
                "didt": a.didt, "target": self.target, "percentile": a.percentile, "above_fraction": a.above,
                "format": a.format, "pictures": a.pictures, "tissue": a.tissue}

    def inputs(self):
        files = {"mesh": self.args.mesh, "coil": self.args.coil, "placements": self.args.placements}
        for option in ("conductivity", "names"):
            path = getattr(self.args, option)
            if path is not None and os.path.isfile(path):
                files[option] = path
        return {what: {"path": os.path.abspath(path), "sha256": sha256(path)} for what, path in files.items()}

    def run(self):
        import stimfield as sf
        from stimfield.coil import load_coil

        args, progress = self.args, self.progress
        with progress.stage("reading", args.mesh):
            self.record["inputs"] = self.inputs()
            placements = sf.read_placements(args.placements)
            if len(placements) == 0:
                raise UsageError(f"{args.placements}: no placements; give one row per placement under the header "
                                 f"cx,cy,cz,hx,hy,hz,distance")
            if args.resume:
                self.check_resume()
            coil = load_coil(args.coil)
            head = read_head(args.mesh, self.conductivity, args.units, args.tag_name, self.names,
                             allow_disconnected=args.allow_disconnected)
            self.check_head(head)
            pictures = None
            if args.pictures:
                from stimfield.plot.fields import FieldPictures

                pictures = FieldPictures(head)
        self.head, self.coil, self.pictures, self.n = head, coil, pictures, len(placements)
        tags = [int(t) for t in np.unique(head.tags)]
        self.summary = SummaryLog(self.folder, summary_columns(head, tags, args.percentile, self.target),
                                  resume=args.resume)
        todo = [i for i in range(self.n) if not self.complete(i)]
        progress.set_total(self.n, self.n - len(todo))
        model = self.prepare() if todo else None
        self.summary.start()
        self.save_record()
        state = "failed"
        try:
            if todo:
                self.solve(model, placements, todo)
            state = "complete"
        except KeyboardInterrupt:
            state = "interrupted"
            raise Interrupted(f"interrupted: {len(self.summary.rows)} of {self.n} placements complete in "
                              f"{self.folder.path}; rerun with --resume to complete the run") from None
        finally:
            with _signals_held():
                self.summary.finish()
                self.save_record(state)
        self.report()

    def check_resume(self):
        earlier = self.folder.read_record()
        if earlier is None:
            if (self.folder / "summary.csv").exists():
                raise UsageError(f"--resume: {self.folder.path} holds no run.json; use --overwrite")
            return
        for what, now in self.record["inputs"].items():
            before = earlier.get("inputs", {}).get(what, {}).get("sha256")
            if before != now["sha256"]:
                raise UsageError(f"--resume: the {what} file {now['path']} differs from the one of the run in "
                                 f"{self.folder.path}; use --overwrite or another --out")
        changed = [k for k, v in self.record["settings"].items() if earlier.get("settings", {}).get(k) != v]
        if changed:
            raise UsageError(f"--resume: {', '.join(changed)} differ from the run in {self.folder.path}; give the "
                             f"same options, or --overwrite")

    def check_head(self, head):
        args = self.args
        if args.tissue is not None and args.tissue not in head.conductivity:
            raise UsageError(f"--tissue {args.tissue}: {args.mesh} has no such tag (its tags: "
                             f"{', '.join(map(str, sorted(head.conductivity)))})")
        if self.target is not None:
            from stimfield.batch import containing_tet

            try:
                containing_tet(head.nodes_m, head.tets, self.target)
            except ValueError:
                raise UsageError(f"--target {args.target}: the point (metres) lies outside {args.mesh}") from None

    def files(self, i):
        """The files of placement ``i`` besides its summary row."""
        names = [] if self.args.format == "none" else [f"placement_{i}.{self.args.format}"]
        return names + ([f"placement_{i}.png"] if self.args.pictures else [])

    def complete(self, i):
        """Whether an earlier run completed placement ``i``: its row is there, and its files when it succeeded."""
        status = self.summary.status(i)
        if status is None:
            return False
        if status != "ok" or all((self.folder / name).is_file() for name in self.files(i)):
            return True
        self.summary.discard(i)
        return False

    def prepare(self):
        import stimfield as sf

        args = self.args
        with self.progress.stage("preparing", f"{self.head.n_tet} tetrahedra on {self.backend.name}"):
            model = sf.Model(self.head, backend=self.backend, recovery=args.recover, patches=args.patches,
                             tolerance=args.tolerance)
        self.record["times"]["preparing_stages"] = {k: round(v, 6) for k, v in model.prepare_times.items()}
        return model

    def solve(self, model, placements, todo):
        args, progress = self.args, self.progress
        run_options = dict(didt=args.didt, target=self.target, percentile=args.percentile, above_fraction=args.above)
        with _client(args) as client:
            if client is None:
                # Blocks of placements, each written as soon as it is solved; the count is of complete placements.
                for start in range(0, len(todo), BLOCK):
                    index = todo[start:start + BLOCK]
                    with progress.stage("placements"):
                        result = model.run(self.coil, placements[np.array(index)], progress=False,
                                           fields="memory" if self.keep else "none", **run_options)
                    self.finish_placements(index, result)
            else:
                # The workers solve all placements (counted as solved), then the files are written (counted again).
                with progress.stage("placements"):
                    result = model.run(self.coil, placements[np.array(todo)], client=client,
                                       progress=_Counter(progress), fields=self.folder / RUN_FILE if self.keep
                                       else "none", **run_options)
                progress.set_total(self.n, self.n - len(todo))
                self.finish_placements(todo, result)

    def finish_placements(self, index, result):
        """Write the files and summary rows of ``result``'s placements, numbered ``index`` in the run."""
        for j, i in enumerate(index):
            with _signals_deferred():
                self.finish_placement(i, result, j)

    def finish_placement(self, i, result, j):
        """The files and summary row of placement ``i`` of the run, row ``j`` of ``result``."""
        import stimfield as sf

        args, folder, progress = self.args, self.folder, self.progress
        if not result.status[j]:
            if args.format != "none":
                with progress.stage("writing"), folder.atomic(f"placement_{i}.{args.format}") as temp:
                    e_nodes = result.node_field(j)
                    sf.write_fields(temp, self.head, units=self.head.units,
                                    element_data={"E": result.element_field(j), "magnE": result.magnitude(j)},
                                    node_data={} if e_nodes is None else {"E_nodes": e_nodes})
            if self.pictures is not None:
                with progress.stage("pictures"), folder.atomic(f"placement_{i}.png") as temp:
                    frame = result.frames[j]
                    fig = self.pictures.figure(result.magnitude(j), frame, self.coil.transformed(frame),
                                               args.tissue, title=picture_title(i, result.placements[j], args.didt))
                    fig.savefig(temp, format="png")
        with progress.stage("writing"):
            self.summary.append(i, summary_row(i, result, j, self.target is not None))
        progress.advance(1)

    def statuses(self):
        return [self.summary.status(i) or "not run" for i in range(self.n)]

    def save_record(self, state="running"):
        stages = self.record["times"].pop("preparing_stages", None)
        self.record["times"].update({k: round(v, 6) for k, v in self.progress.times.items()})
        if stages is not None:
            self.record["times"]["preparing_stages"] = stages
        self.record.update(state=state, placements={"total": self.n, "complete": len(self.summary.rows),
                                                    "status": self.statuses()})
        self.folder.write_record(self.record)

    def report(self):
        status = self.statuses()
        failed = [i for i, s in enumerate(status) if s != "ok"]
        print(f"{self.n - len(failed)} of {self.n} placements done; written to {self.folder.path}")
        for i in failed:
            print(f"  placement {i} failed: {status[i]}")
        if failed:
            raise UsageError(f"{len(failed)} of {self.n} placements failed; see {self.folder / 'summary.csv'}")


class _Counter:
    """What Model.run updates as placements finish: the run's progress."""

    def __init__(self, progress):
        self.progress = progress

    def update(self, count):
        self.progress.advance(count, "solved")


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


def tissue_labels(head, tags):
    """Column labels of the tissues: their names made safe for a CSV header (letters, digits, _ . -), else
    ``tag<n>``; a label that two tags share gets its tag appended."""
    import re

    labels = [re.sub(r"[^A-Za-z0-9_.-]+", "_", head.names.get(t, "")).strip("_") or f"tag{t}" for t in tags]
    return [f"{label}_tag{t}" if labels.count(label) > 1 else label for label, t in zip(labels, tags)]


def summary_columns(head, tags, percentile, target):
    """The header of summary.csv: |E| in V/m, volume in cm^3."""
    labels = tissue_labels(head, tags)
    columns = ["placement", "status", "iterations", "residual"]
    columns += [f"max_E_{label}" for label in labels] + [f"p{percentile:g}_E_{label}" for label in labels]
    columns += ["volume_above_cm3"]
    return columns + (["target_Ex", "target_Ey", "target_Ez"] if target is not None else [])


def summary_row(i, result, j, target):
    s = result.summaries
    row = [i, result.status[j] or "ok", int(result.iterations[j]), f"{result.residuals[j]:.3e}"]
    row += [f"{x:.6g}" for x in s["max_magnitude"][j]] + [f"{x:.6g}" for x in s["percentile_magnitude"][j]]
    row += [f"{s['volume_above'][j] * 1e6:.6g}"]
    return row + ([f"{x:.6g}" for x in s["target_field"][j]] if target else [])


def picture_title(i, placement, didt):
    """The placement as given (metres) and dI/dt."""
    c, h, d = placement.centres[0], placement.handles[0], placement.distances[0]
    vec = ", ".join
    return (f"placement {i}: centre ({vec(f'{x:.4g}' for x in c)}) m, handle ({vec(f'{x:.3g}' for x in h)}), "
            f"{d * 1e3:.3g} mm above the scalp, dI/dt = {didt:.3g} A/s")
