"""PcgAmgSolver: construction, update_values, the single and the block solve, graph reuse, failures.

The CUDA build only converts and validates; everything else runs on the CPU build.
"""

import re

import numpy as np
import pytest

from assembly_support import clean_runtime, cuda_error, failing_call  # noqa: F401
from krylov_support import easy_rhs, jacobi, multilevel, system

TOL = 1e-8
WIDTHS = "block CG supports k in {1, 2, 4, 8}"


@pytest.fixture(scope="module")
def problem():
    """A 144-row system: float32 matrix, float64 CSR arrays, right-hand sides (column 0 easy, 1 to 7 hard)."""
    a32, csr = system(12)
    rng = np.random.default_rng(4)
    rhs = np.column_stack([easy_rhs(a32)] + [rng.normal(size=a32.shape[0]) for _ in range(7)])
    return a32, csr, rhs


@pytest.fixture
def solver(cpu, problem):
    return cpu.PcgAmgSolver(*problem[1])


@pytest.fixture
def pc(cpu, problem):
    return jacobi(cpu, problem[0])


def counts(cpu):
    return cpu.runtime.graph_counts()


def new_since(cpu, before):
    now = counts(cpu)
    return {key: now[key] - before[key] for key in ("captures", "instantiations", "launches")}


def single(solver, pc, b, tol=TOL, max_iters=500, x0=None):
    x = np.full(len(b), np.nan)
    result = solver.solve_mixed(pc, np.ascontiguousarray(b), x, tol, max_iters, 0, x0)
    return result, x


def block(solver, pc, B, tol=TOL, max_iters=500, X0=None):
    X = np.full(B.shape, np.nan)
    result = solver.solve_mixed_block(pc, np.ascontiguousarray(B), X, tol, max_iters, 0, X0)
    return result, X


def residual(problem, x, b):
    a = problem[0].astype(np.float64)
    return np.linalg.norm(a @ x - b) / np.linalg.norm(b)


# ---------------------------------------------------------------------------
# Surface and validation
# ---------------------------------------------------------------------------


def test_surface_and_constructor_validation(backend):
    mod = backend.mod
    assert "Lockstep k-RHS mixed-precision PCG" in mod.PcgAmgSolver.solve_mixed_block.__doc__
    with pytest.raises(ValueError, match=r"^PcgAmgSolver: n must be positive$"):
        mod.PcgAmgSolver(backend.wrap(np.zeros(1, np.int32)), backend.wrap(np.zeros(0, np.int32)),
                         backend.wrap(np.zeros(0)))
    with pytest.raises(ValueError, match=r"^PcgAmgSolver: col_idx must have nnz entries$"):
        mod.PcgAmgSolver(backend.wrap(np.array([0, 2], np.int32)), backend.wrap(np.zeros(1, np.int32)),
                         backend.wrap(np.ones(2)))
    with pytest.raises(TypeError):
        mod.PcgAmgSolver(backend.wrap(np.zeros(2, np.int64)), backend.wrap(np.zeros(1, np.int32)),
                         backend.wrap(np.ones(1)))


def test_n_zero_allocates_nothing(cpu, clean_runtime):
    with pytest.raises(ValueError):
        cpu.PcgAmgSolver(np.zeros(1, np.int32), np.zeros(0, np.int32), np.zeros(0))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s, pc, n: s.solve_mixed(pc, np.ones(n + 1), np.zeros(n), TOL, 10, 0),
         "b, x and x0 must have one entry per row"),
        (lambda s, pc, n: s.solve_mixed(pc, np.ones(n), np.zeros(n - 1), TOL, 10, 0),
         "b, x and x0 must have one entry per row"),
        (lambda s, pc, n: s.solve_mixed(pc, np.ones(n), np.zeros(n), TOL, 10, 0, np.zeros(2)),
         "b, x and x0 must have one entry per row"),
        (lambda s, pc, n: s.solve_mixed(pc, np.ones(n), np.zeros(n), TOL, 0, 0), "solve_mixed: max_iters must be > 0"),
        (lambda s, pc, n: s.solve_mixed_block(pc, np.ones((n, 2)), np.zeros((n, 4)), TOL, 10, 0),
         "B, X and X0 must all be (n, k)"),
        (lambda s, pc, n: s.solve_mixed_block(pc, np.ones((n - 1, 2)), np.zeros((n - 1, 2)), TOL, 10, 0),
         "B, X and X0 must all be (n, k)"),
        (lambda s, pc, n: s.solve_mixed_block(pc, np.ones((n, 2)), np.zeros((n, 2)), TOL, 10, 0, np.zeros((n, 1))),
         "B, X and X0 must all be (n, k)"),
        (lambda s, pc, n: s.solve_mixed_block(pc, np.ones((n, 2)), np.zeros((n, 2)), TOL, -1, 0),
         "solve_mixed_block: max_iters must be > 0"),
    ],
)
def test_solve_validation(solver, pc, problem, call, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call(solver, pc, problem[0].shape[0])


# ---------------------------------------------------------------------------
# Single solve
# ---------------------------------------------------------------------------


def test_solves_and_repeats_bitwise_replaying_the_graph(cpu, solver, pc, problem):
    b = problem[2][:, 1]
    before = counts(cpu)
    (iters, rel), x = single(solver, pc, b)
    first = new_since(cpu, before)
    assert 1 < iters < 500 and rel <= TOL
    assert residual(problem, x, b) < 10 * TOL
    # The first iteration runs directly, the second is captured and launched,
    # the rest replay it.
    assert first == {"captures": 1, "instantiations": 1, "launches": iters - 1}

    before = counts(cpu)
    (iters2, rel2), x2 = single(solver, pc, b)
    assert new_since(cpu, before) == {"captures": 0, "instantiations": 0, "launches": iters - 1}
    assert (iters2, rel2) == (iters, rel)
    assert np.array_equal(x2, x)

    # A multigrid preconditioner converges faster, and its solve is just as repeatable.
    ml = multilevel(cpu, problem[0])
    (iters_ml, _), x_ml = single(solver, ml, b)
    assert iters_ml < iters
    assert np.array_equal(single(solver, ml, b)[1], x_ml)


def test_alternating_preconditioners_recapture(cpu, solver, pc, problem):
    other = jacobi(cpu, problem[0])
    b = problem[2][:, 2]
    reference = single(solver, pc, b)
    for p in (other, pc, other):
        before = counts(cpu)
        result, x = single(solver, p, b)
        assert new_since(cpu, before)["captures"] == 1
        assert result == reference[0] and np.array_equal(x, reference[1])


@pytest.mark.parametrize(
    "case",
    ["zero b", "x0 is the solution", "max_iters 1", "tolerance 0", "NaN in b"],
)
def test_single_edge_cases(cpu, solver, pc, problem, case):
    n = problem[0].shape[0]
    b = problem[2][:, 3].copy()
    before = counts(cpu)
    if case == "zero b":
        assert single(solver, pc, np.zeros(n))[0] == (0, 0.0)
        assert np.array_equal(single(solver, pc, np.zeros(n))[1], np.zeros(n))
    elif case == "x0 is the solution":
        _, x_star = single(solver, pc, b, tol=1e-12)
        (iters, rel0), x = single(solver, pc, b, tol=1e-10, x0=x_star)
        assert iters == 0 and rel0 <= 1e-10
        assert np.array_equal(x, x_star)
        before = counts(cpu)
        # A rough guess still iterates, from that guess.
        (iters, rel), x = single(solver, pc, b, x0=x_star + 1e-3)
        assert iters > 0 and rel <= TOL and residual(problem, x, b) < 10 * TOL
    elif case == "max_iters 1":
        (iters, rel), x = single(solver, pc, b, max_iters=1)
        assert iters == 1 and rel > TOL and np.all(np.isfinite(x))
        assert new_since(cpu, before) == {"captures": 0, "instantiations": 0, "launches": 0}
    elif case == "tolerance 0":
        assert single(solver, pc, b, tol=0.0, max_iters=7)[0][0] == 7
    else:
        b[5] = np.nan
        (iters, rel), x = single(solver, pc, b, max_iters=6)
        assert iters == 6 and np.isnan(rel)


def test_wrong_preconditioner_size_leaves_x_untouched(cpu, solver, problem):
    small = jacobi(cpu, system(5)[0])
    b = np.ascontiguousarray(problem[2][:, 1])
    for call, shape in ((lambda x: solver.solve_mixed(small, b, x, TOL, 10, 0), b.shape),
                        (lambda X: solver.solve_mixed_block(small, problem[2][:, :2].copy(), X, TOL, 10, 0),
                         (len(b), 2))):
        out = np.full(shape, 7.0)
        with pytest.raises(RuntimeError, match=r"^NativeVCycle: size mismatch$"):
            call(out)
        assert np.all(out == 7.0)


def test_update_values_takes_effect_and_keeps_the_graph(cpu, solver, pc, problem):
    b = problem[2][:, 4]
    (iters, _), x = single(solver, pc, b)
    nnz = len(problem[1][2])
    with pytest.raises(ValueError, match=r"^values must have one entry per nonzero$"):
        solver.update_values(np.ones(nnz + 1), 0)
    assert np.array_equal(single(solver, pc, b)[1], x)  # unchanged by the refused update

    solver.update_values(2.0 * problem[1][2], 0)  # A -> 2A, same pattern
    before = counts(cpu)
    (iters2, rel2), x2 = single(solver, pc, b)
    assert new_since(cpu, before)["captures"] == 0  # the graph points at the same values buffer
    assert rel2 <= TOL
    assert np.allclose(x2, x / 2, rtol=0, atol=1e-6 * np.abs(x).max())


def test_solvers_are_independent(cpu, problem, pc):
    first, second = cpu.PcgAmgSolver(*problem[1]), cpu.PcgAmgSolver(*problem[1])
    second.update_values(3.0 * problem[1][2], 0)
    b = problem[2][:, 1]
    _, x1 = single(first, pc, b)
    _, x3 = single(second, pc, b)
    assert np.allclose(x3, x1 / 3, rtol=0, atol=1e-6 * np.abs(x1).max())
    assert np.array_equal(single(first, pc, b)[1], x1)


# ---------------------------------------------------------------------------
# Block solve
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("k", [1, 2, 4, 8])
def test_block_columns_equal_single_solves(cpu, solver, pc, problem, k):
    """Column 0 is easy and freezes early; every column ends bitwise where its single solve ends."""
    B = problem[2][:, :k]
    (iters, rels, counts_), X = block(solver, pc, B)
    for c in range(k):
        (it_c, rel_c), x_c = single(solver, pc, B[:, c])
        assert counts_[c] == it_c
        assert rels[c] == rel_c
        assert np.array_equal(X[:, c], x_c)
    assert iters == max(counts_)
    if k > 1:
        assert counts_[0] < iters


def test_block_graph_follows_the_tolerance(cpu, solver, pc, problem):
    """The recorded convergence marks carry the tolerance: another tolerance records a new graph."""
    B = problem[2][:, :4]
    loose = block(solver, pc, B, tol=1e-4)[0]
    before = counts(cpu)
    (iters, rels, its), X = block(solver, pc, B, tol=1e-10)
    assert new_since(cpu, before)["captures"] == 1
    assert max(rels) <= 1e-10 and iters < 500 and iters > loose[0]
    for c in range(4):
        assert np.array_equal(X[:, c], single(solver, pc, B[:, c], tol=1e-10)[1])


def test_block_repeats_bitwise_and_smaller_k_reuses_buffers(cpu, solver, pc, problem):
    B = problem[2][:, :4]
    before = counts(cpu)
    result, X = block(solver, pc, B)
    assert new_since(cpu, before)["captures"] == 1
    before = counts(cpu)
    again, X2 = block(solver, pc, B)
    assert new_since(cpu, before)["captures"] == 0
    assert again == result and np.array_equal(X2, X)

    allocated = cpu.runtime.live_allocations()
    before = counts(cpu)
    narrow, X_narrow = block(solver, pc, problem[2][:, 1:3])
    assert cpu.runtime.live_allocations() == allocated  # width 4 buffers serve width 2
    assert new_since(cpu, before)["captures"] == 1  # another width: a new graph
    assert np.array_equal(X_narrow, X[:, 1:3])


@pytest.mark.parametrize(
    "case",
    ["zero column", "k = 3", "k = 16", "max_iters 1", "NaN column", "X0"],
)
def test_block_edge_cases(cpu, solver, pc, problem, case):
    n = problem[0].shape[0]
    B = problem[2][:, :4].copy()
    if case == "zero column":
        B[:, 2] = 0.0
        X = np.full(B.shape, 7.0)
        with pytest.raises(ValueError, match=r"^solve_mixed_block: zero RHS column$"):
            solver.solve_mixed_block(pc, B, X, TOL, 50, 0)
        assert np.all(X == 7.0)
    elif case in ("k = 3", "k = 16"):
        k = 3 if case == "k = 3" else 16
        X = np.full((n, k), 7.0)
        with pytest.raises(ValueError, match="^" + re.escape(WIDTHS) + "$"):
            solver.solve_mixed_block(pc, np.ones((n, k)), X, TOL, 50, 0)
        assert np.all(X == 7.0)
        assert block(solver, pc, B[:, :2])[0][0] > 1  # the solver is still usable
    elif case == "max_iters 1":
        (iters, rels, its), X = block(solver, pc, B, max_iters=1)
        assert iters == 1 and its == [1, 1, 1, 1] and max(rels) > TOL
        assert np.all(np.isfinite(X))
    elif case == "NaN column":
        B[7, 1] = np.nan
        (iters, rels, its), X = block(solver, pc, B, max_iters=300)
        assert np.isnan(rels[1]) and its[1] == 300
        assert iters < 300 and iters == max(its[0], its[2], its[3])  # a NaN column does not hold the loop open
    else:
        _, X_star = block(solver, pc, B, tol=1e-12)
        (iters, rels, its), X = block(solver, pc, B, X0=X_star + 1e-3)
        assert max(rels) <= TOL
        for c in range(4):
            assert residual(problem, X[:, c], B[:, c]) < 10 * TOL
        # A column that already meets the tolerance still takes the first iteration.
        (iters, rels, its), _ = block(solver, pc, B, tol=1e-6, X0=X_star)
        assert iters == 1 and its == [1, 1, 1, 1]


def test_regrown_block_buffers_are_never_replayed(cpu, problem, pc):
    """A graph recorded before the block buffers it uses were replaced must be recorded again."""
    a32 = problem[0]
    shared = multilevel(cpu, a32)  # block V-cycles use the levels' block buffers
    B = problem[2]
    one, other = cpu.PcgAmgSolver(*problem[1]), cpu.PcgAmgSolver(*problem[1])
    reference, X_ref = block(one, shared, B[:, :2])

    # Another solver's wider block solve regrows the shared preconditioner's buffers.
    block(other, shared, B)
    before = counts(cpu)
    result, X = block(one, shared, B[:, :2])
    assert new_since(cpu, before)["captures"] == 1
    assert result == reference and np.array_equal(X, X_ref)

    # The solver's own buffers grow in a call that then fails; the old graph
    # must not serve the old width afterwards.
    zero = B[:, :8].copy()
    zero[:, 5] = 0.0
    with pytest.raises(ValueError):
        one.solve_mixed_block(shared, zero, np.zeros_like(zero), TOL, 50, 0)
    before = counts(cpu)
    result, X = block(one, shared, B[:, :2])
    assert new_since(cpu, before)["captures"] == 1
    assert result == reference and np.array_equal(X, X_ref)

    # A failed growth releases the preconditioner's buffers; the next narrow
    # cycle allocates new ones of the old width.
    def grown_by_other():
        fresh = multilevel(cpu, a32)
        block(one, fresh, B[:, :2])
        return lambda: other.solve_mixed_block(fresh, np.ascontiguousarray(B), np.zeros_like(B), TOL, 50, 0)

    nth = failing_call(cpu.runtime, "cudaMalloc", "level xk", grown_by_other)
    fresh = multilevel(cpu, a32)
    reference, X_ref = block(one, fresh, B[:, :2])
    cpu.runtime.inject_failure("cudaMalloc", nth, 2)
    try:
        with pytest.raises(RuntimeError, match=r"^vcycle CUDA error \(level xk\)"):
            other.solve_mixed_block(fresh, np.ascontiguousarray(B), np.zeros_like(B), TOL, 50, 0)
    finally:
        cpu.runtime.clear_injected_failures()
    before = counts(cpu)
    result, X = block(one, fresh, B[:, :2])
    assert new_since(cpu, before)["captures"] == 1
    assert result == reference and np.array_equal(X, X_ref)


# ---------------------------------------------------------------------------
# Failures
# ---------------------------------------------------------------------------

# (runtime operation, what-string of the step whose call of it fails)
CONSTRUCTOR_STEPS = [(op, what) for what in ("row_ptr", "col_idx", "values") for op in ("cudaMalloc", "cudaMemcpy")] + [
    ("cudaMalloc", what) for what in ["r", "p", "ap", "x_int", "rf", "zf", "scalars", "partials"]
] + [("cudaHostAlloc", "norm"), ("cudaStreamCreateWithFlags", "create(solve_stream)"),
     ("cudaEventCreateWithFlags", "create(join_event)")]


@pytest.mark.parametrize("op, what", CONSTRUCTOR_STEPS)
def test_constructor_failures_release_everything(cpu, problem, pc, clean_runtime, op, what):
    code = 2  # cudaErrorMemoryAllocation
    nth = failing_call(clean_runtime, op, what, lambda: lambda: cpu.PcgAmgSolver(*problem[1]), code)
    clean_runtime.inject_failure(op, nth, code)
    with pytest.raises(RuntimeError, match="^" + re.escape(cuda_error(cpu, "solver", what, code)) + "$"):
        cpu.PcgAmgSolver(*problem[1])
    # The failure was reported once: the next solver's launch checks do not see it again.
    (iters, _), _ = single(cpu.PcgAmgSolver(*problem[1]), pc, problem[2][:, 1])
    assert iters > 1


# (operation, what-string of the step whose call of it fails, with x0 / zero b); max_iters is 1.
SINGLE_STEPS = [
    ("cudaEventRecord", "graph:record_in", None),
    ("cudaStreamWaitEvent", "graph:wait_in", None),
    ("cudaMemcpyAsync", "setup:norm(b)", None),
    ("cudaStreamSynchronize", "setup:norm(b)", None),
    ("cudaMemsetAsync", "memset(x_out)", "zero"),
    ("cudaStreamSynchronize", "sync(x_out0)", "zero"),
    ("cudaMemcpyAsync", "copy(x0,x_int)", "x0"),
    ("cudaMemcpyAsync", "setup:norm(r0)", "x0"),
    ("cudaStreamSynchronize", "setup:norm(r0)", "x0"),
    ("cudaMemsetAsync", "memset(x_int)", None),
    ("cudaMemcpyAsync", "copy(b,r)", None),
    ("cudaMemcpyAsync", "copy(norm)", None),
    ("cudaStreamSynchronize", "sync(iter)", None),
    ("cudaMemcpyAsync", "copy(x_int,x)", None),
    ("cudaStreamSynchronize", "sync(x_out)", None),
]


@pytest.mark.parametrize("op, what, variant", SINGLE_STEPS)
def test_single_solve_failures(cpu, problem, pc, clean_runtime, op, what, variant):
    n = problem[0].shape[0]
    b = np.zeros(n) if variant == "zero" else problem[2][:, 1].copy()
    x0 = np.full(n, 0.5) if variant == "x0" else None
    code = 1  # cudaErrorInvalidValue

    def solve_once():
        solver = cpu.PcgAmgSolver(*problem[1])
        return lambda: solver.solve_mixed(pc, b, np.full(n, 7.0), TOL, 1, 0, x0)

    nth = failing_call(clean_runtime, op, what, solve_once, code)
    solver = cpu.PcgAmgSolver(*problem[1])
    x = np.full(n, 7.0)
    clean_runtime.inject_failure(op, nth, code)
    with pytest.raises(RuntimeError, match="^" + re.escape(cuda_error(cpu, "solver", what, code)) + "$"):
        solver.solve_mixed(pc, b, x, TOL, 1, 0, x0)
    if what not in ("copy(x_int,x)", "sync(x_out)", "memset(x_out)", "sync(x_out0)"):
        assert np.all(x == 7.0)
    clean_runtime.clear_injected_failures()
    (iters, _), _ = single(solver, pc, problem[2][:, 1])  # still usable
    assert iters > 1
    del solver


BLOCK_STEPS = [("cudaMalloc", what) for what in
               ["R_blk", "P_blk", "AP_blk", "X_int_blk", "RF_blk", "ZF_blk", "scalars_blk", "partials_blk"]] + [
    ("cudaHostAlloc", "norms_blk"),
    ("cudaEventRecord", "block:record_in"),
    ("cudaStreamWaitEvent", "block:wait_in"),
    ("cudaMemcpyAsync", "block:copy(ref_norms)"),
    ("cudaStreamSynchronize", "block:sync(ref_norms)"),
    ("cudaMemsetAsync", "block:memset(converged)"),
    ("cudaMemsetAsync", "block:memset(X)"),
    ("cudaMemcpyAsync", "block:copy(B,R)"),
    ("cudaMemcpyAsync", "block:copy(norms)"),
    ("cudaStreamSynchronize", "block:sync(iter)"),
    ("cudaMemcpyAsync", "block:copy(X_out)"),
    ("cudaStreamSynchronize", "block:sync(X_out)"),
]


@pytest.mark.parametrize("op, what", BLOCK_STEPS)
def test_block_solve_failures(cpu, problem, clean_runtime, op, what):
    pc = jacobi(cpu, problem[0])
    B = problem[2][:, :2].copy()
    code = 2

    def solve_once(X0=None):
        solver = cpu.PcgAmgSolver(*problem[1])
        if X0 is not None:
            block(solver, pc, B)  # as below: the buffers are grown and a solve has run
        return lambda: solver.solve_mixed_block(pc, B, np.full(B.shape, 7.0), TOL, 1, 0, X0)

    nth = failing_call(clean_runtime, op, what, solve_once, code)
    X0 = np.zeros_like(B)
    nth_x0 = failing_call(clean_runtime, "cudaMemcpyAsync", "block:copy(X0)", lambda: solve_once(X0), code)
    solver = cpu.PcgAmgSolver(*problem[1])
    X = np.full(B.shape, 7.0)
    clean_runtime.inject_failure(op, nth, code)
    with pytest.raises(RuntimeError, match="^" + re.escape(cuda_error(cpu, "solver", what, code)) + "$"):
        solver.solve_mixed_block(pc, B, X, TOL, 1, 0)
    if "X_out" not in what:
        assert np.all(X == 7.0)
    clean_runtime.clear_injected_failures()
    assert block(solver, pc, B)[0][0] > 1  # an interrupted growth is redone
    clean_runtime.inject_failure("cudaMemcpyAsync", nth_x0, code)
    with pytest.raises(RuntimeError, match=re.escape(cuda_error(cpu, "solver", "block:copy(X0)", code))):
        solver.solve_mixed_block(pc, B, X, TOL, 1, 0, X0)
    del solver, pc


@pytest.mark.parametrize("block_solve", [False, True])
def test_launch_failures_raise_or_fall_back(cpu, problem, clean_runtime, block_solve):
    """A refused launch of the setup or of the first (direct) iteration raises the check's error instead of
    leaving a stale norm (which read as a zero b, or as a zero column of B). One refused while the second
    iteration is captured invalidates the capture: the copy of the norm that follows it fails with that, and
    after that copy the solve falls back to a direct iteration with the reference result."""
    pc = jacobi(cpu, problem[0])

    def solve(max_iters):
        solver = cpu.PcgAmgSolver(*problem[1])  # fresh: its norm slots hold no earlier solve's values
        if block_solve:
            return block(solver, pc, problem[2][:, :2], max_iters=max_iters)
        return single(solver, pc, problem[2][:, 1], max_iters=max_iters)

    norm_what, iter_what = ("block:copy(ref_norms)", "block:sync(iter)") if block_solve else (
        "setup:norm(b)", "sync(iter)")
    code = 98  # cudaErrorInvalidDeviceFunction
    reference, x_ref = solve(2)
    direct = 0  # launches of the setup and the first iteration
    for nth in range(1, 200):
        clean_runtime.inject_failure("cudaLaunchKernel", nth, code)
        try:
            solve(1)
        except RuntimeError as exc:
            # The norm is a partial-sum launch and a reduction launch.
            assert str(exc) == cuda_error(cpu, "solver", norm_what if nth <= 2 else iter_what, code)
            direct = nth
        else:
            break
        finally:
            clean_runtime.clear_injected_failures()
    assert direct > 2
    copy_what = "block:copy(norms)" if block_solve else "copy(norm)"
    invalidated = 901  # cudaErrorStreamCaptureInvalidated
    outcomes = []
    for nth in range(direct + 1, 2 * direct + 1):
        clean_runtime.inject_failure("cudaLaunchKernel", nth, code)
        before = counts(cpu)
        try:
            result, x = solve(2)
        except RuntimeError as exc:
            assert str(exc) == cuda_error(cpu, "solver", copy_what, invalidated)
            outcomes.append("copy")
        else:
            assert result == reference and np.array_equal(x, x_ref)
            outcomes.append("direct" if new_since(cpu, before)["launches"] == 0 else "graph")
        finally:
            clean_runtime.clear_injected_failures()
    # Launches before the copy, then after it (the capture refused), then past the iteration.
    assert outcomes == sorted(outcomes, key=["copy", "direct", "graph"].index)
    assert {"copy", "direct", "graph"} <= set(outcomes), outcomes
    del pc


@pytest.mark.parametrize("block_solve", [False, True])
def test_graph_launch_failures(cpu, problem, clean_runtime, block_solve):
    pc = jacobi(cpu, problem[0])

    def solving(solver):
        if block_solve:
            return lambda: block(solver, pc, problem[2][:, :2])
        return lambda: single(solver, pc, problem[2][:, 1])

    def after(solves):
        """A fresh solver's solve after `solves` earlier ones: 0 records its graph, 1 replays it."""
        def prepare():
            solve = solving(cpu.PcgAmgSolver(*problem[1]))
            for _ in range(solves):
                solve()
            return solve
        return prepare

    nths = [failing_call(clean_runtime, "cudaGraphLaunch", what, after(solves))
            for solves, what in enumerate(("graph_launch_first", "graph_launch"))]
    solve = solving(cpu.PcgAmgSolver(*problem[1]))
    for nth, what in zip(nths, ("graph_launch_first", "graph_launch")):
        clean_runtime.inject_failure("cudaGraphLaunch", nth, 2)
        with pytest.raises(RuntimeError, match="^" + re.escape(cuda_error(cpu, "solver", what, 2)) + "$"):
            solve()
        solve()  # records the graph that the next round replays
    del solve, pc


@pytest.mark.parametrize("op", ["cudaStreamBeginCapture", "cudaStreamEndCapture", "cudaGraphInstantiate"])
@pytest.mark.parametrize("block_solve", [False, True])
def test_capture_failure_falls_back_to_direct_iterations(cpu, problem, clean_runtime, op, block_solve):
    pc = jacobi(cpu, problem[0])

    def solve():
        solver = cpu.PcgAmgSolver(*problem[1])
        if block_solve:
            return block(solver, pc, problem[2][:, :4])
        return single(solver, pc, problem[2][:, 1])

    reference, x_ref = solve()
    # A refused capture is not reported (the solve falls back), so no what-string names it: the first call.
    clean_runtime.inject_failure(op, 1, 1)
    before = counts(cpu)
    result, x = solve()
    assert new_since(cpu, before)["launches"] == 0  # no graph for the rest of that solve
    assert result == reference and np.array_equal(x, x_ref)
    del pc


# ---- host bodies against the kernels on fibers (CPU build) --------------------------------------


@pytest.mark.parametrize("m", [12, 46])  # 144 rows (one partial sum), 2116 rows (two)
def test_host_bodies_equal_fiber_execution(backend, m):
    if backend.name != "cpu":
        pytest.skip("host bodies exist in the CPU build only")
    a32, csr = system(m, seed=m)
    rng = np.random.default_rng(m)
    B = rng.normal(size=(a32.shape[0], 8))
    pc = multilevel(backend.mod, a32)
    outputs = []
    for enabled in (False, True):
        solver = backend.mod.PcgAmgSolver(*csr)  # a fresh graph cache: every launch takes this path
        with backend.runtime.host_bodies(enabled):
            outputs.append([single(solver, pc, B[:, 0])] + [block(solver, pc, B[:, :k]) for k in (1, 2, 4, 8)])
    for reference, fast in zip(*outputs):
        assert fast[0] == reference[0]
        assert np.array_equal(fast[1].view(np.uint64), reference[1].view(np.uint64))
