"""The CPU backend's runtime module as Python sees it: streams, failure
injection, fault reporting, and error texts equal to the CUDA runtime's."""

import ctypes
import ctypes.util
import gc
import glob
import json
import os
import subprocess
import sys
import threading
import weakref

import numpy as np
import pytest

from stimfield.cpu import runtime


@pytest.fixture(autouse=True)
def clean_runtime():
    yield
    runtime.clear_injected_failures()
    runtime.clear_fault()
    runtime.get_last_error()


def test_streams_order_and_synchronise(cpu):
    from stimfield.mesh import box_mesh

    nodes, tets = box_mesh(3)
    s = runtime.stream_create(non_blocking=True)
    g = np.empty((len(tets), 4, 3))
    vols = np.empty(len(tets))
    cpu.p1_gradients(nodes, tets, g, vols, s)
    runtime.stream_synchronize(s)
    assert runtime.stream_query(s)
    assert vols.sum() == pytest.approx(27e-9)
    runtime.stream_destroy(s)
    with pytest.raises(RuntimeError, match="invalid resource handle"):
        runtime.stream_synchronize(s)


def test_array_arguments_live_until_their_work_has_run(cpu):
    s = runtime.stream_create(non_blocking=True)
    gate = runtime.stream_gate(s)
    magn = np.arange(6, dtype=np.float64).astype(np.float32)  # a temporary the caller drops at once
    alive = weakref.ref(magn)
    sums, squares = np.zeros(6), np.zeros(6)
    cpu.accumulate_moments(magn, sums, squares, s)
    del magn
    gc.collect()
    assert alive() is not None  # held by the queued work
    runtime.open_gate(gate)
    runtime.stream_synchronize(s)
    assert alive() is None  # released at the synchronisation
    assert sums.tolist() == [0, 1, 2, 3, 4, 5]
    runtime.stream_destroy(s)


@pytest.mark.parametrize("wait", ["stream_synchronize", "device_synchronize"])
def test_synchronisation_releases_the_interpreter_lock(wait):
    s = runtime.stream_create(non_blocking=True)
    gate = runtime.stream_gate(s)
    waiting, finished = threading.Event(), threading.Event()

    def synchronise():
        waiting.set()
        runtime.stream_synchronize(s) if wait == "stream_synchronize" else runtime.device_synchronize()
        finished.set()

    t = threading.Thread(target=synchronise)
    t.start()
    waiting.wait()
    # This thread runs while the other one waits (a wait holding the lock would
    # let it run only after the gate's timeout).
    seen_before_release = finished.is_set()
    runtime.open_gate(gate)
    t.join()
    assert not seen_before_release
    runtime.stream_destroy(s)


def test_graph_counts_are_readable():
    counts = runtime.graph_counts()
    assert set(counts) == {"captures", "instantiations", "launches"}
    assert all(isinstance(v, int) and v >= 0 for v in counts.values())


def test_injected_failure_reaches_python_with_the_runtime_text():
    runtime.inject_failure("cudaStreamSynchronize", nth=2, error=2)
    runtime.stream_synchronize(0)
    with pytest.raises(RuntimeError, match=r"^cudaStreamSynchronize: out of memory$"):
        runtime.stream_synchronize(0)
    runtime.stream_synchronize(0)
    assert runtime.get_last_error() == 2
    assert runtime.get_last_error() == 0


@pytest.mark.parametrize(
    "args", [("cudaNoSuchCall", 1, 2), ("cudaMalloc", 0, 2), ("cudaMalloc", 1, 0)], ids=["name", "nth", "code"]
)
def test_bad_injection_is_refused(args):
    with pytest.raises(ValueError):
        runtime.inject_failure(*args)


def test_multiprocessor_count_is_settable():
    before = runtime.multiprocessor_count()
    runtime.set_multiprocessor_count(108)
    assert runtime.multiprocessor_count() == 108
    runtime.set_multiprocessor_count(before)


# A run in a fresh process limited to the given processors: what the device reports and a digest of the results.
_RUN_ON_PROCESSORS = """
import hashlib, json, os, sys
os.sched_setaffinity(0, json.loads(sys.argv[1]))
sys.path[:0] = sys.argv[2:4]
import numpy as np
import stimfield as sf
from stimfield.cpu import runtime
from stimfield.mesh import shells_mesh
from run_support import COIL, scalp_placements

nodes, tets, shell = shells_mesh((80.0, 88.0, 95.0), [2, 1, 1])
head = sf.from_arrays(nodes, tets, shell + 1, {1: 0.275, 2: 0.01, 3: 0.465}, units="mm")
result = sf.Model(head, backend="cpu", recovery="spr", coarse_size=100).run(COIL, scalp_placements(8), progress=False)
digest = hashlib.sha256()
for a in (result.residuals, result.iterations, result.moments["mean"], result.moments["std"],
          *(result.element_field(i) for i in range(8)), *(result.node_field(i) for i in range(8))):
    digest.update(np.ascontiguousarray(a).tobytes())
print(json.dumps({"sms": runtime.multiprocessor_count(), "threads": runtime.worker_threads(),
                  "digest": digest.hexdigest()}))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs processor affinity (Linux)")
def test_same_bits_on_any_number_of_processors():
    """The device reports the same multiprocessor count whatever the machine; blocks run on the processors the process
    may use; the results do not depend on either."""
    import stimfield

    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # run_support
    paths = [tests, os.path.dirname(os.path.dirname(stimfield.__file__))]
    available = sorted(os.sched_getaffinity(0))
    runs = {}
    for cpus in {(available[0],), tuple(available)}:
        out = subprocess.run([sys.executable, "-c", _RUN_ON_PROCESSORS, json.dumps(cpus), *paths],
                             capture_output=True, text=True, timeout=600)
        assert out.returncode == 0, out.stderr
        runs[cpus] = json.loads(out.stdout.splitlines()[-1])
    for cpus, run in runs.items():
        assert run["sms"] == runtime.DEVICE_MULTIPROCESSORS == 16
        assert run["threads"] == len(cpus)
    assert len({run["digest"] for run in runs.values()}) == 1


def _cuda_runtime_library():
    candidates = glob.glob("/usr/local/cuda*/lib64/libcudart.so*") + [ctypes.util.find_library("cudart") or ""]
    for path in candidates:
        try:
            return ctypes.CDLL(path)
        except OSError:
            continue
    return None


def test_error_texts_equal_the_cuda_runtimes():
    lib = _cuda_runtime_library()
    if lib is None:
        pytest.skip("no CUDA runtime library on this machine")
    lib.cudaGetErrorString.restype = ctypes.c_char_p
    codes = [0, 1, 2, 3, 9, 21, 35, 98, 100, 101, 400, 401, 600, 700, 701, 715, 719, 800, 801]
    codes += list(range(900, 909)) + [999, 4242]
    for code in codes:
        assert runtime.error_string(code) == lib.cudaGetErrorString(code).decode(), code


def test_runs_from_two_threads_equal_the_run_alone():
    """Two models run at once on two Python threads, each a run alone bit for bit. Under ThreadSanitizer
    (scripts/sanitize.sh) this is the stress that finds races in the kernels and the runtime."""
    import stimfield as sf
    from stimfield.mesh import shells_mesh
    from run_support import COIL, scalp_placements

    nodes, tets, shell = shells_mesh((80.0, 88.0, 95.0), [1, 1, 1])
    head = sf.from_arrays(nodes, tets, shell + 1, {1: 0.275, 2: 0.01, 3: 0.465}, units="mm")
    placements = [scalp_placements(8, seed=s) for s in (1, 2)]
    models = [sf.Model(head, backend="cpu", recovery=r, coarse_size=100) for r in ("spr", "hpr")]
    alone = [m.run(COIL, p, fields="memory", progress=False) for m, p in zip(models, placements)]
    together = [None, None]
    start = threading.Barrier(2)

    def run(i):
        start.wait()
        together[i] = models[i].run(COIL, placements[i], fields="memory", progress=False)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    for a, b in zip(alone, together):
        assert b is not None
        np.testing.assert_array_equal(b.residuals, a.residuals)
        np.testing.assert_array_equal(b.moments["mean"], a.moments["mean"])
        for i in range(8):
            np.testing.assert_array_equal(b.element_field(i), a.element_field(i))
            np.testing.assert_array_equal(b.node_field(i), a.node_field(i))
