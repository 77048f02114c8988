"""Block-CG kernels, launcher by launcher, on the CPU build.

Every width-k operation must give, column by column, the bits of the width-1
operation on that column alone; reductions must repeat bitwise.
"""

import numpy as np
import pytest

from assembly_support import HOST_PATHS, aligned_full, host_path

K_SIZES = (1, 2, 4, 8)


@pytest.fixture(scope="module")
def bcg():
    from stimfield.cpu import _block_cg_testing

    return _block_cg_testing


@pytest.fixture(scope="module")
def rt():
    from stimfield.cpu import runtime

    return runtime


def random_csr(n, seed):
    """Rows of 0 to 19 entries (row 1 empty, some of exactly 8 and 16), random columns and values."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 20, n)
    lengths[1 % n] = 0
    lengths[2 % n] = 8
    lengths[3 % n] = 16
    row_ptr = np.zeros(n + 1, dtype=np.int32)
    row_ptr[1:] = np.cumsum(lengths)
    col_idx = rng.integers(0, n, row_ptr[-1]).astype(np.int32)
    values = rng.normal(size=row_ptr[-1])
    return row_ptr, col_idx, values


def run_ops(bcg, rt, n, k, csr, data, frozen=None):
    """Runs every k-dispatching launcher on the (n, k) block operands in data; returns their outputs.

    frozen (k flags or None) goes to the beta step."""
    row_ptr, col_idx, values = csr
    np_ = bcg.partials_count(n)
    partials = np.full(max(k * np_, 1), np.nan)
    out = {}

    def vec():
        return np.full(k, np.nan)

    out["spmv"] = aligned_full((n, k), np.nan)
    bcg.spmv(n, k, row_ptr, col_idx, values, data["P"], out["spmv"], 0)
    out["dot"] = vec()
    bcg.dot(n, k, data["P"], data["AP"], partials, out["dot"], 0)
    out["norm2"] = vec()
    bcg.norm2(n, k, data["P"], partials, out["norm2"], 0)
    out["rho"] = vec()
    bcg.rho(n, k, data["ZF"], data["R"], partials, out["rho"], 0)

    X, R, RF, rr = data["X"].copy(), data["R"].copy(), aligned_full((n, k), np.nan, np.float32), vec()
    neg_alpha = -data["alpha"]  # kept alive until the work has run
    bcg.update_xr(n, k, data["alpha"], neg_alpha, data["P"], data["AP"], X, R, RF, partials, rr, 0)
    out.update(X=X, R=R, RF=RF, rr=rr)

    rho, beta = data["rho"].copy(), vec()
    bcg.beta(n, k, data["ZF"], data["R"], frozen, partials, rho, beta, 0)
    out.update(beta_rho=rho, beta=beta)

    P = data["P"].copy()
    bcg.update_p(n, k, data["beta"], data["ZF"], P, 0)
    out["P"] = P
    rt.device_synchronize()
    return out


def block_data(n, k, seed):
    rng = np.random.default_rng(seed)
    return {
        "P": rng.normal(size=(n, k)),
        "AP": rng.normal(size=(n, k)),
        "X": rng.normal(size=(n, k)),
        "R": rng.normal(size=(n, k)),
        "ZF": rng.normal(size=(n, k)).astype(np.float32),
        "alpha": rng.uniform(0.1, 2.0, k),
        "beta": rng.uniform(0.1, 2.0, k),
        "rho": rng.uniform(0.1, 2.0, k),
    }


def column(data, c):
    return {key: np.ascontiguousarray(v[..., c : c + 1] if v.ndim == 2 else v[c : c + 1]) for key, v in data.items()}


@pytest.mark.parametrize("n", [1, 300, 2048, 2049])
def test_block_columns_equal_single_bitwise(bcg, rt, n):
    csr = random_csr(n, seed=n)
    for k in K_SIZES[1:]:
        data = block_data(n, k, seed=k)
        blk = run_ops(bcg, rt, n, k, csr, data)
        for c in range(k):
            one = run_ops(bcg, rt, n, 1, csr, column(data, c))
            for key, value in one.items():
                got = blk[key][:, c] if blk[key].ndim == 2 else blk[key][c : c + 1]
                assert np.array_equal(got.ravel(), value.ravel()), (k, c, key)


def test_results_and_repeatability(bcg, rt):
    n, k = 2049, 4
    csr = random_csr(n, seed=3)
    row_ptr, col_idx, values = csr
    data = block_data(n, k, seed=9)
    first = run_ops(bcg, rt, n, k, csr, data)
    second = run_ops(bcg, rt, n, k, csr, data)
    for key in first:
        assert np.array_equal(first[key], second[key], equal_nan=True), key

    dense = np.zeros((n, n))
    np.add.at(dense, (np.repeat(np.arange(n), np.diff(row_ptr)), col_idx), values)
    assert np.allclose(first["spmv"], dense @ data["P"], rtol=1e-12, atol=1e-12)
    assert np.array_equal(first["spmv"][1], np.zeros(k))  # the empty row
    P, AP, R, ZF = data["P"], data["AP"], data["R"], data["ZF"].astype(np.float64)
    assert np.allclose(first["dot"], (P * AP).sum(0), rtol=1e-12)
    assert np.allclose(first["norm2"], (P * P).sum(0), rtol=1e-12)
    assert np.allclose(first["rho"], (R * ZF).sum(0), rtol=1e-12)
    r_new = R - data["alpha"] * AP
    assert np.allclose(first["R"], r_new, rtol=1e-14, atol=1e-14)
    assert np.allclose(first["X"], data["X"] + data["alpha"] * P, rtol=1e-14, atol=1e-14)
    assert np.array_equal(first["RF"], first["R"].astype(np.float32))
    assert np.allclose(first["rr"], (r_new * r_new).sum(0), rtol=1e-12)
    assert np.array_equal(first["beta_rho"], first["rho"])
    assert np.array_equal(first["beta"], first["rho"] / data["rho"])
    assert np.allclose(first["P"], data["beta"] * P + ZF, rtol=1e-14, atol=1e-14)


def test_frozen_columns_take_zero_steps(bcg, rt):
    n, k = 50, 4
    data = block_data(n, k, seed=1)
    frozen = np.array([0.0, 1.0, 0.0, np.nan])  # a NaN flag counts as frozen
    rho, pap = np.array([1.0, 2.0, 3.0, 4.0]), np.array([2.0, 2.0, 2.0, 2.0])
    alpha, neg_alpha = np.full(k, np.nan), np.full(k, np.nan)
    bcg.alpha(k, rho, pap, frozen, alpha, neg_alpha, 0)
    no_flags = np.full(k, np.nan), np.full(k, np.nan)
    bcg.alpha(k, rho, pap, None, *no_flags, 0)
    rt.device_synchronize()
    assert np.array_equal(alpha, [0.5, 0.0, 1.5, 0.0])
    assert np.array_equal(neg_alpha, -alpha)
    assert np.array_equal(no_flags[0], rho / pap)

    X, R, RF, rr = data["X"].copy(), data["R"].copy(), np.zeros((n, k), np.float32), np.zeros(k)
    partials = np.zeros(k)
    bcg.update_xr(n, k, alpha, neg_alpha, data["P"], data["AP"], X, R, RF, partials, rr, 0)
    old_rho, beta = data["rho"].copy(), np.full(k, np.nan)
    bcg.beta(n, k, data["ZF"], R, frozen, partials, old_rho, beta, 0)
    P = data["P"].copy()
    bcg.update_p(n, k, beta, data["ZF"], P, 0)
    rt.device_synchronize()
    for c in (1, 3):
        assert np.array_equal(X[:, c], data["X"][:, c])
        assert np.array_equal(R[:, c], data["R"][:, c])
        assert beta[c] == 0.0
        assert np.array_equal(P[:, c], data["ZF"][:, c].astype(np.float64))
    assert beta[0] != 0.0 and beta[2] != 0.0
    q = (R * data["ZF"].astype(np.float64)).sum(0)
    assert np.allclose(old_rho, q, rtol=1e-12)  # rho takes the new product, frozen or not


def test_mark_converged(bcg, rt):
    rr = np.array([4.0, 4.0, np.nan, 1e-30])
    ref = np.array([16.0, 15.0, 1.0, 1.0])
    flags = np.full(4, np.nan)
    bcg.mark_converged(4, rr, ref, 0.5, flags, 0)
    rt.device_synchronize()
    assert np.array_equal(flags, [1.0, 0.0, 0.0, 1.0])  # 2/4 <= 0.5 holds at equality; NaN never converges


def test_elementwise(bcg, rt):
    src = np.array([1.0 + 2.0**-30, -3.5, 1e30, 0.1])
    f = np.full(4, np.nan, np.float32)
    bcg.d2f(4, src, f, 0)
    d = np.full(4, np.nan)
    bcg.f2d(4, f, d, 0)
    r = np.full(4, np.nan)
    bcg.residual(4, src, d, r, 0)
    empty = np.full(1, np.nan)
    bcg.residual(0, src, d, empty, 0)
    rt.device_synchronize()
    assert np.array_equal(f, src.astype(np.float32))
    assert np.array_equal(d, f.astype(np.float64))
    assert np.array_equal(r, src - d, equal_nan=True)
    assert np.isnan(empty[0])  # count 0 launches nothing


@pytest.mark.parametrize("k", [0, 3, 5, 16])
def test_other_widths_rejected_before_launch(bcg, rt, k):
    n = 10
    a = np.zeros(8 * n)
    out = np.full(8 * n, 7.0)
    f = np.zeros(8 * n, np.float32)
    csr = random_csr(n, seed=0)
    calls = [
        lambda: bcg.spmv(n, k, *csr, a, out, 0),
        lambda: bcg.dot(n, k, a, a, out, out, 0),
        lambda: bcg.norm2(n, k, a, out, out, 0),
        lambda: bcg.rho(n, k, f, a, out, out, 0),
        lambda: bcg.alpha(k, a, a, None, out, out, 0),
        lambda: bcg.update_xr(n, k, a, a, a, a, out, out, f, out, out, 0),
        lambda: bcg.mark_converged(k, a, a, 0.1, out, 0),
        lambda: bcg.beta(n, k, f, a, None, out, out, out, 0),
        lambda: bcg.update_p(n, k, a, f, out, 0),
    ]
    for call in calls:
        with pytest.raises(ValueError, match=r"^block CG supports k in \{1, 2, 4, 8\}$"):
            call()
    rt.device_synchronize()
    assert np.all(out == 7.0)


# Rows of the partial-sum layout: one row, less than a warp, one block of threads,
# exactly one partial, one row more, several partials with a short last one.
HOST_BODY_ROWS = [1, 5, 300, 2048, 2049, 9000]


@pytest.mark.parametrize("n", HOST_BODY_ROWS)
@pytest.mark.parametrize("k", K_SIZES)
@pytest.mark.parametrize("with_inf", [False, True])
def test_host_bodies_equal_fiber_execution(bcg, rt, n, k, with_inf):
    csr = random_csr(n, seed=n + k)
    data = block_data(n, k, seed=n)
    data["P"][: n // 3] = -0.0  # rows of signed zeros in every sum
    if with_inf:
        # An infinite operand entry at the first column of row 2: the rows that use the column get inf or
        # NaN, but the empty row 1 stays 0, although a product's steps past its end see row 2's entries
        # (lanes left as they are, not given those entries times zero: inf * 0 = NaN).
        row_ptr, col_idx, _ = csr
        data["P"][col_idx[row_ptr[min(2, n - 1)]], 0] = np.inf
    frozen = np.resize([0.0, 1.0, np.nan, 0.0], k)
    with rt.host_bodies(False):
        reference = run_ops(bcg, rt, n, k, csr, data, frozen)
    for simd, stream in HOST_PATHS:
        with host_path(rt, simd, stream):
            fast = run_ops(bcg, rt, n, k, csr, data, frozen)
        for key in reference:
            assert np.array_equal(fast[key].view(np.uint8), reference[key].view(np.uint8)), (key, simd, stream)
