"""assemble_stiffness_values and l1_dinv."""

import numpy as np
import pytest

from assembly_support import coo_stiffness, incident_pattern, numpy_gradients
from stimfield.mesh import box_mesh, node_to_corner_csr, shells_mesh


def assemble(cpu, g, scale, tets, ptr, idx, indptr, indices, stream=0):
    data = np.full(len(indices), np.nan)  # every entry must be written
    cpu.assemble_stiffness_values(g, scale, tets, ptr, idx, indptr, indices, data, stream)
    cpu.runtime.stream_synchronize(stream)
    return data


def device_gradients(cpu, nodes, tets):
    g = np.empty((len(tets), 4, 3))
    vols = np.empty(len(tets))
    cpu.p1_gradients(nodes, tets, g, vols, 0)
    cpu.runtime.stream_synchronize(0)
    return g, vols


@pytest.mark.parametrize("shuffle_seed", [None, 3], ids=["sorted corners", "shuffled corners"])
@pytest.mark.parametrize("mesh", ["box", "shells"])
def test_matches_float64_coo_assembly(cpu, mesh, shuffle_seed):
    if mesh == "box":
        nodes, tets = box_mesh(5, jitter=0.25, seed=9)
    else:
        nodes, tets, _ = shells_mesh([4.0, 6.0], [2, 1])
    n = len(nodes)
    rng = np.random.default_rng(4)
    g, vols = device_gradients(cpu, nodes, tets)
    scale = vols * rng.uniform(0.1, 2.0, len(tets))  # conductivity times volume
    ptr, idx = node_to_corner_csr(tets, n, shuffle_seed=shuffle_seed)
    out_ptr = np.empty(n + 1, np.int32)
    indices = np.empty(cpu.count_incident_node_csr(tets, ptr, idx, out_ptr, 0), np.int32)
    cpu.fill_incident_node_csr(tets, ptr, idx, out_ptr, indices, 0)
    cpu.runtime.stream_synchronize(0)  # the fill returns before its kernel has run
    stream = cpu.runtime.stream_create(non_blocking=True)
    try:
        data = assemble(cpu, g, scale, tets, ptr, idx, out_ptr, indices, stream)
        again = assemble(cpu, g, scale, tets, ptr, idx, out_ptr, indices, stream)
    finally:
        cpu.runtime.stream_destroy(stream)
    assert again.tobytes() == data.tobytes()

    # Independent float64 reference: NumPy gradients, SciPy COO to CSR.
    g_ref, _ = numpy_gradients(nodes, tets)
    ref = coo_stiffness(g_ref, scale, tets, n)
    assert np.array_equal(ref.indptr, out_ptr) and np.array_equal(ref.indices, indices)
    row_scale = np.repeat(np.abs(ref).max(axis=1).toarray().ravel(), np.diff(ref.indptr))
    assert np.abs(data - ref.data).max() / row_scale.min() < 1e-12
    np.testing.assert_allclose(data, ref.data, rtol=1e-12, atol=1e-12 * row_scale.max())
    # Rows of a stiffness matrix sum to zero.
    assert np.abs(np.add.reduceat(data, out_ptr[:-1])).max() < 1e-12 * row_scale.max()


def test_one_and_two_tetrahedra(cpu):
    nodes = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]], dtype=np.float64)
    # One tetrahedron, scale 1: the Gram matrix of its four gradients.
    one = np.array([[0, 1, 2, 3]], dtype=np.int32)
    g, _ = device_gradients(cpu, nodes[:4], one)
    ptr, idx = node_to_corner_csr(one)
    indptr, indices = incident_pattern(one, 4)
    data = assemble(cpu, g, np.ones(1), one, ptr, idx, indptr, indices)
    assert np.array_equal(data.reshape(4, 4), g[0] @ g[0].T)
    assert np.abs(data.reshape(4, 4).sum(axis=1)).max() < 1e-9
    # Two tetrahedra sharing face (1, 2, 3), the second one's corners listed first.
    two = np.array([[0, 1, 2, 3], [4, 3, 2, 1]], dtype=np.int32)
    g, _ = device_gradients(cpu, nodes, two)
    scale = np.array([2.0, 0.5])
    ptr, idx = node_to_corner_csr(two, shuffle_seed=2)
    indptr, indices = incident_pattern(two, 5)
    data = assemble(cpu, g, scale, two, ptr, idx, indptr, indices)
    dense = np.zeros((5, 5))
    for t in range(2):
        dense[np.ix_(two[t], two[t])] += scale[t] * g[t] @ g[t].T
    expected = dense[np.repeat(np.arange(5), np.diff(indptr)), indices]
    np.testing.assert_allclose(data, expected, rtol=1e-14)
    assert len(data) == 23


def test_empty_segment_gets_zero_row(cpu):
    # Node 2 is in no tetrahedron; its row in the pattern holds a diagonal entry, which is zeroed.
    nodes = np.array([[0, 0, 0], [1, 0, 0], [9, 9, 9], [0, 1, 0], [0, 0, 1]], dtype=np.float64)
    tets = np.array([[0, 1, 3, 4]], dtype=np.int32)
    g, _ = device_gradients(cpu, nodes, tets)
    ptr, idx = node_to_corner_csr(tets, 5)
    indptr, indices = incident_pattern(tets, 5)
    indptr = np.concatenate([indptr[:3], indptr[3:] + 1]).astype(np.int32)
    indices = np.insert(indices, indptr[2], 2).astype(np.int32)
    data = assemble(cpu, g, np.ones(1), tets, ptr, idx, indptr, indices)
    assert data[indptr[2]] == 0.0
    assert np.isfinite(data).all() and np.abs(data).max() > 1e5


def test_no_rows(backend):
    w = backend.wrap
    z = np.zeros
    args = [z((0, 4, 3)), z(0), z((0, 4), np.int32), z(1, np.int32), z(0, np.int32), z(1, np.int32),
            z(0, np.int32), z(0)]
    assert backend.mod.assemble_stiffness_values(*map(w, args), 0) is None


# ---- host body against the kernel on fibers (CPU build) -------------------------------------


def _broken_patterns(indptr, indices):
    """Patterns outside the contract, on which the host body must still give the kernel's bits:
    row 0 without one of its columns, row 1 with two columns swapped, row 2 with a duplicate column
    and a column past the last row."""
    rows = [indices[indptr[i]:indptr[i + 1]].tolist() for i in range(len(indptr) - 1)]
    rows[0] = rows[0][:1] + rows[0][2:]
    rows[1][0], rows[1][1] = rows[1][1], rows[1][0]
    rows[2] = rows[2][:1] + rows[2] + [len(rows) + 5]
    broken_ptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int32)
    return broken_ptr, np.concatenate(rows).astype(np.int32)


@pytest.mark.parametrize("mesh", ["box, shuffled corners", "shells", "empty segment", "broken patterns"])
def test_host_body_equals_fiber_execution(backend, mesh):
    if backend.name != "cpu":
        pytest.skip("host bodies exist in the CPU build only")
    if mesh == "shells":
        nodes, tets, _ = shells_mesh([4.0, 6.0], [2, 1])
    elif mesh == "empty segment":
        nodes = np.array([[0, 0, 0], [1, 0, 0], [9, 9, 9], [0, 1, 0], [0, 0, 1]], dtype=np.float64)
        tets = np.array([[0, 1, 3, 4]], dtype=np.int32)
    else:
        nodes, tets = box_mesh(5, jitter=0.25, seed=9)
    n = len(nodes)
    g, vols = device_gradients(backend.mod, nodes, tets)
    scale = vols * np.random.default_rng(4).uniform(0.1, 2.0, len(tets))
    ptr, idx = node_to_corner_csr(tets, n, shuffle_seed=3)
    indptr, indices = incident_pattern(tets, n)
    if mesh == "broken patterns":
        indptr, indices = _broken_patterns(indptr, indices)
    results = []
    for enabled in (False, True):
        with backend.runtime.host_bodies(enabled):
            results.append(assemble(backend.mod, g, scale, tets, ptr, idx, indptr, indices))
    assert results[1].tobytes() == results[0].tobytes()


# ---- l1_dinv ------------------------------------------------------------------------------

# (case, row as [(column, value)], expected dinv) for row index 1 of a three-row matrix
L1_ROWS = [
    ("diagonal first", [(1, 4.0), (0, -1.0), (2, -1.0)], np.float32(1) / np.float32(6)),
    ("negative diagonal", [(1, -4.0), (2, 1.0)], np.float32(-1) / np.float32(5)),
    ("empty row", [], 1.0),
    ("row of zeros", [(0, 0.0), (1, 0.0)], 1.0),
    ("no diagonal", [(0, -3.0), (2, -1.0)], np.float32(1) / np.float32(4)),
    ("last diagonal wins", [(1, -2.0), (0, 1.0), (1, 3.0)], np.float32(1) / np.float32(6)),
    ("negative last diagonal", [(1, 2.0), (1, -3.0)], np.float32(-1) / np.float32(5)),
    ("nan", [(1, np.nan), (0, 1.0)], np.nan),
]


@pytest.mark.parametrize("case, row, expected", L1_ROWS, ids=[c[0] for c in L1_ROWS])
def test_l1_worked_rows(cpu, case, row, expected):
    # Rows 0 and 2 stay fixed around the row under test.
    rows = [[(0, 2.0), (1, -1.0)], row, [(2, -0.5)]]
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int32)
    indices = np.array([c for r in rows for c, _ in r], dtype=np.int32)
    data = np.array([v for r in rows for _, v in r], dtype=np.float32)
    dinv = np.full(3, 99.0, dtype=np.float32)
    cpu.l1_dinv(indptr, indices, data, dinv, 0)
    cpu.runtime.stream_synchronize(0)
    np.testing.assert_array_equal(dinv, np.array([1 / 3, expected, -2.0], dtype=np.float32))


def test_l1_matches_sequential_float32(cpu):
    rng = np.random.default_rng(2)
    n = 600  # three blocks, the last partial
    lengths = rng.integers(0, 12, n)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
    indices = rng.integers(0, n, indptr[-1]).astype(np.int32)
    data = rng.normal(size=indptr[-1]).astype(np.float32)
    diag_at = indptr[:-1][lengths > 0]
    indices[diag_at] = np.flatnonzero(lengths > 0)  # most rows have their diagonal first
    dinv = np.empty(n, np.float32)
    cpu.l1_dinv(indptr, indices, data, dinv, 0)
    cpu.runtime.stream_synchronize(0)
    expected = np.empty(n, np.float32)
    for i in range(n):
        s, diag = np.float32(0), np.float32(0)
        for p in range(indptr[i], indptr[i + 1]):
            s = np.float32(s + abs(data[p]))
            if indices[p] == i:
                diag = data[p]
        expected[i] = 1 if s == 0 else np.float32(1) / (-s if diag < 0 else s)
    assert dinv.tobytes() == expected.tobytes()


@pytest.mark.parametrize(
    "n_dinv, n_data, message",
    [(2, 4, "dinv must have one entry per row"), (4, 4, "dinv must have one entry per row"),
     (3, 3, "indices and data must have one entry per nonzero"), (2, 3, "dinv must have one entry per row")],
)
def test_l1_validation(backend, n_dinv, n_data, message):
    w = backend.wrap
    args = [np.zeros(4, np.int32), np.zeros(4, np.int32), np.zeros(n_data, np.float32),
            np.zeros(n_dinv, np.float32)]
    with pytest.raises(ValueError, match=f"^{message}$"):
        backend.mod.l1_dinv(*map(w, args), 0)


def test_missing_column_stays_inside_its_row(cpu):
    # Outside the contract, but no write may leave the row: the last row lacks its largest column.
    tets = np.array([[0, 1, 2, 3]], dtype=np.int32)
    g, _ = device_gradients(cpu, np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float64), tets)
    ptr, idx = node_to_corner_csr(tets)
    indptr = np.array([0, 4, 8, 12, 15], dtype=np.int32)
    indices = np.array([0, 1, 2, 3] * 3 + [0, 1, 2], dtype=np.int32)
    storage = np.full(16, 12345.0)
    data = storage[:15]
    cpu.assemble_stiffness_values(g, np.ones(1), tets, ptr, idx, indptr, indices, data, 0)
    cpu.runtime.stream_synchronize(0)
    assert storage[15] == 12345.0
    assert np.array_equal(data[:12], (g[0] @ g[0].T)[:3].ravel())
