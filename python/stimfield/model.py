"""A head model prepared once for many coil placements: the caller's entry point.

    head = sf.read_mesh("head.msh", {1: 0.126, 2: 0.275}, units="mm")
    model = sf.Model(head)                      # preparation, once per mesh
    coil = sf.figure_of_eight()
    result = model.run(coil, "placements.csv")  # blocks of up to 8 placements
    result.summaries["max_magnitude"], result.element_field(0), result.moments["mean"]
"""

from pathlib import Path

from .amg import build_hierarchy
from .assembly import StageTimer, prepare_assembly
from .backend import get_backend
from .batch import BLOCK, progress_bar, run_chunk
from .krylov import Solver
from .mesh import Scalp
from .placements import as_placements
from .recovery import METHODS, MIN_PATCH_NODES, Recovery
from .results import RunFileFields, RunResult


class Model:
    """A head model ready for runs: ordering, stiffness matrix, multigrid solver, scalp and recovery data.

    ``head``: a :class:`stimfield.HeadMesh`. ``backend``: "auto", "cpu",
    "cuda" or a Backend. ``recovery``: "hpr", "spr" or "none" (see
    :mod:`stimfield.recovery`); ``patches``: "tissue" (one recovery slot per
    node and tissue, the default: keeps the jump of the normal field across
    tissue interfaces, see docs/interfaces.md), "interface" (the same slots;
    HPR at and next to an interface fits across it through the transmission
    conditions: the most accurate field of both studies, at about 8 s more
    preparation per 300k tetrahedra) or "cross" (patches across tissues).
    ``tolerance``: relative residual of the potential solves (the default 1e-4 is ten times tighter than the loosest
    whose field error is within 1 % of the converged one on the sphere, see
    docs/accuracy.md), ``max_iters`` their iteration limit; ``amg_options`` go to
    :func:`stimfield.amg.build_hierarchy`.

    ``prepare_times``: seconds per preparation stage (order, node2corner,
    pattern, gradients, stiffness, hierarchy, solver, scalp, recovery).
    ``scalp``: the :class:`stimfield.Scalp` coils are placed on (caller's node
    indices). ``assembly``, ``solver``, ``recovery``: the prepared pieces, in
    the internal node order.
    """

    def __init__(self, head, backend="auto", recovery="hpr", patches="tissue", tolerance=1e-4, max_iters=1000,
                 min_patch_nodes=MIN_PATCH_NODES, **amg_options):
        if recovery not in METHODS:
            raise ValueError(f"recovery must be one of {METHODS}, not {recovery!r}")
        if not 0.0 < tolerance < 1.0:
            raise ValueError(f"tolerance must lie in (0, 1), not {tolerance}")
        self.head = head
        self.backend = get_backend(backend)
        self.tolerance = float(tolerance)
        self.max_iters = int(max_iters)
        self.amg_options = dict(amg_options)
        self.prepare_times = {}
        timer = StageTimer(self.backend, self.prepare_times)
        self.assembly = prepare_assembly(head, self.backend, timer)
        with timer.stage("hierarchy"):
            hierarchy = build_hierarchy(self.assembly.matrix, self.backend, **amg_options)
        with timer.stage("solver"):
            self.solver = Solver(self.assembly.matrix, self.backend, hierarchy=hierarchy)
        with timer.stage("scalp"):
            self.scalp = Scalp(head, self.backend)
        self._set_recovery(recovery, patches, min_patch_nodes, timer)

    def _set_recovery(self, recovery, patches, min_patch_nodes, timer):
        self.recovery_method, self.patches, self.min_patch_nodes = recovery, patches, min_patch_nodes
        with timer.stage("recovery"):
            self.recovery = None if recovery == "none" else Recovery(self.assembly, recovery, patches,
                                                                     min_patch_nodes)

    def with_recovery(self, recovery, patches="tissue", min_patch_nodes=MIN_PATCH_NODES):
        """The same prepared model with other recovery data (the matrix, solver and scalp are shared)."""
        if recovery not in METHODS:
            raise ValueError(f"recovery must be one of {METHODS}, not {recovery!r}")
        other = object.__new__(Model)
        other.__dict__.update(self.__dict__)
        other.prepare_times = {k: v for k, v in self.prepare_times.items() if k != "recovery"}
        other._set_recovery(recovery, patches, min_patch_nodes, StageTimer(self.backend, other.prepare_times))
        return other

    def __repr__(self):
        return (f"<Model {self.head.n_nodes} nodes, {self.head.n_tet} tetrahedra on {self.backend.name}, "
                f"recovery {self.recovery_method} ({self.patches}), tolerance {self.tolerance:.0e}>")

    def run_chunk(self, coil, placements, first_index=0, *, didt=1e6, fields_to=None, target=None, percentile=99.9,
                  above_fraction=0.5, progress=False):
        """Placements ``first_index`` .. of a run (first_index a multiple of 8); a picklable ChunkResult.

        A pure function of its arguments, for spreading a run over workers;
        :meth:`RunResult.from_chunks` combines the chunks. See
        :func:`stimfield.batch.run_chunk` for ``fields_to``.
        """
        return run_chunk(self, coil, placements, first_index, didt=didt, fields_to=fields_to, target=target,
                         percentile=percentile, above_fraction=above_fraction, progress=progress)

    def run(self, coil, placements, *, didt=1e6, fields="memory", progress=None, target=None, percentile=99.9,
            above_fraction=0.5, chunk=None, client=None):
        """Fields of ``coil`` (a DipoleCoil in its own frame) at every placement; returns a :class:`RunResult`.

        ``placements``: Placements, an (n, 7) array or a CSV path (see
        :func:`stimfield.read_placements`). ``didt``: rate of change of the
        coil current, A/s. ``fields``: "memory" keeps every placement's fields,
        "none" keeps none (summaries and moments only: memory stays bounded for
        any number of placements), a path ending in .npz, .h5 or .hdf5 streams them to
        that run file as they come. ``progress``: None shows a bar when stderr
        is a terminal; True, False or a tqdm-like object. ``target``: a point
        (metres) whose field is reported per placement. ``percentile``: the
        percentile of |E| per tissue reported beside the largest.
        ``above_fraction``: ``volume_above`` counts the volume where |E| is at
        least this fraction of the placement's largest |E|. ``chunk``: run in
        chunks of this many placements (a multiple of 8; the results do not
        change); ``client``: a distributed client to spread the chunks over.
        Failed placements are reported in ``status`` and the run goes on.
        """
        placements = as_placements(placements)
        options = dict(didt=didt, target=target, percentile=percentile, above_fraction=above_fraction)
        if client is not None:
            try:
                from . import distributed
            except ImportError:
                raise NotImplementedError("distributed runs need stimfield.distributed, which is not installed") \
                    from None
            return distributed.run(self, coil, placements, client=client, chunk=chunk, fields=fields,
                                   progress=progress, **options)
        n = len(placements)
        chunk = n if chunk is None else int(chunk)
        if chunk < 1 or (chunk < n and chunk % BLOCK):
            raise ValueError(f"chunk must be a positive multiple of {BLOCK}, not {chunk}")
        writer, fields_to = self._field_sink(fields, n)
        bar = progress_bar(progress, n)
        try:
            chunks = [self.run_chunk(coil, placements[start:start + chunk], start, fields_to=fields_to,
                                     progress=bar if bar is not None else False, **options)
                      for start in range(0, n, max(chunk, 1))]
            result = RunResult.from_chunks(self, placements, chunks)
            if writer is not None:
                writer.finish(**result.content())
        finally:
            if bar is not None and bar is not progress:
                bar.close()
            if writer is not None:
                writer.close()  # after finish: nothing; after a failure: the .partial file stays
        if writer is not None:
            from .output import load_run

            result._fields = RunFileFields(load_run(fields))
        return result

    def optimize(self, coil, target, centres=None, radius=0.03, spacing=0.002, angles=72, distance=0.004, *,
                 didt=1e6, method="auto", progress=None):
        """The best placement of ``coil`` for ``target`` (a :class:`stimfield.Target`) by reciprocity.

        Candidates: centres on the scalp within ``radius`` of the scalp point
        nearest the target, ``spacing`` apart (or the given ``centres``), each
        with ``angles`` handle angles over 360 degrees, ``distance`` above the
        scalp (metres). ``method``: how the target's field is evaluated,
        "direct", "grid" or "auto". Returns a
        :class:`stimfield.targeting.Optimization`; see docs/targeting.md.
        """
        from .targeting.search import optimize

        return optimize(self, coil, target, centres, radius, spacing, angles, distance, didt=didt, method=method,
                        progress=progress)

    def _field_sink(self, fields, n):
        """(writer or None, the ``fields_to`` of run_chunk) for the ``fields`` argument of :meth:`run`."""
        if fields in ("memory", "none", None):
            return None, (None if fields in ("none", None) else "memory")
        path = Path(fields)
        if path.suffix not in (".npz", ".h5", ".hdf5"):
            raise ValueError(f"fields must be 'memory', 'none' or a path ending in .npz, .h5 or .hdf5, not {fields!r}")
        from .output import RunWriter

        asm = self.assembly
        spec = {"E": ((asm.n_tet, 3), "float32"), "magnE": ((asm.n_tet,), "float32")}
        if self.recovery is not None:
            spec["E_nodes"] = ((asm.n_nodes, 3), "float32")
        writer = RunWriter(path, n, fields=spec)
        return writer, writer
