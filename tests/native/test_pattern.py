"""count/fill_incident_node_csr and count/fill_patch_csr."""

import re

import numpy as np
import pytest

from assembly_support import clean_runtime, cuda_error, failing_call, fan_tets, incident_pattern  # noqa: F401
from recovery_meshes import patch_csr
from stimfield.mesh import box_mesh, node_to_corner_csr, shells_mesh

SENTINEL = -7


def incident(cpu, tets, ptr, idx, stream=0):
    out_ptr = np.full(len(ptr), SENTINEL, dtype=np.int32)
    nnz = cpu.count_incident_node_csr(tets, ptr, idx, out_ptr, stream)
    out_idx = np.full(nnz, SENTINEL, dtype=np.int32)
    cpu.fill_incident_node_csr(tets, ptr, idx, out_ptr, out_idx, stream)
    cpu.runtime.stream_synchronize(stream)
    return nnz, out_ptr, out_idx


def patch(cpu, r1_ptr, r1_idx, neighbour, min_nodes):
    out_ptr = np.full(len(r1_ptr), SENTINEL, dtype=np.int32)
    nnz = cpu.count_patch_csr(r1_ptr, r1_idx, neighbour, min_nodes, out_ptr, 0)
    out_idx = np.full(nnz, SENTINEL, dtype=np.int32)
    cpu.fill_patch_csr(r1_ptr, r1_idx, neighbour, min_nodes, out_ptr, out_idx, 0)
    cpu.runtime.stream_synchronize(0)
    return nnz, out_ptr, out_idx


@pytest.mark.parametrize("shuffle_seed", [None, 11], ids=["sorted corners", "shuffled corners"])
@pytest.mark.parametrize("mesh", ["box", "shells"])
def test_incident_pattern_is_scipys_stiffness_pattern(cpu, mesh, shuffle_seed):
    if mesh == "box":
        nodes, tets = box_mesh(5, jitter=0.25, seed=2)  # 216 nodes: 54 four-warp blocks
    else:
        nodes, tets, _ = shells_mesh([5.0, 8.0], [2, 1])
    ptr, idx = node_to_corner_csr(tets, len(nodes), shuffle_seed=shuffle_seed)
    stream = cpu.runtime.stream_create(non_blocking=True)
    try:
        first = incident(cpu, tets, ptr, idx, stream)
        again = incident(cpu, tets, ptr, idx, stream)
    finally:
        cpu.runtime.stream_destroy(stream)
    indptr, indices = incident_pattern(tets, len(nodes))
    nnz, out_ptr, out_idx = first
    assert nnz == len(indices)
    assert np.array_equal(out_ptr, indptr) and np.array_equal(out_idx, indices)
    # Same inputs, same nnz, offsets and columns.
    assert again[0] == nnz and np.array_equal(again[1], out_ptr) and np.array_equal(again[2], out_idx)


TWO_TETS = [[0, 1, 2, 3], [1, 2, 3, 4]]  # share face (1, 2, 3)
SMALL = [
    # (case, tets, n_nodes, expected rows)
    ("one tet", [[0, 1, 2, 3]], 4, [[0, 1, 2, 3]] * 4),
    ("two tets", TWO_TETS, 5, [[0, 1, 2, 3], [0, 1, 2, 3, 4], [0, 1, 2, 3, 4], [0, 1, 2, 3, 4], [1, 2, 3, 4]]),
    # Node 2 and the last two nodes belong to no tetrahedron: empty rows between full ones.
    ("empty segments", [[3, 1, 0, 4], [1, 4, 3, 5]], 8,
     [[0, 1, 3, 4], [0, 1, 3, 4, 5], [], [0, 1, 3, 4, 5], [0, 1, 3, 4, 5], [1, 3, 4, 5], [], []]),
]


@pytest.mark.parametrize("case, tets, n_nodes, rows", SMALL, ids=[c[0] for c in SMALL])
def test_small_meshes(cpu, case, tets, n_nodes, rows):
    tets = np.array(tets, dtype=np.int32)
    ptr, idx = node_to_corner_csr(tets, n_nodes, shuffle_seed=1)
    nnz, out_ptr, out_idx = incident(cpu, tets, ptr, idx)
    assert nnz == sum(map(len, rows))
    assert np.array_equal(out_ptr, np.concatenate([[0], np.cumsum([len(r) for r in rows])]))
    assert [out_idx[out_ptr[v]:out_ptr[v + 1]].tolist() for v in range(n_nodes)] == rows


def test_no_segments(backend):
    # n_seg = 0 launches nothing (so it runs on the CUDA build without a GPU) and leaves out_ptr alone.
    w = backend.wrap
    tets, ptr, idx = np.zeros((0, 4), np.int32), np.zeros(1, np.int32), np.zeros(0, np.int32)
    out_ptr = np.full(1, SENTINEL, dtype=np.int32)
    out_idx = np.zeros(0, np.int32)
    assert backend.mod.count_incident_node_csr(w(tets), w(ptr), w(idx), w(out_ptr), 0) == 0
    assert backend.mod.fill_incident_node_csr(w(tets), w(ptr), w(idx), w(out_ptr), w(out_idx), 0) is None
    assert backend.mod.count_patch_csr(w(ptr), w(idx), w(idx), 3, w(out_ptr), 0) == 0
    assert backend.mod.fill_patch_csr(w(ptr), w(idx), w(idx), 3, w(out_ptr), w(out_idx), 0) is None
    assert out_ptr[0] == SENTINEL


# A hub node in n tetrahedra has 4 n candidates: 512 is the widest segment of
# the four-warp blocks (P = 2048), 513 the narrowest of the one-warp blocks
# (P = 4096), 2048 the widest accepted (P = 8192).
@pytest.mark.parametrize("n_tet", [512, 513, 2048])
def test_wide_segments(cpu, clean_runtime, n_tet):
    tets = fan_tets(n_tet)
    n_nodes = n_tet + 4  # the last node is in no tetrahedron
    ptr, idx = node_to_corner_csr(tets, n_nodes, shuffle_seed=4)
    nnz, out_ptr, out_idx = incident(cpu, tets, ptr, idx)
    indptr, indices = incident_pattern(tets, n_nodes)
    assert np.array_equal(out_ptr, indptr) and np.array_equal(out_idx, indices)
    assert np.array_equal(out_idx[: out_ptr[1]], np.arange(n_tet + 3))


def test_capacity_limit(cpu, clean_runtime):
    tets = fan_tets(2049)  # 8196 candidates at the hub
    ptr, idx = node_to_corner_csr(tets)
    out_ptr = np.full(len(ptr), SENTINEL, dtype=np.int32)
    out_idx = np.full(10, SENTINEL, dtype=np.int32)
    message = (r"^pattern: a segment of 8196 candidates does not fit in shared memory; the mesh has a node of "
               r"implausible valence$")
    with pytest.raises(ValueError, match=message):
        cpu.count_incident_node_csr(tets, ptr, idx, out_ptr, 0)
    with pytest.raises(ValueError, match=message):
        cpu.fill_incident_node_csr(tets, ptr, idx, out_ptr, out_idx, 0)
    # The same limit through the patch policy: one slot whose neighbours' rings total 9000 nodes.
    r1_ptr = np.array([0, 3, 3003, 6003, 9003], dtype=np.int32)
    r1_idx = np.concatenate([[1, 2, 3], np.arange(9000)]).astype(np.int32)
    neighbour = np.concatenate([[1, 2, 3], np.zeros(9000)]).astype(np.int32)
    message = message.replace("8196", "9000")
    with pytest.raises(ValueError, match=message):
        cpu.count_patch_csr(r1_ptr, r1_idx, neighbour, 4, out_ptr[:5].copy(), 0)
    with pytest.raises(ValueError, match=message):
        cpu.fill_patch_csr(r1_ptr, r1_idx, neighbour, 4, out_ptr[:5].copy(), out_idx, 0)
    cpu.runtime.device_synchronize()
    assert (out_ptr == SENTINEL).all() and (out_idx == SENTINEL).all()


def check_patch(cpu, r1_ptr, r1_idx, neighbour, min_nodes):
    ref_ptr, ref_idx = patch_csr(r1_ptr, r1_idx, neighbour, min_nodes)
    rows = [ref_idx[ref_ptr[s]:ref_ptr[s + 1]].tolist() for s in range(len(ref_ptr) - 1)]
    nnz, out_ptr, out_idx = patch(cpu, r1_ptr, r1_idx, neighbour, min_nodes)
    assert nnz == sum(map(len, rows))
    assert np.array_equal(out_ptr, np.concatenate([[0], np.cumsum([len(r) for r in rows])]))
    assert [out_idx[out_ptr[s]:out_ptr[s + 1]].tolist() for s in range(len(rows))] == rows
    again = patch(cpu, r1_ptr, r1_idx, neighbour, min_nodes)
    assert np.array_equal(again[1], out_ptr) and np.array_equal(again[2], out_idx)
    return rows


@pytest.mark.parametrize("min_nodes", [-5, 0, 12, 100])
def test_patch_of_mesh_rings(cpu, min_nodes):
    # Slots are nodes and a ring entry's neighbour is the node itself, so a grown row is the second ring.
    _, tets = box_mesh(4, jitter=0.2, seed=5)
    n_nodes = int(tets.max()) + 1
    r1_ptr, r1_idx = incident_pattern(tets, n_nodes)
    rows = check_patch(cpu, r1_ptr, r1_idx, r1_idx, min_nodes)
    own = [r1_idx[r1_ptr[s]:r1_ptr[s + 1]].tolist() for s in range(n_nodes)]
    if min_nodes <= 0:
        assert rows == own
    if min_nodes == 100:  # larger than every ring: every row is the union of the neighbours' rings
        a = np.zeros((n_nodes, n_nodes), dtype=np.int64)
        for s, ring in enumerate(own):
            a[s, ring] = 1
        assert rows == [np.flatnonzero(r).tolist() for r in a @ a]


def test_patch_of_random_rings(cpu):
    # Rings up to 60 nodes (two gather rounds) with random neighbour slots and empty rings; grown
    # rows reach thousands of candidates, so both launch shapes run.
    rng = np.random.default_rng(8)
    n_slots, n_nodes = 150, 5000
    sizes = rng.integers(0, 61, n_slots)
    sizes[[0, 17, 149]] = 0
    r1_ptr = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int32)
    r1_idx = np.concatenate([np.sort(rng.choice(n_nodes, s, replace=False)) for s in sizes]).astype(np.int32)
    neighbour = rng.integers(0, n_slots, len(r1_idx)).astype(np.int32)
    for min_nodes in (0, 30, 61):
        check_patch(cpu, r1_ptr, r1_idx, neighbour, min_nodes)


def _shapes(fn, n_seg=3, out_len=None, neighbour_len=None):
    """Arguments of fn with n_seg segments and the given out_ptr / neighbour lengths."""
    z = np.zeros
    out_ptr = z(n_seg + 1 if out_len is None else out_len, np.int32)
    if fn.endswith("incident_node_csr"):
        args = [z((2, 4), np.int32), z(n_seg + 1, np.int32), z(8, np.int32), out_ptr]
    else:
        args = [z(n_seg + 1, np.int32), z(6, np.int32), z(6 if neighbour_len is None else neighbour_len, np.int32),
                4, out_ptr]
    if fn.startswith("fill"):
        args.append(z(4, np.int32))
    return args


VALIDATION = [
    ("count_incident_node_csr", dict(out_len=3), "ptr and out_ptr must both be n_seg + 1"),
    ("fill_incident_node_csr", dict(out_len=5), "ptr and out_ptr must both be n_seg + 1"),
    ("count_patch_csr", dict(neighbour_len=5), "neighbour must have one entry per first-ring node"),
    ("count_patch_csr", dict(out_len=3), "r1_ptr and out_ptr must both be n_slots + 1"),
    ("count_patch_csr", dict(out_len=3, neighbour_len=7), "neighbour must have one entry per first-ring node"),
    ("fill_patch_csr", dict(neighbour_len=5), "neighbour must have one entry per first-ring node"),
    ("fill_patch_csr", dict(out_len=5), "r1_ptr and out_ptr must both be n_slots + 1"),
]


@pytest.mark.parametrize("fn, shape, condition", VALIDATION)
def test_validation(backend, fn, shape, condition):
    args = _shapes(fn, **shape)
    with pytest.raises(ValueError, match="^" + re.escape(f"{fn}: {condition}") + "$"):
        getattr(backend.mod, fn)(*(backend.wrap(a) if isinstance(a, np.ndarray) else a for a in args), 0)


# (runtime operation, what-string of the step whose call of it fails, error code)
COUNT_FAILURES = [
    ("cudaMalloc", "widest segment", 2),
    ("cudaMemsetAsync", "memset(widest segment)", 2),
    ("cudaLaunchKernel", "widest segment launch", 9),
    ("cudaGetLastError", "widest segment launch", 719),
    ("cudaMemcpyAsync", "copy(widest segment)", 1),
    ("cudaStreamSynchronize", "sync(widest segment)", 700),
    ("cudaMalloc", "row counts", 2),
    ("cudaLaunchKernel", "segment unique launch", 9),
    ("cudaMemsetAsync", "memset(total)", 2),
    ("cudaMalloc", "scan scratch", 2),
    ("cudaMemcpyAsync", "copy(nnz)", 1),
    ("cudaStreamSynchronize", "sync(nnz)", 700),
]
FILL_LAUNCH = ("cudaLaunchKernel", "segment unique launch", 9)
FILL_FAILURES = COUNT_FAILURES[:6] + [FILL_LAUNCH]  # the widest-segment steps come before the fill's launch


def failure_ids(table):
    return [f"{op}:{what}" for op, what, _ in table]


@pytest.mark.parametrize("op, what, code", COUNT_FAILURES, ids=failure_ids(COUNT_FAILURES))
def test_count_failures(cpu, clean_runtime, op, what, code):
    _, tets = box_mesh(2)
    ptr, idx = node_to_corner_csr(tets)
    count = lambda: lambda: cpu.count_incident_node_csr(tets, ptr, idx, np.zeros(len(ptr), np.int32), 0)
    nth = failing_call(clean_runtime, op, what, count, code)
    out_ptr = np.full(len(ptr), SENTINEL, dtype=np.int32)
    clean_runtime.inject_failure(op, nth, code)
    with pytest.raises(RuntimeError) as info:
        cpu.count_incident_node_csr(tets, ptr, idx, out_ptr, 0)
    assert str(info.value) == cuda_error(cpu, "pattern", what, code)


@pytest.mark.parametrize("op, what, code", FILL_FAILURES, ids=failure_ids(FILL_FAILURES))
def test_fill_failures(cpu, clean_runtime, op, what, code):
    _, tets = box_mesh(2)
    ptr, idx = node_to_corner_csr(tets)
    nnz, out_ptr, _ = incident(cpu, tets, ptr, idx)
    fill = lambda: lambda: cpu.fill_incident_node_csr(tets, ptr, idx, out_ptr, np.zeros(nnz, np.int32), 0)
    nth = failing_call(clean_runtime, op, what, fill, code)
    out_idx = np.full(nnz, SENTINEL, dtype=np.int32)
    clean_runtime.inject_failure(op, nth, code)
    with pytest.raises(RuntimeError) as info:
        cpu.fill_incident_node_csr(tets, ptr, idx, out_ptr, out_idx, 0)
    assert str(info.value) == cuda_error(cpu, "pattern", what, code)
    if (op, what, code) != FILL_LAUNCH:  # failed before the fill was launched
        cpu.runtime.device_synchronize()
        assert (out_idx == SENTINEL).all()


def test_patch_failure_tag(cpu, clean_runtime):
    r1_ptr, r1_idx = incident_pattern(np.array([[0, 1, 2, 3]], dtype=np.int32), 4)
    out_ptr = np.zeros(5, np.int32)
    count = lambda: lambda: cpu.count_patch_csr(r1_ptr, r1_idx, r1_idx, 5, out_ptr, 0)
    nth = failing_call(clean_runtime, "cudaMalloc", "row counts", count)
    clean_runtime.inject_failure("cudaMalloc", nth)
    with pytest.raises(RuntimeError) as info:
        cpu.count_patch_csr(r1_ptr, r1_idx, r1_idx, 5, out_ptr, 0)
    assert str(info.value) == cuda_error(cpu, "pattern", "row counts", 2)


@pytest.mark.parametrize("what, occurrence, found", [("no such step", 1, 0), ("row counts", 2, 1)])
def test_failing_call_names_what_no_call_reports(cpu, clean_runtime, what, occurrence, found):
    """The failure tables' probe stops where the operation has no more calls and says what it saw."""
    r1_ptr, r1_idx = incident_pattern(np.array([[0, 1, 2, 3]], dtype=np.int32), 4)
    count = lambda: lambda: cpu.count_patch_csr(r1_ptr, r1_idx, r1_idx, 5, np.zeros(5, np.int32), 0)
    message = f"cudaMalloc: {found} of its calls report {what!r}, not {occurrence}; its failed calls reported ["
    with pytest.raises(pytest.fail.Exception, match="^" + re.escape(message)):
        failing_call(clean_runtime, "cudaMalloc", what, count, occurrence=occurrence)


# ---- host bodies against the kernels on fibers (CPU build) --------------------------------------


def _incident_case(tets, n_nodes, shuffle_seed):
    tets = np.asarray(tets, dtype=np.int32)
    ptr, idx = node_to_corner_csr(tets, n_nodes, shuffle_seed=shuffle_seed)
    return lambda mod: incident(mod, tets, ptr, idx)


def _random_rings_case(min_nodes, outside=False):
    rng = np.random.default_rng(8)
    sizes = rng.integers(0, 61, 150)
    sizes[[0, 17, 149]] = 0
    r1_ptr = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int32)
    r1_idx = np.concatenate([np.sort(rng.choice(5000, s, replace=False)) for s in sizes]).astype(np.int32)
    if outside:  # every fifth entry far from the node indices, repeated across rings
        r1_idx[::5] = rng.choice(OUTSIDE_VALUES, len(r1_idx[::5]))
    neighbour = rng.integers(0, 150, len(r1_idx)).astype(np.int32)
    return lambda mod: patch(mod, r1_ptr, r1_idx, neighbour, min_nodes)


# Values the host bodies keep apart from their table of node indices, mixed with ordinary ones.
OUTSIDE_VALUES = [np.iinfo(np.int32).min, -3, -1, 1 << 24, (1 << 24) + 70, np.iinfo(np.int32).max]


def _outside_values_case():
    tets = np.array([[0, 1 << 24, -1, 5], [np.iinfo(np.int32).max, 0, (1 << 24) - 1, -1],
                     [-3, 1 << 24, 5, np.iinfo(np.int32).min]], dtype=np.int32)
    ptr = np.array([0, 2, 2, 5, 6], dtype=np.int32)
    idx = np.array([0, 5, 1, 8, 11, 9], dtype=np.int32)  # corners; segment 1 is empty
    return lambda mod: incident(mod, tets, ptr, idx)


HOST_BODY_CASES = {
    "one tet": lambda: _incident_case([[0, 1, 2, 3]], 4, 1),
    "empty segments": lambda: _incident_case(SMALL[2][1], 8, 1),
    "box, shuffled corners": lambda: _incident_case(box_mesh(5, jitter=0.25, seed=2)[1], 216, 11),
    "hub of 513 (one-warp blocks)": lambda: _incident_case(fan_tets(513), 517, 4),
    "hub of 2048 (widest accepted)": lambda: _incident_case(fan_tets(2048), 2052, 4),
    "rings, own": lambda: _random_rings_case(0),
    "rings, some grown": lambda: _random_rings_case(30),
    "rings, all grown": lambda: _random_rings_case(61),
    "rings, values outside the node range": lambda: _random_rings_case(30, outside=True),
    "tets, values outside the node range": _outside_values_case,
}


@pytest.mark.parametrize("case", HOST_BODY_CASES)
def test_host_bodies_equal_fiber_execution(backend, case):
    if backend.name != "cpu":
        pytest.skip("host bodies exist in the CPU build only")
    run = HOST_BODY_CASES[case]()
    with backend.runtime.host_bodies(False):
        reference = run(backend.mod)
    with backend.runtime.host_bodies(True):
        fast = run(backend.mod)
    assert fast[0] == reference[0]
    assert np.array_equal(fast[1], reference[1]) and np.array_equal(fast[2], reference[2])
