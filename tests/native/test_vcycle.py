"""NativeVCycle: construction, state and messages, and the V-cycle against the NumPy model."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

from assembly_support import (  # noqa: F401
    HOST_PATHS,
    aligned_full,
    clean_runtime,
    cuda_error,
    failing_call,
    host_path,
)
from vcycle_model import (
    ModelLevel,
    VCycleModel,
    add_levels,
    grid_laplacian,
    pair_hierarchy,
    plain_vcycle,
    random_rows,
    smoother_coefficients,
    threads_per_row,
)

F32 = np.float32
I32 = np.int32


@pytest.fixture
def sms(cpu):
    """Sets the multiprocessor count the CPU device reports; restores it afterwards."""
    rt = cpu.runtime
    original = rt.multiprocessor_count()
    yield rt.set_multiprocessor_count
    rt.set_multiprocessor_count(original)


def coarse_inverse(coarse):
    return np.ascontiguousarray(np.linalg.inv(coarse.toarray() if sp.issparse(coarse) else coarse), F32)


def model_of(levels, coarse, degree=1, lower_ratio=4.0, sms_count=1):
    """The model of a hierarchy of (A, dinv, P) levels, lanes per row as chosen for sms_count multiprocessors."""
    model_levels = [ModelLevel(a, d, p, threads_per_row(a.shape[0], a.nnz, sms_count)) for a, d, p in levels]
    return VCycleModel(model_levels, coarse_inverse(coarse), degree, lower_ratio)


def build(cpu, levels, coarse, degree=1, lower_ratio=4.0, sms_count=1):
    """A finalised NativeVCycle and the model of the same hierarchy."""
    native = cpu.NativeVCycle()
    if (degree, lower_ratio) != (1, 4.0):  # a fresh object smooths with degree 1 and lower ratio 4
        native.set_smoother(degree, lower_ratio)
    add_levels(native, levels)
    native.set_coarse(coarse_inverse(coarse))
    native.finalize()
    return native, model_of(levels, coarse, degree, lower_ratio, sms_count)


def run(cpu, native, b):
    """One V-cycle on b ((n,) through apply, (n, k) through apply_block); the output starts as NaN."""
    x = aligned_full(b.shape, np.nan, b.dtype)  # aligned: the last step may stream into it
    (native.apply if b.ndim == 1 else native.apply_block)(b, x, 0)
    cpu.runtime.stream_synchronize(0)
    return x


def raises(error, message):
    """pytest.raises for exactly this message. Binds no exception info, whose traceback would keep the
    frames' objects (and their device buffers) alive past the test."""
    return pytest.raises(error, match=f"^{re.escape(message)}$")


def rhs(n, k=None, seed=1):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(n if k is None else (n, k)).astype(F32)


def valid_level(n=4, nc=2):
    """Host arrays of one (A, dinv, P, R) level in add_level order: identity A, pairs for P."""
    p = sp.csr_matrix((np.ones(n, F32), (np.arange(n), np.arange(n) * nc // n)), shape=(n, nc))
    r = p.T.tocsr()
    eye = sp.identity(n, format="csr", dtype=F32)
    return [eye.indptr.astype(I32), eye.indices.astype(I32), eye.data.astype(F32), np.ones(n, F32),
            p.indptr.astype(I32), p.indices.astype(I32), p.data.astype(F32),
            r.indptr.astype(I32), r.indices.astype(I32), r.data.astype(F32)]


# ---- messages that need no device work (both builds) --------------------------------------------


def _level_with(**changes):
    args = valid_level()
    names = ["row_ptr", "col_idx", "values", "dinv", "p_row_ptr", "p_col_idx", "p_values", "r_row_ptr",
             "r_col_idx", "r_values"]
    return [changes.get(name, a) for name, a in zip(names, args)]


VALIDATION = [
    ("degree 0", lambda v, w: v.set_smoother(0, 2.0), ValueError, "NativeVCycle: smoother degree out of range"),
    ("degree 9", lambda v, w: v.set_smoother(9, 2.0), ValueError, "NativeVCycle: smoother degree out of range"),
    ("degree -1", lambda v, w: v.set_smoother(-1, 2.0), ValueError, "NativeVCycle: smoother degree out of range"),
    ("ratio 1", lambda v, w: v.set_smoother(3, 1.0), ValueError, "NativeVCycle: smoother lower_ratio must exceed 1"),
    ("ratio nan", lambda v, w: v.set_smoother(3, float("nan")), ValueError,
     "NativeVCycle: smoother lower_ratio must exceed 1"),
    ("R not P^T", lambda v, w: v.add_level(*map(w, _level_with(r_values=np.ones(3, F32)))), ValueError,
     "R must be the transpose of P"),
    ("P rows", lambda v, w: v.add_level(*map(w, _level_with(p_row_ptr=np.zeros(4, I32)))), ValueError,
     "P must have one row per fine row"),
    # Both checks fail: the length of R's values is tested first.
    ("R before P", lambda v, w: v.add_level(*map(w, _level_with(p_row_ptr=np.zeros(4, I32), r_values=np.ones(3, F32)))),
     ValueError, "R must be the transpose of P"),
    ("no rows", lambda v, w: v.add_level(*map(w, _level_with(row_ptr=np.zeros(1, I32), p_row_ptr=np.zeros(1, I32)))),
     ValueError, "NativeVCycle: level dimensions must be positive"),
    ("no coarse rows", lambda v, w: v.add_level(*map(w, _level_with(r_row_ptr=np.zeros(1, I32)))), ValueError,
     "NativeVCycle: level dimensions must be positive"),
    ("not square", lambda v, w: v.set_coarse(w(np.zeros((2, 3), F32))), ValueError, "coarse inverse must be square"),
    ("empty coarse", lambda v, w: v.set_coarse(w(np.zeros((0, 0), F32))), ValueError,
     "NativeVCycle: coarse size must be positive"),
    ("finalize", lambda v, w: v.finalize(), RuntimeError, "NativeVCycle: finalize without set_coarse"),
    ("apply", lambda v, w: v.apply(w(np.zeros(4, F32)), w(np.zeros(4, F32))), RuntimeError,
     "NativeVCycle: apply before finalize"),
    ("apply_block", lambda v, w: v.apply_block(w(np.zeros((4, 2), F32)), w(np.zeros((4, 2), F32))), RuntimeError,
     "NativeVCycle: apply_block before finalize"),
]


@pytest.mark.parametrize("call, error, message", [c[1:] for c in VALIDATION], ids=[c[0] for c in VALIDATION])
def test_validation(backend, call, error, message):
    v = backend.mod.NativeVCycle()
    with raises(error, message):
        call(v, backend.wrap)
    assert v.n_levels() == 0


def test_conversion_is_strict(backend):
    v = backend.mod.NativeVCycle()
    args = [backend.wrap(a) for a in valid_level()]
    bad = [
        args[:1] + [backend.wrap(np.zeros(4, np.int64))] + args[2:],  # int64 column indices
        args[:2] + [backend.wrap(np.zeros(4, np.float64))] + args[3:],  # float64 values
        [backend.foreign(a) for a in valid_level()],  # arrays of the other device
    ]
    for level in bad:
        with pytest.raises(TypeError):
            v.add_level(*level)
    with pytest.raises(TypeError):
        v.set_coarse(backend.wrap(np.asfortranarray(np.zeros((3, 2), F32))))
    with pytest.raises(TypeError):
        v.apply(backend.wrap(np.zeros((4, 1), F32)), backend.wrap(np.zeros((4, 1), F32)))
    assert v.n_levels() == 0


# ---- state rules (CPU build) --------------------------------------------------------------------


def test_state_rules(cpu):
    v = cpu.NativeVCycle()
    assert v.n_levels() == 0
    v.add_level(*valid_level(4, 2))
    with raises(RuntimeError, "NativeVCycle: set_smoother after add_level"):
        v.set_smoother(2, 4.0)  # even before finalize
    v.add_level(*valid_level(2, 1))
    assert v.n_levels() == 2
    v.set_coarse(np.eye(2, dtype=F32))  # the last level's nc is 1
    with raises(RuntimeError, "NativeVCycle: inconsistent level dimensions"):
        v.finalize()
    v.set_coarse(np.full((1, 1), 0.5, F32))  # replaces the coarse level
    v.finalize()
    v.finalize()  # allowed again
    with raises(RuntimeError, "NativeVCycle: add_level after finalize"):
        v.add_level(*valid_level(2, 1))
    with raises(RuntimeError, "NativeVCycle: set_coarse after finalize"):
        v.set_coarse(np.eye(1, dtype=F32))
    assert v.n_levels() == 2

    x = np.full(5, -3.0, F32)
    with raises(RuntimeError, "NativeVCycle: size mismatch"):
        v.apply(np.ones(5, F32), x)
    with raises(RuntimeError, "NativeVCycle: size mismatch"):
        v.apply_block(np.ones((5, 2), F32), np.zeros((5, 2), F32))
    with raises(ValueError, "V-cycle block apply supports k in {2, 4, 8}"):
        v.apply_block(np.ones((4, 3), F32), np.zeros((4, 3), F32))
    with pytest.raises(ValueError):
        v.apply(np.ones(4, F32), np.zeros(3, F32))
    cpu.runtime.device_synchronize()
    assert (x == -3.0).all()  # nothing ran

    chain = cpu.NativeVCycle()
    chain.add_level(*valid_level(4, 2))
    chain.add_level(*valid_level(3, 1))  # level 0 coarsens to 2 rows, level 1 has 3
    chain.set_coarse(np.eye(1, dtype=F32))
    with raises(RuntimeError, "NativeVCycle: inconsistent level dimensions"):
        chain.finalize()


# ---- the cycle against the model ----------------------------------------------------------------


def test_worked_smoother_coefficients():
    inv_theta, alpha, beta, gamma = smoother_coefficients(2, 4.0)
    np.testing.assert_allclose([inv_theta, *alpha, *beta, *gamma], [1.6, 1.2195122, -0.2195122, 1.9512197],
                               rtol=0, atol=5e-8)
    inv_theta, alpha, beta, gamma = smoother_coefficients(3, 30.0)
    np.testing.assert_allclose([inv_theta, *alpha, *beta, *gamma],
                               [1.9354839, 1.7779832, 1.6366388, -0.7779832, -0.6366388, 3.4412577, 3.1676879],
                               rtol=0, atol=5e-8)  # the worked values, to the digits given
    assert smoother_coefficients(1, 4.0)[0] == F32(1.6)


@pytest.mark.parametrize("degree, lower_ratio", [(1, 4.0), (2, 4.0), (3, 30.0), (4, 8.0)])
@pytest.mark.parametrize("n_levels", [1, 2, 3])
def test_cycle_matches_model(cpu, sms, degree, lower_ratio, n_levels):
    sms(1)
    levels, coarse = pair_hierarchy(grid_laplacian(12, 10, seed=n_levels), n_levels)
    native, model = build(cpu, levels, coarse, degree, lower_ratio)
    b = rhs(120)
    x = run(cpu, native, b)
    expected = model.apply(b)
    np.testing.assert_array_equal(x, expected)
    # The model is the textbook cycle up to float32 rounding.
    reference = plain_vcycle(model, b)
    assert np.linalg.norm(expected - reference) <= 1e-5 * np.linalg.norm(reference)
    # Work vectors are fully rewritten: a second cycle on other data, then the first again.
    run(cpu, native, rhs(120, seed=7))
    np.testing.assert_array_equal(run(cpu, native, b), x)


def test_no_levels_is_the_dense_product(cpu):
    m = 70  # more than one 32-lane stride per row
    rng = np.random.default_rng(3)
    a = rng.standard_normal((m, m)) + m * np.eye(m)
    native, model = build(cpu, [], a)
    b = rhs(m)
    x = run(cpu, native, b)
    np.testing.assert_array_equal(x, model.apply(b))
    np.testing.assert_allclose(x, model.ainv.astype(np.float64) @ b, rtol=1e-5, atol=1e-6)
    for k in (2, 4, 8):  # the block product reads the caller's input with vector loads
        bk = rhs(m, k)
        np.testing.assert_array_equal(run(cpu, native, bk), model.apply(bk))


@pytest.mark.parametrize("count, tpr", [(1, 4), (2, 8), (4, 16), (8, 32)])
def test_block_columns_equal_single(cpu, sms, count, tpr):
    sms(count)
    levels, coarse = pair_hierarchy(grid_laplacian(20, 15), 2)  # 300 rows, 5 nonzeros a row
    assert threads_per_row(300, levels[0][0].nnz, count) == tpr
    native, model = build(cpu, levels, coarse, degree=2, sms_count=count)
    b8 = rhs(300, 8)
    singles = np.stack([run(cpu, native, np.ascontiguousarray(b8[:, c])) for c in range(8)], axis=1)
    np.testing.assert_array_equal(singles, model.apply(b8))
    for k in (1, 2, 4, 8):
        np.testing.assert_array_equal(run(cpu, native, np.ascontiguousarray(b8[:, :k])), singles[:, :k])


def _aggregates(n, nc):
    """Contiguous aggregates: P maps n rows onto nc blocks of consecutive rows."""
    return sp.csr_matrix((np.ones(n, F32), (np.arange(n), np.arange(n) * nc // n)), shape=(n, nc))


def _observed_tpr(cpu, a):
    """The lane count whose model cycle the native one-level cycle reproduces bit for bit."""
    p = _aggregates(a.shape[0], 6)
    coarse = (p.T @ a.astype(np.float64) @ p).toarray()
    native, _ = build(cpu, [(a, np.ones(a.shape[0], F32) / F32(64), p)], coarse)
    b = rhs(a.shape[0])
    x = run(cpu, native, b)
    dinv = np.ones(a.shape[0], F32) / F32(64)
    outcomes = {t: VCycleModel([ModelLevel(a, dinv, p, t)], coarse_inverse(coarse)).apply(b) for t in (4, 8, 16, 32)}
    matches = [t for t, y in outcomes.items() if np.array_equal(x, y)]
    assert len({y.tobytes() for y in outcomes.values()}) == 4  # the lane count shows in the bits
    assert len(matches) == 1
    return matches[0]


THREADS_PER_ROW = [
    # rows, nonzeros a row, multiprocessors, lanes
    (30000, 40, 80, 8),  # 40 < 64 and 8 * 30,000 >= 81,920
    (5000, 40, 80, 32),  # 16 * 5,000 < 81,920
    (256, 20, 1, 4),
    (256, 40, 1, 8),  # a longer row moves to more lanes
    (128, 80, 1, 16),
    (128, 128, 1, 32),
    (100, 20, 1, 16),  # a small level moves to more lanes
]


@pytest.mark.parametrize("n, per_row, count, tpr", THREADS_PER_ROW)
def test_threads_per_row(cpu, sms, n, per_row, count, tpr):
    a = random_rows(n, per_row, seed=n + per_row)
    assert threads_per_row(n, a.nnz, count) == tpr  # the fixture has the intended average
    sms(count)
    assert _observed_tpr(cpu, a) == tpr


@pytest.mark.parametrize("operation", ["cudaGetDevice", "cudaDeviceGetAttribute"])
def test_failed_device_query_counts_one_multiprocessor(cpu, sms, operation):
    sms(64)
    a = random_rows(256, 20, seed=5)
    # The failed query is not reported (one multiprocessor is assumed), so no what-string names it.
    cpu.runtime.inject_failure(operation, 1, 2)
    try:
        assert _observed_tpr(cpu, a) == 4
    finally:
        cpu.runtime.clear_injected_failures()
    assert cpu.runtime.get_last_error() == 0  # the failed query left no error behind


def test_zero_rows_get_scale_one(cpu, sms):
    sms(1)
    a = grid_laplacian(8, 8)
    a.data[a.indptr[5] : a.indptr[6]] = 0  # row 5: stored entries, all zero
    lengths = np.diff(a.indptr)
    keep = np.repeat(np.arange(64), lengths) != 9  # row 9: no entries at all
    lengths[9] = 0
    a = sp.csr_matrix((a.data[keep], a.indices[keep], np.concatenate([[0], np.cumsum(lengths)])), shape=a.shape)
    levels = [(a, np.ones(64, F32) / F32(8), _aggregates(64, 4))]
    coarse = np.eye(4) * 3.0
    native, model = build(cpu, levels, coarse)
    np.testing.assert_array_equal(model.levels[0].scale[[5, 9]], [1.0, 1.0])
    b = rhs(64)
    x = run(cpu, native, b)
    assert np.isfinite(x).all()
    np.testing.assert_array_equal(x, model.apply(b))


# ---- block buffers and failure paths (CPU build) ------------------------------------------------


def test_block_buffers_grow_for_wider_blocks_only(cpu, sms, clean_runtime):
    sms(1)
    levels, coarse = pair_hierarchy(grid_laplacian(8, 6), 2)
    native, model = build(cpu, levels, coarse)
    b8 = rhs(48, 8)
    x8 = run(cpu, native, b8)
    clean_runtime.inject_failure("cudaMalloc", 1)  # any allocation at all would fail: there is no what-string
    x4 = run(cpu, native, np.ascontiguousarray(b8[:, :4]))  # width 8 serves width 4: no allocation
    clean_runtime.clear_injected_failures()
    np.testing.assert_array_equal(x4, x8[:, :4])

    def narrow_then_wide():
        narrow, _ = build(cpu, levels, coarse)
        run(cpu, narrow, np.ascontiguousarray(b8[:, :4]))
        return lambda: run(cpu, narrow, b8)

    nth = failing_call(clean_runtime, "cudaMalloc", "level xk", narrow_then_wide)
    narrow, _ = build(cpu, levels, coarse)
    run(cpu, narrow, np.ascontiguousarray(b8[:, :4]))
    clean_runtime.inject_failure("cudaMalloc", nth)
    with raises(RuntimeError, cuda_error(cpu, "vcycle", "level xk", 2)):  # width 8 after width 4 allocates
        run(cpu, narrow, b8)
    np.testing.assert_array_equal(run(cpu, narrow, b8), model.apply(b8))
    del native, narrow


# The block buffers' allocations in order. Two levels: level 0 has no bk, and a level's buffer has the same
# what-string on both levels, so a case is (what-string, which of the allocations that report it fails).
BLOCK_FAILURES = ["level xk", "level rk", "level bk", "level xk", "level rk", "coarse bk", "coarse xk"]
BLOCK_CASES = [(what, BLOCK_FAILURES[: i + 1].count(what)) for i, what in enumerate(BLOCK_FAILURES)]


@pytest.mark.parametrize("what, occurrence", BLOCK_CASES)
def test_block_buffer_failures(cpu, sms, clean_runtime, what, occurrence):
    sms(1)
    levels, coarse = pair_hierarchy(grid_laplacian(8, 6), 2)
    b = rhs(48, 2)

    def fresh_apply():
        native, _ = build(cpu, levels, coarse)
        return lambda: native.apply_block(b, np.zeros_like(b))

    nth = failing_call(clean_runtime, "cudaMalloc", what, fresh_apply, occurrence=occurrence)
    native, model = build(cpu, levels, coarse)
    clean_runtime.inject_failure("cudaMalloc", nth)
    x = np.full_like(b, -5.0)
    with raises(RuntimeError, cuda_error(cpu, "vcycle", what, 2)):
        native.apply_block(b, x)
    cpu.runtime.device_synchronize()
    assert (x == -5.0).all()
    np.testing.assert_array_equal(run(cpu, native, b), model.apply(b))  # allocates again
    del native


# (runtime operation, what-string of the step whose call of it fails)
ADD_LEVEL_FAILURES = [
    ("cudaMalloc", "level row_ptr"),
    ("cudaMemcpy", "level row_ptr"),
    ("cudaMalloc", "level col_idx"),
    ("cudaMemcpy", "level col_idx"),
    ("cudaMalloc", "level values"),
    ("cudaMalloc", "level row_scale"),
    ("cudaGetLastError", "pack values"),
    ("cudaDeviceSynchronize", "pack values"),
    ("cudaMalloc", "level dinv"),
    ("cudaMemcpy", "level dinv"),
    ("cudaMalloc", "level P ptr"),
    ("cudaMemcpy", "level P idx"),
    ("cudaMalloc", "level P val"),
    ("cudaMalloc", "level R ptr"),
    ("cudaMemcpy", "level R idx"),
    ("cudaMemcpy", "level R val"),
    ("cudaMalloc", "level b"),
    ("cudaMalloc", "level x"),
    ("cudaMalloc", "level r"),
]


@pytest.mark.parametrize("op, what", ADD_LEVEL_FAILURES, ids=[f"{op}:{what}" for op, what in ADD_LEVEL_FAILURES])
def test_add_level_failures(cpu, sms, clean_runtime, op, what):
    sms(1)
    levels, coarse = pair_hierarchy(grid_laplacian(8, 6), 2)

    def second_level():
        native = cpu.NativeVCycle()
        add_levels(native, levels[:1])
        return lambda: add_levels(native, levels[1:])

    nth = failing_call(clean_runtime, op, what, second_level)
    native = cpu.NativeVCycle()
    add_levels(native, levels[:1])
    before = clean_runtime.live_allocations()
    clean_runtime.inject_failure(op, nth, 2)
    with raises(RuntimeError, cuda_error(cpu, "vcycle", what, 2)):
        add_levels(native, levels[1:])  # the second level: it has a right-hand side b
    clean_runtime.clear_injected_failures()
    assert native.n_levels() == 1
    assert clean_runtime.live_allocations() == before  # the new level's buffers are released
    add_levels(native, levels[1:])
    native.set_coarse(coarse_inverse(coarse))
    native.finalize()
    b = rhs(48)
    np.testing.assert_array_equal(run(cpu, native, b), model_of(levels, coarse).apply(b))
    del native


SET_COARSE_FAILURES = [
    ("cudaMalloc", "coarse ainv"),
    ("cudaMemcpy", "coarse ainv"),
    ("cudaMalloc", "coarse b"),
    ("cudaMalloc", "coarse x"),
]


@pytest.mark.parametrize("op, what", SET_COARSE_FAILURES)
def test_set_coarse_failure_keeps_the_previous_coarse_level(cpu, clean_runtime, op, what):
    model = model_of([], np.diag(np.arange(1.0, 4.0)))

    def replace_coarse():
        native = cpu.NativeVCycle()
        native.set_coarse(model.ainv)
        return lambda: native.set_coarse(np.eye(5, dtype=F32))

    nth = failing_call(clean_runtime, op, what, replace_coarse)
    native = cpu.NativeVCycle()
    native.set_coarse(model.ainv)
    before = clean_runtime.live_allocations()
    clean_runtime.inject_failure(op, nth, 2)
    with raises(RuntimeError, cuda_error(cpu, "vcycle", what, 2)):
        native.set_coarse(np.eye(5, dtype=F32))
    clean_runtime.clear_injected_failures()
    assert clean_runtime.live_allocations() == before
    native.finalize()
    b = rhs(3)
    np.testing.assert_array_equal(run(cpu, native, b), model.apply(b))
    del native


# ---- host bodies against the kernels on fibers (CPU build) --------------------------------------


def _irregular(rows, cols, lengths, rng):
    """float32 CSR whose row i has lengths[i] distinct random columns and mixed-sign values."""
    indices = [np.sort(rng.choice(cols, size, replace=False)) for size in lengths]
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    data = rng.uniform(-1.0, 1.0, indptr[-1]).astype(F32)
    return sp.csr_matrix((data, np.concatenate(indices).astype(I32), indptr), shape=(rows, cols))


def _irregular_hierarchy(n, long_row, sizes, rng, empty=None):
    """Levels of n -> sizes[0] -> ... rows with rows of 0, 1, few and long_row entries (lengths that
    are no multiple of the lane count), prolongators with empty and single-entry rows and a
    coarse row (R row) longer than a warp, and a random dense coarse 'inverse'. empty: a
    (start, stop) range of the finest matrix's rows left without entries."""
    levels = []
    for nc in sizes:
        lengths = np.resize([0, 1, 3, long_row, 5, 2, long_row + 7, 13], n)
        if empty is not None and not levels:
            lengths[slice(*empty)] = 0
        a = _irregular(n, n, np.minimum(lengths, n), rng)
        p_lengths = np.resize([1, 0, 2, 1, 3], n)
        p = _irregular(n, nc, np.minimum(p_lengths, nc), rng).tolil()
        p[:45, 0] = 1.0  # coarse row 0 gathers 45 fine rows
        p = p.tocsr()
        p.sort_indices()
        levels.append((a, rng.uniform(0.1, 1.0, n).astype(F32), p))
        n = nc
    return levels, rng.standard_normal((n, n)).astype(F32)


# rows, entries of the long rows, multiprocessors, lanes per row of the finest level, coarser sizes,
# finest rows without entries
HOST_BODY_CASES = [
    (700, 9, 1, 4, [150, 70], None),
    (697, 12, 1, 4, [150, 70], None),  # the last row is empty: a tail step at the arrays' end with no items
    (700, 9, 1, 4, [150, 70], (13, 45)),  # groups of eight rows without entries (no step at all)
    (300, 120, 1, 8, [100], None),
    (100, 90, 1, 16, [37], None),
    (40, 33, 1, 32, [33], None),
    (0, 0, 1, 0, [70], None),  # no levels: the dense product alone
    (0, 0, 1, 0, [1], None),
]


@pytest.mark.parametrize("with_inf", [False, True])
@pytest.mark.parametrize("n, long_row, count, tpr, sizes, empty", HOST_BODY_CASES)
def test_host_bodies_equal_fiber_execution(backend, n, long_row, count, tpr, sizes, empty, with_inf):
    if backend.name != "cpu":
        pytest.skip("host bodies exist in the CPU build only")
    rt = backend.runtime
    original = rt.multiprocessor_count()
    rt.set_multiprocessor_count(count)
    try:
        rng = np.random.default_rng(n + long_row)
        if n:
            levels, ainv = _irregular_hierarchy(n, long_row, sizes, rng, empty)
        else:
            levels, ainv = [], rng.standard_normal((sizes[0], sizes[0])).astype(F32)
        native = backend.mod.NativeVCycle()
        native.set_smoother(3, 8.0)  # three-term steps, one of them in place
        add_levels(native, levels)
        native.set_coarse(ainv)
        native.finalize()
    finally:
        rt.set_multiprocessor_count(original)
    if n:
        assert threads_per_row(n, levels[0][0].nnz, count) == tpr
    rows = n or sizes[0]
    # Rows without entries in A and P depend on their own entries of b alone.
    isolated = (np.diff(levels[0][0].indptr) == 0) & (np.diff(levels[0][2].indptr) == 0) if n else np.zeros(rows, bool)
    for k in (None, 1, 2, 4, 8):
        b = rhs(rows, k, seed=rows + (k or 0))
        if with_inf:
            # The rows an infinite entry reaches turn inf or NaN, but the isolated rows stay finite although
            # the products' steps past a row's end see other rows' entries (lanes left as they are, not given
            # those entries times zero: inf * 0 = NaN).
            b[min(2, rows - 1)] = np.inf
        with rt.host_bodies(False):
            reference = run(backend.mod, native, b)
        finite = np.isfinite(reference).reshape(rows, -1).all(axis=1)
        assert finite[isolated].all() if with_inf else finite.all()
        for simd, stream in HOST_PATHS:
            with host_path(rt, simd, stream):
                fast = run(backend.mod, native, b)
            np.testing.assert_array_equal(fast.view(np.uint32), reference.view(np.uint32),
                                          err_msg=f"simd {simd}, streaming {stream}")
