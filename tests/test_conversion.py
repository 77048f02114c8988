"""Argument conversion: every mismatch is a TypeError raised before anything runs, on both builds."""

import numpy as np
import pytest

N_TET = 3


def _valid():
    return {
        "nodes_mm": np.zeros((5, 3)),
        "tet_nodes": np.zeros((N_TET, 4), dtype=np.int32),
        "g": np.full((N_TET, 4, 3), 7.0),
        "vols": np.full(N_TET, 7.0),
    }


# (case, argument, replacement built from the valid NumPy array); "foreign"
# marks an array of the other build's device.
REFUSALS = [
    ("int64 for int32", "tet_nodes", lambda a: a.astype(np.int64)),
    ("uint32 for int32", "tet_nodes", lambda a: a.astype(np.uint32)),
    ("float32 for float64", "nodes_mm", lambda a: a.astype(np.float32)),
    ("Fortran order", "nodes_mm", np.asfortranarray),
    ("Fortran order output", "g", np.asfortranarray),
    ("sliced non-contiguous", "g", lambda a: np.zeros((N_TET, 4, 6))[:, :, ::2]),
    ("sliced rows", "tet_nodes", lambda a: np.zeros((2 * N_TET, 4), dtype=np.int32)[::2]),
    ("too few dimensions", "g", lambda a: a.reshape(N_TET, 12)),
    ("too many dimensions", "vols", lambda a: a.reshape(N_TET, 1)),
    ("non-array", "nodes_mm", lambda a: a.tolist()),
    ("None", "tet_nodes", lambda a: None),
    ("None output", "vols", lambda a: None),
    ("foreign device", "nodes_mm", "foreign"),
    ("foreign device output", "g", "foreign"),
]


@pytest.mark.parametrize("case, name, make", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refused(backend, case, name, make):
    args = _valid()
    g_before = args["g"].copy()
    call = {k: backend.wrap(v) for k, v in args.items()}
    if make == "foreign":
        call[name] = backend.foreign(args[name])
    else:
        bad = make(args[name])
        call[name] = backend.wrap(bad) if isinstance(bad, np.ndarray) else bad
    with pytest.raises(TypeError, match="incompatible function arguments"):
        backend.mod.p1_gradients(**call, stream=0)
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()
        assert np.array_equal(args["g"], g_before)


@pytest.mark.parametrize("stream", [None, 0.0, "0"], ids=["None", "float", "str"])
def test_stream_refused(backend, stream):
    call = {k: backend.wrap(v) for k, v in _valid().items()}
    with pytest.raises(TypeError):
        backend.mod.p1_gradients(**call, stream=stream)


def test_stream_required(backend):
    call = {k: backend.wrap(v) for k, v in _valid().items()}
    with pytest.raises(TypeError):
        backend.mod.p1_gradients(**call)
    with pytest.raises(TypeError):
        backend.mod.p1_gradients(*call.values())

