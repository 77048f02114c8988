"""The run driver: placements in chunks through an executor, fields to memory or a run file, one RunResult.

:func:`run` is the end of every run, in one process or over Dask: it checks
the chunking, opens the run file, shows the progress, has the executor run
the chunks (:func:`stimfield.batch.run_chunk` each), combines them
(:meth:`stimfield.RunResult.from_chunks`), finishes and closes the run file
and reads the fields back from it. An executor has three methods:

- ``plan(n, fields)``: check the chunking and the ``fields`` argument for a
  run of ``n`` placements, before anything is written;
- ``run(model, coil, placements, options, fields_to, bar)``: the ChunkResults
  of all the placements, in any order (``fields_to`` as run_chunk takes it,
  ``bar`` a progress bar or None);
- ``close()``: release what ``run`` made, after the run file is closed; called
  whether the run succeeded or not.

:class:`InProcess` runs the chunks one after the other here;
``stimfield.distributed.DaskExecutor`` spreads them over a Dask cluster.
"""

from pathlib import Path

from .batch import BLOCK, progress_bar, run_chunk
from .placements import as_placements
from .results import RunResult

RUN_FILE_SUFFIXES = (".npz", ".h5", ".hdf5")


class InProcess:
    """Chunks of ``chunk`` placements (a multiple of 8; None: one chunk), one after the other in this process."""

    def __init__(self, chunk=None):
        self.chunk = chunk
        self.size = None

    def plan(self, n, fields):
        size = n if self.chunk is None else int(self.chunk)
        if size < 1 or (size < n and size % BLOCK):
            raise ValueError(f"chunk must be a positive multiple of {BLOCK}, not {size}")
        self.size = size

    def run(self, model, coil, placements, options, fields_to, bar):
        return [run_chunk(model, coil, placements[start:start + self.size], start, options, fields_to=fields_to,
                          progress=bar if bar is not None else False)
                for start in range(0, len(placements), max(self.size, 1))]

    def close(self):
        pass


def field_sink(model, fields, n):
    """(run writer or None, the ``fields_to`` of run_chunk) for the ``fields`` argument of a run of ``n``
    placements: "memory", "none" (or None) or a run file path."""
    if fields in ("memory", "none", None):
        return None, (None if fields in ("none", None) else "memory")
    path = Path(fields)
    if path.suffix not in RUN_FILE_SUFFIXES:
        raise ValueError(f"fields must be 'memory', 'none' or a path ending in .npz, .h5 or .hdf5, not {fields!r}")
    from .output import RunWriter

    asm = model.assembly
    spec = {"E": ((asm.n_tet, 3), "float32"), "magnE": ((asm.n_tet,), "float32")}
    if model.recovery is not None:
        spec["E_nodes"] = ((asm.n_nodes, 3), "float32")
    writer = RunWriter(path, n, fields=spec)
    return writer, writer


def run(model, coil, placements, options, *, fields="memory", progress=None, executor=None):
    """Run ``placements`` (anything :func:`stimfield.read_placements` takes) of ``coil`` on ``model`` with the
    :class:`stimfield.options.RunOptions` ``options``; a :class:`stimfield.RunResult`.

    ``fields`` and ``progress`` as :meth:`stimfield.Model.run` takes them; ``executor``: who runs the chunks
    (default: :class:`InProcess`, one chunk).
    """
    placements = as_placements(placements)
    n = len(placements)
    executor = InProcess() if executor is None else executor
    executor.plan(n, fields)
    writer, fields_to = field_sink(model, fields, n)
    bar = progress_bar(progress, n)
    try:
        chunks = executor.run(model, coil, placements, options, fields_to, bar)
        result = RunResult.from_chunks(model, placements, chunks)
        if writer is not None:
            writer.finish(**result.content())
    finally:
        if bar is not None and bar is not progress:
            bar.close()
        if writer is not None:
            writer.close()  # after finish: nothing; after a failure: the .partial file stays
        executor.close()
    if writer is not None:
        result.read_fields_from(fields)
    return result
