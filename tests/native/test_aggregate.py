"""select_size4: aggregates equal the NumPy model exactly; argument errors; device failures."""

import numpy as np
import pytest
import scipy.sparse as sp

from aggregate_reference import aggregate_reference
from assembly_support import clean_runtime, coo_stiffness, cuda_error, failing_call, numpy_gradients  # noqa: F401
from stimfield.mesh import box_mesh


def csr(a):
    """(row_ptr, col_idx, values) of a SciPy matrix as int32/int32/float32, entries kept as stored."""
    a = sp.csr_matrix(a)
    return a.indptr.astype(np.int32), a.indices.astype(np.int32), a.data.astype(np.float32)


def path(n):
    return sp.diags([-np.ones(n - 1), 2 * np.ones(n), -np.ones(n - 1)], [-1, 0, 1])


def grid(nx, ny):
    return sp.kronsum(path(nx), path(ny))


def ring(n):
    """Every row has two neighbours of equal weight: only the tie-break hash separates them."""
    a = path(n).tolil()
    a[0, n - 1] = a[n - 1, 0] = -1.0
    return a


def fem_box():
    nodes, tets = box_mesh(4, jitter=0.25, seed=3)
    g, vols = numpy_gradients(nodes, tets)
    return coo_stiffness(g, vols, tets, len(nodes))


def from_rows(rows):
    """CSR from per-row lists of (column, value), in the order given (columns may be out of range)."""
    ptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
    col = np.array([c for r in rows for c, _ in r], np.int32)
    val = np.array([v for r in rows for _, v in r], np.float32)
    return ptr, col, val


def isolated_rows():
    # Rows 2 and 5 have only their diagonal or columns outside [0, n); the rest is a path.
    return from_rows([
        [(0, 2.0), (1, -1.0)],
        [(0, -1.0), (1, 2.0)],
        [(2, 3.0), (-1, -5.0), (7, -5.0)],
        [(3, 2.0), (4, -1.0)],
        [(3, -1.0), (4, 2.0), (6, -1.0)],
        [(5, 1.0)],
        [(4, -1.0), (6, 2.0)],
    ])


def diagonal_free_rows():
    # Row 1 has no diagonal; rows 3 and 4 have none and share an infinite weight; rows 6 and 7 have
    # none and a zero between them (NaN weight, never chosen); row 0 has an explicit zero neighbour.
    return from_rows([
        [(0, 4.0), (1, -1.0), (2, 0.0)],
        [(0, -1.0), (2, -1.0)],
        [(0, 0.0), (1, -1.0), (2, 4.0), (3, -2.0)],
        [(2, -2.0), (4, -1.0), (5, -0.5)],
        [(3, -1.0), (5, -3.0)],
        [(3, -0.5), (4, -3.0), (5, 6.0), (6, -1.0)],
        [(5, -1.0), (7, 0.0)],
        [(6, 0.0), (8, -1.0)],
        [(7, -1.0), (8, 1.0)],
    ])


def random_symmetric(n=300, seed=5):
    rng = np.random.default_rng(seed)
    a = sp.random(n, n, density=0.02, random_state=rng, data_rvs=lambda k: rng.normal(size=k))
    a = a + a.T + sp.diags(rng.uniform(-2.0, 4.0, n))
    return a


CASES = {
    "path": lambda: csr(path(37)),
    "grid": lambda: csr(grid(13, 11)),
    "fem box": lambda: csr(fem_box()),
    "equal weights": lambda: csr(ring(24)),
    "isolated rows": isolated_rows,
    "diagonal-free rows": diagonal_free_rows,
    "random symmetric": lambda: csr(random_symmetric()),
}


def select(cpu, row_ptr, col_idx, values):
    agg = np.full(len(row_ptr) - 1, -7, np.int32)
    count = cpu.select_size4(row_ptr, col_idx, values, agg)
    return agg, count


@pytest.fixture(scope="module")
def outcomes():
    """Reference result and trace of every case, computed once."""
    out = {}
    for name, make in CASES.items():
        info = {}
        out[name] = (make(), aggregate_reference(*make(), info=info), info)
    return out


@pytest.mark.parametrize("host_bodies", [True, False], ids=["host bodies", "fibers"])
@pytest.mark.parametrize("name", list(CASES))
def test_matches_reference(cpu, outcomes, name, host_bodies):
    args, (expected, expected_count), _ = outcomes[name]
    with cpu.runtime.host_bodies(host_bodies):
        agg, count = select(cpu, *args)
    assert count == expected_count
    np.testing.assert_array_equal(agg, expected)
    # Surjective onto 0 .. count-1.
    assert np.array_equal(np.unique(agg), np.arange(count))
    # The same call again gives the same map.
    np.testing.assert_array_equal(select(cpu, *args)[0], agg)


def test_cases_reach_every_ending(outcomes):
    """The table exercises multi-pass rounds, the leftover merge and a round 2 that closes every row."""
    infos = [info for _, _, info in outcomes.values()]
    assert any(i["leftover"] for i in infos)
    assert any(not i["leftover"] for i in infos)
    assert max(len(i["round1_counts"]) for i in infos) > 1
    assert max(len(i["round2_counts"]) for i in infos) > 1


def test_aggregates_of_about_four(cpu, outcomes):
    agg, count = select(cpu, *outcomes["grid"][0])
    sizes = np.bincount(agg)
    assert 2.5 < len(agg) / count <= 4.5 and sizes.max() <= 6


# Small matrices whose maps follow from the rules by hand (weights chosen so that no tie arises).
HAND_CASES = {
    # No diagonals: the weight is infinite and beats everything.
    "infinite weight pairs": ([[(1, -1.0)], [(0, -1.0)]], [0, 0]),
    # No diagonals and a zero between: the weight is NaN and never wins.
    "NaN weight never pairs": ([[(1, 0.0)], [(0, 0.0)]], [0, 1]),
    # An explicit zero is still an eligible partner.
    "zero weight pairs": ([[(0, 1.0), (1, 0.0)], [(0, 0.0), (1, 1.0)]], [0, 0]),
    # Only the diagonal and columns outside [0, n): alone, after both rounds.
    "isolated row": ([[(0, 2.0), (1, -1.0)], [(0, -1.0), (1, 2.0)], [(-1, 1.0), (2, 1.0), (3, 1.0)]], [0, 0, 1]),
    # Strong pairs (0, 1) and (2, 3) joined by a weak edge merge into one aggregate of four.
    "two pairs merge": (
        [[(0, 20.0), (1, -10.0)], [(0, -10.0), (1, 20.0), (2, -1.0)],
         [(1, -1.0), (2, 20.0), (3, -10.0)], [(2, -10.0), (3, 20.0)]],
        [0, 0, 0, 0],
    ),
}


@pytest.mark.parametrize("name", list(HAND_CASES))
def test_hand_cases(cpu, name):
    rows, expected = HAND_CASES[name]
    agg, count = select(cpu, *from_rows(rows))
    assert agg.tolist() == expected and count == max(expected) + 1


def test_no_nonzeros(cpu):
    agg, count = select(cpu, np.zeros(6, np.int32), np.zeros(0, np.int32), np.zeros(0, np.float32))
    assert count == 5
    np.testing.assert_array_equal(agg, np.arange(5))


def test_no_rows(backend, cpu):
    # n = 0 returns at once, without touching the stream: it also runs on the CUDA build.
    w = backend.wrap
    cpu.runtime.inject_failure("cudaStreamSynchronize", 1, 2)  # any wait would fail: there is no what-string
    try:
        count = backend.mod.select_size4(w(np.zeros(1, np.int32)), w(np.zeros(0, np.int32)),
                                         w(np.zeros(0, np.float32)), w(np.zeros(0, np.int32)))
    finally:
        cpu.runtime.clear_injected_failures()
    assert count == 0


@pytest.mark.parametrize(
    "n_ptr, n_col, n_val, n_agg, message",
    [
        (0, 0, 0, 0, "aggregates must have one entry per row"),
        (5, 3, 3, 5, "aggregates must have one entry per row"),
        (5, 3, 2, 3, "aggregates must have one entry per row"),  # checked first
        (5, 3, 2, 4, "col_idx and values must have one entry per nonzero"),
    ],
)
def test_argument_errors(backend, n_ptr, n_col, n_val, n_agg, message):
    w = backend.wrap
    agg = np.full(n_agg, -7, np.int32)
    with pytest.raises(ValueError, match=f"^{message}$"):
        backend.mod.select_size4(w(np.zeros(n_ptr, np.int32)), w(np.zeros(n_col, np.int32)),
                                 w(np.zeros(n_val, np.float32)), w(agg))
    assert (agg == -7).all()


def test_conversion_refused(backend):
    w = backend.wrap
    with pytest.raises(TypeError):
        backend.mod.select_size4(w(np.zeros(3, np.int32)), w(np.zeros(0, np.int32)), w(np.zeros(0, np.float64)),
                                 w(np.zeros(2, np.int32)))


# Path of 10 rows: two round-1 passes, three round-2 passes, then the leftover merge (asserted
# below); each of these six passes sets, copies and waits for the counter. Each entry: the runtime
# call that fails, the what-string its failure reports, and which of the calls reporting it fails.
PATH10_FAILURES = [
    ("cudaStreamSynchronize", "fault from work queued before this call", 1),
    ("cudaMallocAsync", "alloc aggregate scratch", 1),
    ("cudaLaunchKernel", "round 1 init launch", 1),  # the diagonal kernel
    ("cudaGetLastError", "round 1 init launch", 1),
    ("cudaMemsetAsync", "memset counter", 1),
    ("cudaGetLastError", "round 1 launch", 1),
    ("cudaMemcpyAsync", "copy counter", 1),
    ("cudaStreamSynchronize", "sync counter", 1),
    ("cudaStreamSynchronize", "sync counter", 2),  # second round-1 pass
    ("cudaGetLastError", "round 2 init launch", 1),
    ("cudaMemsetAsync", "memset counter", 3),  # first round-2 pass
    ("cudaGetLastError", "round 2 launch", 1),
    ("cudaGetLastError", "round 2 launch", 3),  # third round-2 pass
    ("cudaMemcpyAsync", "copy counter", 5),  # third round-2 pass
    ("cudaGetLastError", "leftover merge launch", 1),
    ("cudaMemsetAsync", "memset used", 1),
    ("cudaGetLastError", "mark used launch", 1),
    ("cudaGetLastError", "relabel launch", 1),
    ("cudaMemcpyAsync", "copy counter", 6),  # the leftover merge
    ("cudaStreamSynchronize", "sync counter", 6),  # the leftover merge
]


def test_failure_fixture_path():
    info = {}
    aggregate_reference(*csr(path(10)), info=info)
    assert (len(info["round1_counts"]), len(info["round2_counts"]), info["leftover"]) == (2, 3, True)


@pytest.mark.parametrize("op, what, occurrence", PATH10_FAILURES,
                         ids=[f"{op}:{what}#{occurrence}" for op, what, occurrence in PATH10_FAILURES])
def test_device_failures(cpu, clean_runtime, op, what, occurrence):
    args = csr(path(10))
    aggregate = lambda: lambda: cpu.select_size4(*args, np.zeros(10, np.int32))
    nth = failing_call(clean_runtime, op, what, aggregate, occurrence=occurrence)
    agg = np.full(10, -7, np.int32)
    clean_runtime.inject_failure(op, nth, 2)
    with pytest.raises(RuntimeError) as info:
        cpu.select_size4(*args, agg)
    assert str(info.value) == cuda_error(cpu, "aggregate", what, 2)
    clean_runtime.clear_injected_failures()
    clean_runtime.stream_synchronize(0)
    clean_runtime.get_last_error()
    if what in ("fault from work queued before this call", "alloc aggregate scratch"):
        assert (agg == -7).all()  # nothing was launched
    # The scratch is released on every path (clean_runtime checks), and the next call succeeds.
    expected, count = aggregate_reference(*args)
    agg, got = select(cpu, *args)
    assert got == count
    np.testing.assert_array_equal(agg, expected)
