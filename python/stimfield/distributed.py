"""Runs spread over a Dask cluster: ``model.run(coil, placements, client=client)``.

    from distributed import Client, LocalCluster
    client = Client(LocalCluster(n_workers=2, threads_per_worker=1))   # or Client("tcp://scheduler:8786")
    result = model.run(coil, placements, client=client, fields="/shared/run.npz")

The placements go out in chunks of whole blocks: 8 * 2^k placements starting
at a multiple of the chunk size, so that each chunk is an aligned subtree of
the moment tree and sends back one reduced moment partial (the last, shorter
chunk a few). Each worker prepares the model once, from the model's
description (:class:`stimfield.model.ModelSpec`: the head mesh and the
preparation options, sent once per worker), and keeps it in a worker plugin
keyed by the description's content hash, so later chunks and later runs of
the same model pay no preparation. The description is the result of a task
that every chunk depends on, so that the scheduler runs it again when
every worker that held it is lost. Per chunk only the
placements travel out and the summaries and moment partials back. Fields are
written by the workers themselves, one part file per chunk next to the run
file (storage every worker and the client share), and copied into the run
file by the client as the chunks complete; they never pass the scheduler.

The result equals the single-process run bit for bit: every placement's
result does not depend on where it ran, and the moments are added along the
fixed block tree by block index, whatever order the chunks arrive in. A
worker that dies takes no placement with it, even the last one: Dask runs its
chunks again on another worker, or on the workers that replace it. A
placement that fails is reported in ``status``.
"""

import contextlib
import copy
import os
import shutil
import threading
import uuid
import warnings
from collections import OrderedDict
from dataclasses import dataclass
from time import perf_counter

import numpy as np

from . import runner
from .batch import BLOCK, run_chunk
from .moments import MomentTree
from .options import RunOptions

try:
    from distributed import WorkerPlugin, as_completed, get_worker
except ImportError:  # without the [dask] extra: run() says what is missing
    WorkerPlugin = object
    as_completed = get_worker = None

PLUGIN = "stimfield-models"
CHUNKS_PER_WORKER = 4  # default chunking: enough chunks to even out the workers' load
MAX_CHUNK_BLOCKS = 32  # default chunking: at most 256 placements of work lost when a worker dies
NO_MEMORY_FIELDS = ("a distributed run does not gather fields: pass fields='none', or a run file path (.npz or .h5) "
                    "on storage that the workers and this process share")


@dataclass(frozen=True)
class Job:
    """What every chunk of one run shares: the coil, the solver limits and the :class:`RunOptions`."""

    coil: object
    tolerance: float
    max_iters: int
    options: RunOptions


class ModelCache(WorkerPlugin):
    """Worker-local prepared models by content hash, the ``keep`` most recently used.

    Registered once per worker (``idempotent``: a second run does not replace
    it, so the models stay). A model runs one chunk at a time: its solver's
    work arrays are shared by the chunks.
    """

    name = PLUGIN
    idempotent = True

    def __init__(self, keep=2):
        self.keep = int(keep)

    def setup(self, worker=None):
        self.models = OrderedDict()  # key -> (model, lock)
        self.lock = threading.Lock()

    def get(self, key, spec):
        """((model, lock), seconds spent preparing it now: 0.0 when it was kept) for the ModelSpec ``spec``."""
        with self.lock:
            entry = self.models.get(key)
            if entry is not None:
                self.models.move_to_end(key)
                return entry, 0.0
            start = perf_counter()
            entry = (spec.prepare(), threading.Lock())
            seconds = perf_counter() - start
            self.models[key] = entry
            while len(self.models) > self.keep:
                self.models.popitem(last=False)
            return entry, seconds


class _Shifted:
    """A run writer for placements first .. of a run: stores placement i as its row i - first."""

    def __init__(self, writer, first):
        self.writer, self.first = writer, first

    def write(self, index, name, array):
        self.writer.write(index - self.first, name, array)


def shared_by_chunks(spec, job):
    """The model description and the job, as the result of a task that every chunk depends on.

    A task, not scattered data: the scheduler keeps the task's arguments, so when every worker that held the result
    is lost it runs the task again, where scattered data would be gone for good.
    """
    return spec, job


def run_chunk_on_worker(key, shared, placements, first_index, parts_dir=None):
    """A chunk on a Dask worker: (ChunkResult, path of its part file or None, what the worker did)."""
    spec, job = shared
    worker = get_worker()
    (model, lock), prepare_seconds = worker.plugins[PLUGIN].get(key, spec)
    view = copy.copy(model)  # the prepared pieces shared, this run's solver limits
    view.tolerance, view.max_iters = job.tolerance, job.max_iters
    part = None
    start = perf_counter()
    with lock:
        writer = sink = None
        if parts_dir is not None:
            part = os.path.join(parts_dir, f"chunk-{first_index:09d}-{uuid.uuid4().hex}.npz")
            writer, _ = runner.field_sink(view, part, len(placements))
            sink = _Shifted(writer, first_index)
        try:
            chunk = run_chunk(view, job.coil, placements, first_index, job.options, fields_to=sink)
            if writer is not None:
                writer.finish()
        finally:
            if writer is not None:
                writer.close()
    info = {"worker": worker.address, "pid": os.getpid(), "prepare_seconds": prepare_seconds,
            "prepare_times": dict(model.prepare_times) if prepare_seconds else None,
            "seconds": perf_counter() - start}
    return chunk, part, info


def chunk_size(n_placements, n_workers):
    """The default chunk: 8 * 2^k placements, about CHUNKS_PER_WORKER chunks per worker, at most MAX_CHUNK_BLOCKS
    blocks."""
    blocks = -(-n_placements // BLOCK)
    per_chunk = max(1, blocks // (CHUNKS_PER_WORKER * max(1, n_workers)))
    return BLOCK * min(1 << (per_chunk.bit_length() - 1), MAX_CHUNK_BLOCKS)


def check_chunk(chunk):
    chunk = int(chunk)
    blocks = chunk // BLOCK
    if chunk < BLOCK or chunk % BLOCK or blocks & (blocks - 1):
        raise ValueError(f"chunk of a distributed run must be 8 times a power of two (8, 16, 32, ...), not {chunk}: "
                         "each chunk is then one subtree of the moment tree")
    return chunk


def run(model, coil, placements, *, client, chunk=None, fields="none", progress=None, **options):
    """:meth:`stimfield.Model.run` with ``client``: the chunks run on the client's Dask workers.

    ``chunk``: placements per chunk, 8 * 2^k (default: about four chunks per
    worker, at most 256 placements). ``fields``: "none" or a run file path
    (.npz or .h5) the workers can reach: each worker writes its chunks'
    fields to part files in ``path + ".parts"``, merged into the run file
    as the chunks complete. ``options``: those of :class:`RunOptions`. The
    result carries ``distributed``: the chunk size, the number of chunks, the
    wall time and, per worker, the chunks and placements it ran, its seconds
    running them and its preparation.
    """
    executor = DaskExecutor(client, chunk)
    result = runner.run(model, coil, placements, RunOptions(**options), fields=fields, progress=progress,
                        executor=executor)
    result.distributed = executor.report()
    return result


class DaskExecutor:
    """The chunks of a run on the Dask workers of ``client`` (an executor of :func:`stimfield.runner.run`).

    ``chunk``: placements per chunk, 8 * 2^k, or None for the default. The
    workers prepare the model from its :class:`stimfield.model.ModelSpec`; the
    moments fold into the block tree as chunks arrive, and each chunk's part
    file of fields is copied into the run file then. ``report()``: what the
    workers did (the ``distributed`` of the result).
    """

    def __init__(self, client, chunk=None):
        if get_worker is None:
            raise ImportError("distributed runs need Dask distributed: pip install 'stimfield[dask]'")
        self.client, self.chunk = client, chunk
        self.parts_dir = None
        self.infos = []

    def plan(self, n, fields):
        if fields == "memory":
            raise ValueError(NO_MEMORY_FIELDS)
        self.size = chunk_size(n, len(self.client.nthreads())) if self.chunk is None else check_chunk(self.chunk)
        self.fields = fields
        self.start = perf_counter()

    def run(self, model, coil, placements, options, fields_to, bar):
        client, chunk, n = self.client, self.size, len(placements)
        writer = fields_to  # None, or the run writer of a run file
        if writer is not None:
            self.parts_dir = os.path.abspath(os.fspath(self.fields)) + ".parts"  # the workers' folder may differ
            os.makedirs(self.parts_dir, exist_ok=True)
        spec = model.spec
        job = Job(coil, model.tolerance, model.max_iters, options)
        shared, pending, chunks = [], set(), []
        tree = MomentTree()
        try:
            client.register_plugin(ModelCache())
            with warnings.catch_warnings():  # the head mesh is a large argument, sent once on purpose
                warnings.filterwarnings("ignore", message="Sending large graph")
                shared = [client.submit(shared_by_chunks, spec, job, key=f"stimfield-inputs-{uuid.uuid4().hex}")]
            pending = {client.submit(run_chunk_on_worker, spec.key(), shared[0], placements[s:s + chunk], s,
                                     self.parts_dir, pure=False)
                       for s in range(0, n, chunk)}
            for future in as_completed(list(pending)):
                result, part, info = future.result()
                pending.discard(future)
                future.release()
                # Moments fold into the block tree as they arrive: the client holds few partials at a time.
                for first_block, n_blocks, partial in result.moments:
                    tree.add(first_block, partial, n_blocks)
                result.moments = []
                if part is not None:
                    _copy_fields(part, writer, result.first_index)
                chunks.append(result)
                self.infos.append(dict(info, first_index=result.first_index, placements=result.n_placements))
                if bar is not None:
                    bar.update(result.n_placements)
        except BaseException:
            # The chunks still queued or running go too. The error that ended the run is the one to raise: a cancel
            # that fails (the client closed meanwhile, say) must not replace it.
            with contextlib.suppress(Exception):
                client.cancel(shared + list(pending))
            raise
        if chunks:
            chunks[0].moments = tree.nodes()
        return chunks

    def close(self):
        if self.parts_dir is not None:
            shutil.rmtree(self.parts_dir, ignore_errors=True)
        self.seconds = perf_counter() - self.start

    def report(self):
        return _report(self.size, self.infos, self.seconds)


def _copy_fields(part, writer, first_index):
    """Every field of a chunk's part file into the run file, one array at a time; then the part file goes."""
    from .output import load_run

    with load_run(part) as data:
        for name, series in data.fields.items():
            for row in np.flatnonzero(series.written):
                writer.write(first_index + int(row), name, series[row])
    os.remove(part)


def _report(chunk, infos, seconds):
    workers = {}
    for info in sorted(infos, key=lambda i: i["first_index"]):
        w = workers.setdefault(info["worker"], {"pid": info["pid"], "chunks": 0, "placements": 0, "seconds": 0.0,
                                                "prepares": 0, "prepare_seconds": 0.0, "prepare_times": None})
        w["chunks"] += 1
        w["placements"] += info["placements"]
        w["seconds"] += info["seconds"]
        if info["prepare_seconds"]:
            w["prepares"] += 1
            w["prepare_seconds"] += info["prepare_seconds"]
            w["prepare_times"] = info["prepare_times"]
    return {"chunk": chunk, "chunks": len(infos), "seconds": seconds, "workers": workers}
