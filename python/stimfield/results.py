"""The result of a run: per-placement outcomes and summaries, moments of |E|, and the fields when kept."""

import numpy as np

from .batch import FieldStore
from .moments import MomentTree

FIELD_NAMES = ("E", "magnE", "E_nodes")


class RunResult:
    """Outcome of :meth:`stimfield.Model.run`; every array in the caller's node and element order.

    Per placement i (placement order): ``frames`` (n, 4, 4) coil frames,
    ``iterations`` (n,), ``residuals`` (n,) the true relative residual of the
    potential solve (recomputed after it), ``status`` (n,) str ("" = ok,
    else why the placement failed; failed placements have NaN summaries and
    count in no moment). ``summaries``: ``max_magnitude`` and
    ``percentile_magnitude`` (n, len(tags)), columns in ``tags`` order;
    ``volume_above`` (n,) m^3 where |E| >= above_fraction times its largest
    value; ``target_field`` (n, 3) at the target point when one was given.
    ``moments``: ``mean`` and ``std`` (n_tet,) of |E| over the successful
    placements and their ``count``. ``times``: seconds per stage of the run.
    Fields: :meth:`element_field`, :meth:`magnitude`, :meth:`node_field`.
    """

    def __init__(self, model, placements, frames, iterations, residuals, status, summaries, moments, times,
                 fields=None):
        self.placements = placements
        self.tags = np.unique(model.head.tags)
        self.recovery = model.recovery_method
        self.frames = frames
        self.iterations = iterations
        self.residuals = residuals
        self.status = status
        self.summaries = summaries
        self.moments = moments
        self.times = times
        self._fields = fields  # FieldStore, a loaded run file, or None

    @classmethod
    def from_chunks(cls, model, placements, chunks, fields=None):
        """Combine the :class:`~stimfield.batch.ChunkResult` of consecutive chunks of ``placements``.

        The chunks may come in any order; together they must cover the
        placements exactly. The moments are added along the block tree, so
        they are bitwise the same however the run was split.
        """
        chunks = sorted(chunks, key=lambda c: c.first_index)
        end = 0
        for c in chunks:
            if c.first_index != end:
                raise ValueError(f"from_chunks: placements {end} .. {c.first_index - 1} are in no chunk"
                                 if c.first_index > end else f"from_chunks: chunks overlap at {c.first_index}")
            end += c.n_placements
        if end != len(placements):
            raise ValueError(f"from_chunks: the chunks hold {end} placements, the run {len(placements)}")
        tree = MomentTree()
        for c in chunks:
            for first_block, n_blocks, partial in c.moments:
                tree.add(first_block, partial, n_blocks)
        total = tree.result()
        asm = model.assembly
        if total is None:
            mean = std = np.full(asm.n_tet, np.nan)
            count = 0
        else:
            mean, std = total.mean_std()
            count = total.count
        moments = {"mean": asm.element_to_caller(mean), "std": asm.element_to_caller(std), "count": count}
        times = {}
        for c in chunks:
            for stage, seconds in c.times.items():
                times[stage] = times.get(stage, 0.0) + seconds
        if fields is None and chunks and all(c.fields is not None for c in chunks):
            fields = chunks[0].fields
            for c in chunks[1:]:
                fields.update(c.fields)
        summaries = {name: np.concatenate([c.summaries[name] for c in chunks])
                     for name in (chunks[0].summaries if chunks else {})}

        def cat(name, empty):
            return np.concatenate([getattr(c, name) for c in chunks]) if chunks else empty

        return cls(model, placements, cat("frames", np.empty((0, 4, 4))), cat("iterations", np.empty(0, int)),
                   cat("residuals", np.empty(0)), cat("status", np.empty(0, dtype=object)), summaries, moments,
                   times, fields)

    def read_fields_from(self, path):
        """Read the fields from the run file at ``path``, written by this run, from now on."""
        from .output import load_run

        self._fields = RunFileFields(load_run(path))

    def __len__(self):
        return len(self.status)

    @property
    def ok(self):
        """bool (n,): placements that succeeded."""
        return np.array([not s for s in self.status], dtype=bool)

    def _field(self, i, name):
        if self._fields is None:
            raise ValueError("this run kept no fields: run with fields='memory' or a file path")
        i = int(i)
        if not 0 <= i < len(self):
            raise IndexError(f"placement {i} is not in this run of {len(self)}")
        if self.status[i]:
            raise ValueError(f"placement {i} failed ({self.status[i]}): it has no field")
        return self._fields.get(i, name)

    def element_field(self, i):
        """E per tetrahedron of placement i, float32 (n_tet, 3), V/m (the recovered field at the
        barycentres when the model recovers, else the element field)."""
        return self._field(i, "E")

    def magnitude(self, i):
        """|E| per tetrahedron of placement i, float32 (n_tet,)."""
        return self._field(i, "magnE")

    def node_field(self, i):
        """Recovered E at the nodes of placement i, float32 (n_nodes, 3); None without recovery."""
        if self.recovery == "none":
            return None
        return self._field(i, "E_nodes")

    def save(self, path):
        """Write the run to a run file (.npz or .h5, see :class:`stimfield.RunWriter`), with the fields
        when the run kept them in memory; :func:`stimfield.load_run` reads it."""
        from .output import RunWriter

        content = self.content()
        fields = {}
        if isinstance(self._fields, FieldStore):
            for i in np.flatnonzero(self.ok):
                for name in FIELD_NAMES:
                    a = self._fields.get(i, name)
                    if a is not None:
                        fields.setdefault(name, (a.shape, a.dtype))
        with RunWriter(path, len(self), fields=fields) as writer:
            for i in np.flatnonzero(self.ok):
                for name in fields:
                    writer.write(i, name, self._fields.get(i, name))
            writer.finish(**content)

    def content(self):
        """What a run file holds besides the fields: placements, summaries, moments and attributes."""
        summaries = dict(self.summaries, iterations=self.iterations, residuals=self.residuals,
                         status=np.array([str(s) for s in self.status]), frames=self.frames)
        moments = {"mean": self.moments["mean"], "std": self.moments["std"]}
        attrs = {"recovery": self.recovery, "tags": [int(t) for t in self.tags], "moment_count": self.moments["count"]}
        return {"placements": self.placements, "summaries": summaries, "moments": moments, "attrs": attrs}

    def __repr__(self):
        failed = int((~self.ok).sum())
        return f"<RunResult {len(self)} placements{f', {failed} failed' if failed else ''}>"


class RunFileFields:
    """The fields of a run file read back lazily, with the ``get(index, name)`` of a FieldStore."""

    def __init__(self, run):
        self.run = run

    def get(self, index, name):
        return self.run.fields[name][index]
