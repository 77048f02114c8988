"""Runs on a local Dask cluster of two worker processes: the single-process results bit for bit, preparation once per
worker, failed placements reported, no placement lost when a worker dies."""

import os
import signal
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import stimfield as sf  # noqa: E402
from stimfield.batch import DEGENERATE, NON_FINITE  # noqa: E402
from stimfield.mesh import shells_mesh  # noqa: E402
from run_support import COIL, scalp_placements  # noqa: E402

_MODELS = {}


RUN_SECONDS = 300  # a run that has not finished by then is a hang


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as c:
        yield c


@pytest.fixture(scope="module")
def client(cluster):
    with distributed.Client(cluster) as c:
        yield c


def bounded(fn, *args, **kwargs):
    """fn(*args, **kwargs) on a daemon thread: its result, or its exception raised here; a failure after
    RUN_SECONDS."""
    out = {}

    def target():
        try:
            out["value"] = fn(*args, **kwargs)
        except BaseException as exc:  # handed to the test's thread
            out["error"] = exc

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(RUN_SECONDS)
    if thread.is_alive():
        pytest.fail(f"the run did not finish within {RUN_SECONDS} s")
    if "error" in out:
        raise out["error"]
    return out["value"]


@pytest.fixture
def model(running_backend):
    """A three-shell sphere of 3k tetrahedra, SPR recovery: small enough for two workers on a busy machine."""
    key = running_backend.name
    if key not in _MODELS:
        nodes, tets, shell = shells_mesh((80.0, 88.0, 95.0), [2, 1, 1])
        head = sf.from_arrays(nodes, tets, shell + 1, {1: 0.275, 2: 0.01, 3: 0.465}, units="mm")
        _MODELS[key] = sf.Model(head, backend=running_backend, recovery="spr", tolerance=1e-8, coarse_size=100)
    return _MODELS[key]


def with_failures(n):
    """n good placements with a non-finite one at 3 and one without a handle direction at 12."""
    rows = scalp_placements(n).to_array()
    rows[3, 0] = np.nan
    rows[12, 3:6] = 0.0
    return sf.Placements.from_array(rows)


def assert_same(result, reference, fields=True):
    assert list(result.status) == list(reference.status)
    for name in ("frames", "iterations", "residuals"):
        np.testing.assert_array_equal(getattr(result, name), getattr(reference, name))
    assert result.summaries.keys() == reference.summaries.keys()
    for name, value in reference.summaries.items():
        np.testing.assert_array_equal(result.summaries[name], value)
    assert result.moments["count"] == reference.moments["count"]
    for name in ("mean", "std"):
        np.testing.assert_array_equal(result.moments[name], reference.moments[name])
    if fields:
        for i in np.flatnonzero(reference.ok):
            for get in ("element_field", "magnitude", "node_field"):
                np.testing.assert_array_equal(getattr(result, get)(i), getattr(reference, get)(i))


def test_distributed_runs_equal_the_single_process_run(model, client, tmp_path):
    placements = with_failures(36)
    reference = model.run(COIL, placements, target=(0.0, 0.0, 0.07), progress=False)
    assert reference.status[3] == NON_FINITE and reference.status[12] == DEGENERATE

    # Chunks of one block, fields written by the workers; then chunks of two blocks (the last one short).
    path = tmp_path / "run.npz"
    runs = [model.run(COIL, placements, client=client, chunk=8, fields=path, target=(0.0, 0.0, 0.07), progress=False),
            model.run(COIL, placements, client=client, chunk=16, fields="none", target=(0.0, 0.0, 0.07),
                      progress=False)]
    assert_same(runs[0], reference)
    assert_same(runs[1], reference, fields=False)
    assert [r.distributed["chunks"] for r in runs] == [5, 3]
    assert sorted(os.listdir(tmp_path)) == ["run.npz"]  # the chunks' part files are gone
    with sf.load_run(path) as data:
        np.testing.assert_array_equal(data.moments["mean"], reference.moments["mean"])
        np.testing.assert_array_equal(data.fields["E"][35], reference.element_field(35))

    # Each worker prepares a model once and keeps it for every chunk and run after.
    prepares = {}
    for r in runs:
        for address, w in r.distributed["workers"].items():
            prepares[address] = prepares.get(address, 0) + w["prepares"]
    assert set(prepares.values()) <= {0, 1} and sum(prepares.values()) >= 1


def test_a_placement_that_does_not_converge_is_reported(model, client):
    strict = model.with_recovery("none")
    strict.max_iters = 2  # travels with the run: the workers' model keeps its own limits
    placements = scalp_placements(9)
    reference = strict.run(COIL, placements, progress=False)
    result = strict.run(COIL, placements, client=client, chunk=8, fields="none", progress=False)
    assert all(s.startswith("solver did not converge") for s in result.status)
    assert_same(result, reference, fields=False)
    assert result.moments["count"] == 0


@pytest.mark.parametrize("arguments, error", [
    ({"chunk": 24}, "power of two"),
    ({"chunk": 4}, "power of two"),
    ({"fields": "memory"}, "does not gather fields"),
    ({"fields": "run.csv"}, "fields must be"),
    ({"percentile": 101.0}, "percentile must"),
    ({"target": (1.0, 0.0, 0.0)}, "outside the mesh"),  # raised on a worker, the run cancelled
])
def test_bad_arguments(model, client, arguments, error):
    with pytest.raises(ValueError, match=error):
        model.run(COIL, scalp_placements(8), client=client, **dict({"fields": "none"}, **arguments))


class KillOnce:
    """A progress bar that, at the first completed chunk, kills a worker process that is running a chunk."""

    def __init__(self, client):
        self.client = client
        self.pids = client.run(os.getpid)
        self.killed = None
        self.done = 0

    def update(self, n):
        self.done += n
        if self.killed is None:
            busy = [w for w, keys in self.client.processing().items() if keys and w in self.pids]
            assert busy, "no worker is running a chunk"
            self.killed = self.pids[busy[0]]
            os.kill(self.killed, signal.SIGKILL)


def test_a_killed_worker_loses_no_placement(model, client):
    placements = scalp_placements(48)
    reference = model.run(COIL, placements, fields="none", progress=False)
    bar = KillOnce(client)
    result = bounded(model.run, COIL, placements, client=client, chunk=8, fields="none", progress=bar)
    assert bar.killed is not None and bar.done == 48
    assert_same(result, reference, fields=False)
    assert bar.killed not in client.run(os.getpid).values()
    client.wait_for_workers(2, timeout=60)


class KillAll:
    """A progress bar that, at the first completed chunk, kills every worker process, ``gap`` seconds apart.

    Every copy of what the workers held is gone then; their nannies start new workers.
    """

    def __init__(self, client, gap):
        self.pids = sorted(client.run(os.getpid).values())
        self.gap = gap
        self.killed = []
        self.done = 0

    def update(self, n):
        self.done += n
        if not self.killed:
            for pid in self.pids:
                if self.killed:
                    time.sleep(self.gap)
                os.kill(pid, signal.SIGKILL)
                self.killed.append(pid)


@pytest.mark.parametrize("gap, fields", [(0.0, "none"), (0.3, "run.npz")])
def test_losing_every_worker_loses_no_placement(model, client, tmp_path, gap, fields):
    placements = scalp_placements(48)
    reference = model.run(COIL, placements, fields="memory", progress=False)
    client.wait_for_workers(2, timeout=60)
    bar = KillAll(client, gap)
    path = fields if fields == "none" else tmp_path / fields
    result = bounded(model.run, COIL, placements, client=client, chunk=8, fields=path, progress=bar)
    assert len(bar.killed) == 2 and bar.done == 48
    assert_same(result, reference, fields=fields != "none")
    assert not set(bar.killed) & set(client.run(os.getpid).values())
    client.wait_for_workers(2, timeout=60)


class CloseClient:
    """A progress bar that, at the first completed chunk, closes the run's client from another thread."""

    def __init__(self, client):
        self.client = client
        self.closer = None

    def update(self, n):
        if self.closer is None:
            self.closer = threading.Thread(target=self.client.close)
            self.closer.start()
            self.closer.join()


def test_a_client_closed_during_the_run_raises_what_ended_the_run(model, cluster):
    other = distributed.Client(cluster)
    bar = CloseClient(other)
    # The closed client cancels the run's futures; the cancel of what is left must not raise over that.
    with pytest.raises(distributed.client.FutureCancelledError):
        bounded(model.run, COIL, scalp_placements(48), client=other, chunk=8, fields="none", progress=bar)
    assert bar.closer is not None
