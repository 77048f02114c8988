"""rhs_assemble, rhs_assemble_staged and rhs_assemble_staged_block."""

import numpy as np
import pytest

from assembly_support import (  # noqa: F401
    clean_runtime, cuda_error, failing_call, host_body_paths, numpy_gradients, special_floats)
from stimfield.mesh import box_mesh, node_to_corner_csr

SINGLE = ("rhs_assemble", "rhs_assemble_staged")


def single(cpu, fn, dadt, g, neg_vc, ptr, idx, stream=0):
    b = np.full(len(ptr) - 1, np.nan, dtype=np.float32)
    getattr(cpu, fn)(dadt, g, neg_vc, ptr, idx, b, stream)
    cpu.runtime.stream_synchronize(stream)
    return b


def block(cpu, dadts, g, neg_vc, ptr, idx, stream=0):
    b = np.full((len(ptr) - 1, len(dadts)), np.nan, dtype=np.float32)
    cpu.rhs_assemble_staged_block(dadts, g, neg_vc, ptr, idx, b, stream)
    cpu.runtime.stream_synchronize(stream)
    return b


def test_one_tetrahedron(cpu):
    g = np.array([[[-1000, -1000, -1000], [1000, 0, 0], [0, 1000, 0], [0, 0, 1000]]], dtype=np.float32)
    dadt = np.array([[1, 0, 0]], dtype=np.float32)
    neg_vc = np.array([-1], dtype=np.float32)
    ptr, idx = node_to_corner_csr(np.array([[0, 1, 2, 3]]))
    expected = np.array([1000, -1000, 0, 0], dtype=np.float32)
    for fn in SINGLE:
        assert np.array_equal(single(cpu, fn, dadt, g, neg_vc, ptr, idx), expected)
    assert np.array_equal(block(cpu, (dadt,), g, neg_vc, ptr, idx)[:, 0], expected)


@pytest.fixture(scope="module")
def mesh_problem():
    """A jittered box with one node in no tetrahedron (node 0, shifted in), shuffled corners, 8 placements."""
    nodes, tets = box_mesh(4, jitter=0.25, seed=6)
    tets = tets + 1
    n_nodes = len(nodes) + 1
    g64, vols = numpy_gradients(nodes, tets - 1)
    rng = np.random.default_rng(12)
    neg_vc = (-vols * rng.uniform(0.1, 2.0, len(tets))).astype(np.float32)
    dadts = [rng.normal(size=(len(tets), 3)).astype(np.float32) for _ in range(8)]
    ptr, idx = node_to_corner_csr(tets, n_nodes, shuffle_seed=5)
    return dadts, np.ascontiguousarray(g64, dtype=np.float32), neg_vc, ptr, idx, tets


def reference(dadt, g, neg_vc, tets, n_nodes):
    contrib = neg_vc[:, None].astype(np.float64) * np.einsum("td,tcd->tc", dadt.astype(np.float64), g.astype(np.float64))
    return np.bincount(tets.ravel(), contrib.ravel(), minlength=n_nodes)


def test_single_entry_points(cpu, mesh_problem):
    dadts, g, neg_vc, ptr, idx, tets = mesh_problem
    stream = cpu.runtime.stream_create(non_blocking=True)
    try:
        for fn in SINGLE:
            b = single(cpu, fn, dadts[0], g, neg_vc, ptr, idx, stream)
            assert b[0] == 0.0  # the node without corners
            ref = reference(dadts[0], g, neg_vc, tets, len(b))
            assert np.abs(b - ref).max() < 1e-5 * np.abs(ref).max()
            assert single(cpu, fn, dadts[0], g, neg_vc, ptr, idx, stream).tobytes() == b.tobytes()
    finally:
        cpu.runtime.stream_destroy(stream)


@pytest.mark.parametrize("k", range(1, 9))
def test_block_columns_equal_single_calls(cpu, mesh_problem, k):
    dadts, g, neg_vc, ptr, idx, _ = mesh_problem
    b = block(cpu, dadts[:k], g, neg_vc, ptr, idx)
    for j in range(k):
        col = single(cpu, "rhs_assemble_staged", dadts[j], g, neg_vc, ptr, idx)
        assert np.ascontiguousarray(b[:, j]).tobytes() == col.tobytes()
    assert not b[0].any()
    assert block(cpu, tuple(dadts[:k]), g, neg_vc, ptr, idx).tobytes() == b.tobytes()


# (tetrahedra, nodes) of random corner-to-node maps: a part-filled block of corners and more nodes than
# corners (empty segments); exactly one block of corners; many blocks, split over the worker threads.
HOST_BODY_SIZES = [(1, 7), (64, 40), (3001, 900)]


@pytest.mark.parametrize("kind", ["zeros", "nonfinite"])
@pytest.mark.parametrize("n_tet, n_nodes", HOST_BODY_SIZES)
@pytest.mark.parametrize("k", [1, 2, 3, 4, 5, 8])
def test_block_host_bodies_equal_the_kernels(backend, k, n_tet, n_nodes, kind):
    if backend.name != "cpu":
        pytest.skip("host bodies exist in the CPU build only")
    rng = np.random.default_rng(n_tet + k)
    tets = rng.integers(0, n_nodes, (n_tet, 4))
    ptr, idx = node_to_corner_csr(tets, n_nodes, shuffle_seed=1)
    dadts = [special_floats(rng, (n_tet, 3), kind) for _ in range(k)]
    g, neg_vc = special_floats(rng, (n_tet, 4, 3), kind), special_floats(rng, n_tet, kind)
    (b,) = host_body_paths(backend.runtime, lambda: [block(backend.mod, dadts, g, neg_vc, ptr, idx)])
    assert not np.isnan(b[ptr[:-1] == ptr[1:]]).any()  # empty segments are written (zero)


def _block_args(k, width):
    n_tet, n_nodes = 2, 5
    return ([np.zeros((n_tet, 3), np.float32)] * k, np.zeros((n_tet, 4, 3), np.float32),
            np.zeros(n_tet, np.float32), np.zeros(n_nodes + 1, np.int32), np.zeros(0, np.int32),
            np.zeros((n_nodes, width), np.float32))


@pytest.mark.parametrize("k, width", [(0, 0), (0, 1), (9, 9), (9, 8), (4, 3), (1, 2)])
def test_block_bad_list_sizes(backend, k, width):
    dadts, *rest = _block_args(k, width)
    with pytest.raises(ValueError, match=r"^rhs_assemble_staged_block: bad list sizes$"):
        backend.mod.rhs_assemble_staged_block([backend.wrap(a) for a in dadts], *map(backend.wrap, rest), 0)


def test_block_list_elements_are_not_converted(backend):
    dadts, *rest = _block_args(2, 2)
    bad = [backend.wrap(dadts[0]), backend.wrap(dadts[1].astype(np.float64))]
    with pytest.raises(TypeError):
        backend.mod.rhs_assemble_staged_block(bad, *map(backend.wrap, rest), 0)


# (entry point, runtime operation, what-string)
RHS_FAILURES = [
    ("rhs_assemble_staged", "cudaMallocAsync", "mallocAsync(q)"),
    ("rhs_assemble_staged", "cudaFreeAsync", "freeAsync(q)"),
    ("rhs_assemble_staged_block", "cudaMallocAsync", "mallocAsync(q_block)"),
    ("rhs_assemble_staged_block", "cudaFreeAsync", "freeAsync(q_block)"),
]


@pytest.mark.parametrize("fn, op, what", RHS_FAILURES)
def test_stream_ordered_failures(cpu, clean_runtime, mesh_problem, fn, op, what):
    dadts, g, neg_vc, ptr, idx, _ = mesh_problem
    n_nodes = len(ptr) - 1
    shape = (n_nodes, 3) if fn.endswith("block") else n_nodes
    first = dadts[:3] if fn.endswith("block") else dadts[0]
    assemble = lambda: lambda: getattr(cpu, fn)(first, g, neg_vc, ptr, idx, np.zeros(shape, np.float32), 0)
    nth = failing_call(clean_runtime, op, what, assemble)
    b = np.full(shape, np.nan, dtype=np.float32)
    clean_runtime.inject_failure(op, nth, 2)
    with pytest.raises(RuntimeError) as info:
        getattr(cpu, fn)(first, g, neg_vc, ptr, idx, b, 0)
    assert str(info.value) == cuda_error(cpu, "rhs", what, 2)
    clean_runtime.stream_synchronize(0)
    if op == "cudaMallocAsync":
        assert np.isnan(b).all()  # nothing was launched
    else:
        assert np.isfinite(b).all()  # the work ran; the temporary is still released (clean_runtime checks)


def test_empty_inputs(backend):
    # No nodes and no tetrahedra: nothing is launched, so this also runs on the CUDA build.
    w = backend.wrap
    dadt, g, neg_vc = np.zeros((0, 3), np.float32), np.zeros((0, 4, 3), np.float32), np.zeros(0, np.float32)
    ptr, idx, b = np.zeros(1, np.int32), np.zeros(0, np.int32), np.zeros(0, np.float32)
    if backend.name == "cpu":
        for fn in SINGLE:
            assert getattr(backend.mod, fn)(dadt, g, neg_vc, ptr, idx, b, 0) is None
        backend.mod.rhs_assemble_staged_block([dadt], g, neg_vc, ptr, idx, np.zeros((0, 1), np.float32), 0)
        backend.mod.runtime.stream_synchronize(0)
    else:
        assert backend.mod.rhs_assemble(w(dadt), w(g), w(neg_vc), w(ptr), w(idx), w(b), 0) is None
