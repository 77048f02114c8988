"""Argument conversion: every mismatch is a TypeError raised before anything runs, on both builds."""

import pickle

import numpy as np
import pytest

import stimfield as sf
from stimfield.mesh import shells_mesh

N_TET = 3


def misaligned(a, offset=1):
    """A writable C-contiguous copy of ``a`` whose data starts ``offset`` bytes past a 16-byte boundary."""
    raw = np.zeros(a.nbytes + 16 + offset, dtype=np.uint8)
    start = -raw.ctypes.data % 16 + offset
    out = raw[start:start + a.nbytes].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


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
    ("misaligned float64", "nodes_mm", misaligned),
    ("misaligned int32", "tet_nodes", lambda a: misaligned(a, 2)),
    ("misaligned output", "g", lambda a: misaligned(a, 4)),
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



def test_views_aligned_to_their_element_are_accepted(backend):
    """Only element alignment is required: a float64 array 8 bytes past a 16-byte boundary converts."""
    args = {k: misaligned(v, v.itemsize) for k, v in _valid().items()}
    assert all(a.flags.aligned and a.ctypes.data % 16 for a in args.values())
    backend.mod.p1_gradients(**{k: backend.wrap(v) for k, v in args.items()}, stream=0)
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()


def unpickled_misaligned(obj):
    """``obj`` through pickle with its arrays' buffers out of band, each handed back one byte off alignment: what a
    Dask worker can get when it unpacks arrays from a message."""
    buffers = []
    data = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
    shifted = [memoryview(bytearray(1) + bytes(b.raw()))[1:] for b in buffers]
    return pickle.loads(data, buffers=shifted)


def test_the_package_hands_the_module_aligned_copies(running_backend):
    """A head mesh, coil and placements whose arrays are misaligned give the run of their aligned originals."""
    from run_support import COIL, scalp_placements

    nodes, tets, shell = shells_mesh((80.0, 88.0, 95.0), [1, 1, 1])
    head = sf.from_arrays(nodes, tets, shell + 1, {1: 0.275, 2: 0.01, 3: 0.465}, units="mm")
    placements = scalp_placements(3)
    moved_head, moved_coil, moved_placements = unpickled_misaligned((head, COIL, placements))
    assert not moved_head.nodes_mm.flags.aligned and not moved_head.tets.flags.aligned

    options = dict(backend=running_backend, recovery="spr", coarse_size=100)
    reference = sf.Model(head, **options).run(COIL, placements, progress=False)
    result = sf.Model(moved_head, **options).run(moved_coil, moved_placements, progress=False)
    np.testing.assert_array_equal(result.residuals, reference.residuals)
    for i in range(len(placements)):
        np.testing.assert_array_equal(result.element_field(i), reference.element_field(i))
