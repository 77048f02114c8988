"""A head model prepared once for many coil placements: the caller's entry point.

    head = sf.read_mesh("head.msh", {1: 0.126, 2: 0.275}, units="mm")
    model = sf.Model(head)                      # preparation, once per mesh
    coil = sf.figure_of_eight()
    result = model.run(coil, "placements.csv")  # blocks of up to 8 placements
    result.summaries["max_magnitude"], result.element_field(0), result.moments["mean"]
"""

import dataclasses
import hashlib
import json

import numpy as np

from . import runner
from .amg import build_hierarchy
from .assembly import prepare_assembly
from .backend import StageTimer, get_backend
from .batch import BLOCK
from .krylov import Solver
from .mesh import Scalp
from .options import RunOptions
from .recovery import METHODS, MIN_PATCH_NODES, Recovery


@dataclasses.dataclass(frozen=True, eq=False)
class ModelSpec:
    """What a model is prepared from: the head mesh and the preparation options (``backend`` by name).

    Equal descriptions prepare equal models, on any machine: a Dask worker
    prepares the caller's model from it (:meth:`prepare`), cached under
    :meth:`key`. The solver limits (``tolerance``, ``max_iters``) are not part
    of it: they change no preparation and travel with each run.
    """

    head: object
    backend: str
    recovery: str
    patches: str
    min_patch_nodes: int
    amg_options: dict

    def key(self):
        """A content hash: equal for descriptions that prepare the same model."""
        h = hashlib.sha256()
        head = self.head
        for a in (head.nodes_mm, head.tets, head.tags):
            h.update(f"{a.dtype.str}{a.shape}".encode())
            h.update(np.ascontiguousarray(a).tobytes())
        options = {"conductivity": sorted((int(k), float(v)) for k, v in head.conductivity.items()),
                   "backend": self.backend, "recovery": self.recovery, "patches": self.patches,
                   "min_patch_nodes": self.min_patch_nodes, "amg": sorted(self.amg_options.items())}
        h.update(json.dumps(options, default=repr).encode())
        return h.hexdigest()

    def prepare(self):
        """The :class:`Model` of this description (default solver limits)."""
        return Model(self.head, backend=self.backend, recovery=self.recovery, patches=self.patches,
                     min_patch_nodes=self.min_patch_nodes, **self.amg_options)


def _reserve_block_buffers(solver, tolerance):
    """One iteration of the native solve of eight columns, its result dropped.

    The native solver and V-cycle allocate their buffers for a block (about
    85 MB per million tetrahedra at eight columns) at their first block solve
    and keep them: here that is in the preparation, and the memory after it is
    what every run holds, not 85 MB short of it.
    """
    be = solver.backend
    b = np.zeros((solver.n, BLOCK))
    b[0], b[-1] = 1.0, -1.0  # no column zero: the native solve refuses those
    solver.native.solve_mixed_block(solver.hierarchy.vcycle, be.asarray(b), be.empty(b.shape, np.float64), tolerance,
                                    1, be.stream, None)
    be.synchronize()


def _check_recovery(recovery):
    if recovery not in METHODS:
        raise ValueError(f"recovery must be one of {METHODS}, not {recovery!r}")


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
    the internal node order. ``spec``: the :class:`ModelSpec` it was prepared
    from.
    """

    def __init__(self, head, backend="auto", recovery="hpr", patches="tissue", tolerance=1e-4, max_iters=1000,
                 min_patch_nodes=MIN_PATCH_NODES, **amg_options):
        _check_recovery(recovery)
        if not 0.0 < tolerance < 1.0:
            raise ValueError(f"tolerance must lie in (0, 1), not {tolerance}")
        self.head = head
        self.backend = get_backend(backend)
        self.tolerance = float(tolerance)
        self.max_iters = int(max_iters)
        self.spec = ModelSpec(head, self.backend.name, recovery, patches, min_patch_nodes, dict(amg_options))
        self.prepare_times = {}
        timer = StageTimer(self.backend, self.prepare_times)
        self.assembly = prepare_assembly(head, self.backend, timer)
        with timer.stage("hierarchy"):
            hierarchy = build_hierarchy(self.assembly.matrix, self.backend, **amg_options)
        with timer.stage("solver"):
            self.solver = Solver(self.assembly.matrix, self.backend, hierarchy=hierarchy,
                                 singular=hierarchy.singular)
            # The solver keeps its own canonical copy of the matrix (the same entries): one copy is held, not two.
            self.assembly.matrix = self.solver.matrix
            _reserve_block_buffers(self.solver, self.tolerance)
        with timer.stage("scalp"):
            self.scalp = Scalp(head, self.backend)
        self._prepare_recovery(timer)

    def _prepare_recovery(self, timer):
        spec = self.spec
        with timer.stage("recovery"):
            self.recovery = None if spec.recovery == "none" else Recovery(self.assembly, spec.recovery, spec.patches,
                                                                          spec.min_patch_nodes)

    @property
    def recovery_method(self):
        """The recovery method: "hpr", "spr" or "none" (the other preparation options: :attr:`spec`)."""
        return self.spec.recovery

    def with_recovery(self, recovery, patches="tissue", min_patch_nodes=MIN_PATCH_NODES):
        """The same prepared model with other recovery data (the matrix, solver and scalp are shared)."""
        _check_recovery(recovery)
        other = object.__new__(Model)
        other.__dict__.update(self.__dict__)
        other.spec = dataclasses.replace(self.spec, recovery=recovery, patches=patches, min_patch_nodes=min_patch_nodes)
        other.prepare_times = {k: v for k, v in self.prepare_times.items() if k != "recovery"}
        other._prepare_recovery(StageTimer(self.backend, other.prepare_times))
        return other

    def __repr__(self):
        return (f"<Model {self.head.n_nodes} nodes, {self.head.n_tet} tetrahedra on {self.backend.name}, "
                f"recovery {self.spec.recovery} ({self.spec.patches}), tolerance {self.tolerance:.0e}>")

    def run(self, coil, placements, *, didt=RunOptions.didt, fields="memory", progress=None, target=RunOptions.target,
            percentile=RunOptions.percentile, above_fraction=RunOptions.above_fraction, chunk=None, client=None):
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
        options = dict(didt=didt, target=target, percentile=percentile, above_fraction=above_fraction)
        if client is not None:
            try:
                from . import distributed
            except ImportError:
                raise NotImplementedError("distributed runs need stimfield.distributed, which is not installed") \
                    from None
            return distributed.run(self, coil, placements, client=client, chunk=chunk, fields=fields,
                                   progress=progress, **options)
        return runner.run(self, coil, placements, RunOptions(**options), fields=fields, progress=progress,
                          executor=runner.InProcess(chunk))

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
