"""The solver object: widening, consistent right-hand sides of the singular matrix, block widths and zero
columns around the native single and block solves."""

import numpy as np
import pytest
import scipy.sparse as sp
from test_amg import box

from stimfield.amg import build_hierarchy
from stimfield.krylov import Solver


def needs_solver(be):
    if not hasattr(be.ext, "PcgAmgSolver"):
        pytest.skip("this build has no PcgAmgSolver yet")


@pytest.fixture(scope="module")
def system():
    """A singular FEM matrix, and a preconditioner that is deliberately inexact (built from A + D / 2),
    so that columns need different numbers of iterations."""
    a = box(5)
    inexact = a + sp.diags(0.5 * a.diagonal())
    rng = np.random.default_rng(3)
    b = rng.normal(size=(a.shape[0], 11)).astype(np.float32)
    b[:, 4] = 0.0  # a zero column
    b[:, 6] = 1.0  # a constant column: zero once made consistent
    b[:, 1] *= 1e-3
    return a, inexact, b


def test_block_product_columns_have_the_bits_of_vector_products(system):
    """The true residuals of a block take one product over the matrix for all columns: each column of it
    must carry the bits of the single-vector product, or block and single true residuals would differ."""
    a, _, b = system
    x = np.random.default_rng(5).normal(size=b.shape)
    ax = a @ x
    assert all(ax[:, c].tobytes() == (a @ np.ascontiguousarray(x[:, c])).tobytes() for c in range(x.shape[1]))


@pytest.mark.parametrize("k", [1, 3, 4, 8, 11])  # 4: the whole block solved in place
def test_block_columns_equal_single_solves(running_backend, system, k):
    be = running_backend
    needs_solver(be)
    a, inexact, b = system
    solver = Solver(a, be, hierarchy=build_hierarchy(inexact, be))
    assert solver.singular
    tol = 1e-9
    x, res = solver.solve(be.asarray(b[:, :k]), tol)
    x = be.to_host(x)
    assert x.shape == (a.shape[0], k) and x.dtype == np.float64
    for c in range(k):
        xc, rc = solver.solve(be.asarray(b[:, c]), tol)
        assert be.to_host(xc).tobytes() == x[:, c].tobytes()
        assert res.column_iterations[c] == rc.iterations and res.residuals[c] == rc.residual
        assert res.true_residuals[c] == rc.true_residual
    zero = [c for c in range(k) if c in (4, 6)]
    assert all(res.column_iterations[c] == 0 and not x[:, c].any() for c in zero)
    live = [c for c in range(k) if c not in zero]
    assert len(set(res.column_iterations[live])) > 1 or len(live) == 1  # the columns do differ

    # Each column is solved for its mean-free widened right-hand side: the true residual meets the tolerance.
    b64 = b[:, :k].astype(np.float64)
    b64 -= b64.mean(axis=0)
    for c in live:
        true = np.linalg.norm(b64[:, c] - a @ x[:, c]) / np.linalg.norm(b64[:, c])
        assert true <= 2 * tol and res.residuals[c] <= tol
    assert res.converged and res.iterations == max(res.column_iterations)


def test_initial_guess_and_float64_input(running_backend, system):
    be = running_backend
    needs_solver(be)
    a, inexact, b = system
    solver = Solver(a, be, hierarchy=build_hierarchy(inexact, be))
    b64 = be.asarray(b[:, 0], np.float64)
    given = be.to_host(b64).copy()
    x, res = solver.solve(b64, 1e-10)
    assert res.iterations > 1
    assert be.to_host(b64).tobytes() == given.tobytes()  # the mean is removed from a copy, not the caller's b
    again, res0 = solver.solve(b64, 1e-10, x0=x)
    assert res0.iterations == 0 and be.to_host(again).tobytes() == be.to_host(x).tobytes()
    # Block with initial guesses: the block solve still runs its first iteration.
    xb, resb = solver.solve(be.asarray(b[:, :2]), 1e-8, x0=be.asarray(np.zeros((a.shape[0], 2))))
    assert resb.converged


def test_right_hand_side_still_being_written(running_backend, system):
    """b written by work still queued on the solve's stream is read only once that work has run."""
    be = running_backend
    needs_solver(be)
    if be.name != "cpu":
        pytest.skip("holding a stream is a facility of the CPU runtime")
    a, inexact, b = system
    solver = Solver(a, be, hierarchy=build_hierarchy(inexact, be))
    expected, _ = solver.solve(b[:, 0].astype(np.float64), 1e-10)
    rhs, squares = np.zeros(a.shape[0]), np.zeros(a.shape[0])
    gate = be.runtime.stream_gate(be.stream, 0.2)  # the write below waits behind it
    be.ext.accumulate_moments(np.ascontiguousarray(b[:, 0]), rhs, squares, be.stream)
    x, _ = solver.solve(rhs, 1e-10)
    be.runtime.open_gate(gate)
    assert x.tobytes() == expected.tobytes()


def test_nonsingular_matrix_is_solved_as_it_stands(running_backend, system):
    be = running_backend
    needs_solver(be)
    a, _, b = system
    spd = a + sp.identity(a.shape[0]) * 1e-3 * a.diagonal().mean()
    solver = Solver(spd, be)
    assert not solver.singular
    rhs = np.ones(a.shape[0])
    x, res = solver.solve(be.asarray(rhs), 1e-10)
    assert np.linalg.norm(rhs - spd @ be.to_host(x)) <= 2e-10 * np.linalg.norm(rhs)


def test_errors(running_backend, system):
    be = running_backend
    needs_solver(be)
    a, _, b = system
    solver = Solver(a, be)
    with pytest.raises(ValueError, match=r"b must be \(n,\) or \(n, k\)"):
        solver.solve(be.asarray(b[:-1, 0]))
    with pytest.raises(ValueError, match="x0 must have the shape of b"):
        solver.solve(be.asarray(b[:, :2]), x0=be.asarray(np.zeros(a.shape[0])))
    with pytest.raises(ValueError, match="hierarchy does not have the matrix's size"):
        Solver(a, be, hierarchy=build_hierarchy(box(3), be))


@pytest.mark.parametrize("singular", [True, False])
@pytest.mark.parametrize("power", [-600, -140, 130, 600])  # squares underflow, float32 under- and overflows, ...
def test_right_hand_sides_beyond_the_float32_range(running_backend, system, singular, power):
    """A right-hand side scaled by 2^power solves to the unscaled solution times 2^power, bit for bit, alone
    and in a block, however far outside float32's range (or float64's squares) it lies."""
    be = running_backend
    needs_solver(be)
    a, inexact, b = system
    if not singular:
        a = a + sp.identity(a.shape[0]) * 1e-3 * a.diagonal().mean()
        inexact = a
    solver = Solver(a, be, hierarchy=build_hierarchy(inexact, be), singular=singular)
    b64 = b[:, :3].astype(np.float64)
    b64 -= b64.mean(axis=0)  # consistent as given
    reference, ref = solver.solve(be.asarray(b64), 1e-9)
    scaled = b64.copy()
    scaled[:, [0, 2]] = np.ldexp(scaled[:, [0, 2]], power)
    given = scaled.copy()
    x, res = solver.solve(be.asarray(scaled), 1e-9)
    alone, res_alone = solver.solve(be.asarray(scaled[:, 0]), 1e-9)
    x, reference = be.to_host(x), be.to_host(reference)
    assert np.ldexp(x[:, [0, 2]], -power).tobytes() == reference[:, [0, 2]].tobytes()
    assert x[:, 1].tobytes() == reference[:, 1].tobytes()
    assert be.to_host(alone).tobytes() == x[:, 0].tobytes()
    for name in ("column_iterations", "residuals", "true_residuals"):
        assert getattr(res, name).tobytes() == getattr(ref, name).tobytes()
    assert res_alone.true_residual == res.true_residuals[0] and res.converged
    assert scaled.tobytes() == given.tobytes()  # the caller's b is left as it was


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_right_hand_side_that_is_not_finite_does_not_converge(running_backend, system, bad):
    """A NaN or infinite entry must not read as a zero column that converged."""
    be = running_backend
    needs_solver(be)
    a, inexact, b = system
    solver = Solver(a, be, hierarchy=build_hierarchy(inexact, be))
    rhs = b[:, :2].astype(np.float64)
    rhs[3, 0] = bad
    for given in (rhs[:, 0], rhs):
        _, res = solver.solve(be.asarray(np.ascontiguousarray(given)), 1e-8, max_iters=5)
        assert not res.converged and np.isnan(res.true_residuals[0])


def test_nearly_constant_right_hand_side(running_backend, system):
    """A right-hand side whose mean is 1e8 times the rest: the mean-free part is solved as if given alone,
    and the inconsistency is reported once per solver."""
    be = running_backend
    needs_solver(be)
    a, inexact, b = system
    solver = Solver(a, be, hierarchy=build_hierarchy(inexact, be))
    rest = b[:, 0].astype(np.float64)
    rest -= rest.mean()
    reference, _ = solver.solve(be.asarray(rest), 1e-10)
    with pytest.warns(RuntimeWarning, match="no solution for it as given") as caught:
        x, res = solver.solve(be.asarray(rest + 1e8 * np.abs(rest).max()), 1e-10)
        solver.solve(be.asarray(rest + 1e8), 1e-10)
    assert len(caught) == 1
    x, reference = be.to_host(x), be.to_host(reference)
    x, reference = x - x.mean(), reference - reference.mean()
    assert np.linalg.norm(x - reference) <= 1e-6 * np.linalg.norm(reference)
    assert res.converged and res.true_residual <= 1e-10


@pytest.mark.parametrize("tol", [1e-10, 1e-15])
def test_true_residual_decides_convergence(running_backend, system, tol):
    """At 1e-15 the recursive residual of this system falls below the tolerance while the true one does not."""
    be = running_backend
    needs_solver(be)
    a, inexact, b = system
    solver = Solver(a, be, hierarchy=build_hierarchy(inexact, be))
    rhs = b[:, [0, 2, 3]].astype(np.float64)
    rhs -= rhs.mean(axis=0)
    x, res = solver.solve(be.asarray(rhs), tol, max_iters=300)
    x = be.to_host(x)
    true = np.linalg.norm(rhs - a @ x, axis=0) / np.linalg.norm(rhs, axis=0)
    np.testing.assert_allclose(res.true_residuals, true, rtol=0.05)  # rounding-level residuals, summed apart
    assert res.converged == bool(np.all(res.true_residuals <= tol))
    if np.all(res.residuals <= tol) and np.any(true > 1.5 * tol):
        assert not res.converged
    assert res.true_residual == res.true_residuals.max() and res.residual == res.residuals.max()
