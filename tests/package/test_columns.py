"""Column statistics of the solver: the host module's fused form against the array-library form, bit for bit."""

import numpy as np
import pytest
import scipy.sparse as sp

from stimfield import columns

THREADED = 70001  # odd, and past the size from which the host module splits rows between two threads


def library_form(monkeypatch):
    """The module with the host module switched off: the array-library form, on whatever arrays it is given."""
    monkeypatch.setattr(columns, "_dense", None)
    return columns


def sample(shape, seed=3):
    rng = np.random.default_rng(seed)
    m = rng.normal(size=shape) + 40.0  # a mean well above the rest: the removal takes two passes
    if m.ndim == 2 and m.shape[1] > 1:
        m[:, 1] = 0.0  # a zero column is left alone
        m[:3, 1] = -0.0
    if m.size:
        as_columns(m)[-1, 0] = -0.0
    return m


def as_columns(a):
    return a.reshape(a.shape[0], a.shape[1] if a.ndim == 2 else 1)


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.int64)


def host(be, a):
    return be.to_host(a) if not isinstance(a, np.ndarray) else a


SHAPES = [(0,), (1,), (2,), (5,), (THREADED,), (5, 3), (33, 2), (THREADED, 8)]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_norms_and_means_have_the_bits_of_each_column_alone(running_backend, monkeypatch, shape):
    """Norms and mean removal: the backend's form has the NumPy form's bits (the host module on the CPU
    build), a block column the bits of the same vector alone; and both are the norms and means to rounding."""
    be = running_backend
    m = sample(shape)
    norms = columns.column_norms(be.xp, be.asarray(m))
    widened = be.asarray(m.copy())
    removed, left = columns.remove_means(be.xp, widened, 1e-8, 4)
    widened = host(be, widened)

    reference = library_form(monkeypatch)
    want_widened = m.copy()
    want_removed, want_left = reference.remove_means(np, want_widened, 1e-8, 4)
    assert np.array_equal(bits(norms), bits(reference.column_norms(np, m)))
    assert np.array_equal(bits(removed), bits(want_removed)) and np.array_equal(bits(left), bits(want_left))
    assert np.array_equal(bits(widened), bits(want_widened))

    cols = as_columns(m)
    for c in range(cols.shape[1]):
        alone = cols[:, c].copy()
        assert bits(reference.column_norms(np, alone)) == bits(norms[c])
        assert bits(reference.remove_means(np, alone, 1e-8, 4)[1]) == bits(left[c])
        assert np.array_equal(bits(alone), bits(as_columns(widened)[:, c]))
    assert np.allclose(norms, np.linalg.norm(cols, axis=0), rtol=1e-14, atol=0)
    assert np.allclose(left, np.linalg.norm(as_columns(widened), axis=0), rtol=1e-14, atol=0)
    if shape[0] > 1:  # the mean is gone, and a zero column stays exactly as it was
        assert np.abs(widened.mean(axis=0)).max() <= 1e-13 * max(np.abs(widened).max(), 1.0)
        live = norms > 0
        want = np.abs(cols.mean(axis=0)[live]) * np.sqrt(shape[0]) / norms[live]
        assert np.allclose(removed[live], want, rtol=1e-12, atol=0)
    if len(shape) == 2 and shape[1] > 1:
        assert removed[1] == 0.0 and np.array_equal(bits(widened[:, 1]), bits(m[:, 1]))


def banded(n, seed=4):
    """An n x n CSR matrix of five bands with int32 indices, as the solver holds its matrix."""
    rng = np.random.default_rng(seed)
    a = sp.diags([rng.normal(size=n - abs(d)) for d in (-7, -1, 0, 1, 7)], [-7, -1, 0, 1, 7], format="csr")
    a.indptr, a.indices = a.indptr.astype(np.int32), a.indices.astype(np.int32)
    return a


@pytest.mark.parametrize("shape", [(20,), (THREADED,), (20, 1), (21, 3), (THREADED, 8)], ids=str)
def test_residual_norms_have_the_bits_of_each_column_alone(running_backend, monkeypatch, shape):
    be = running_backend
    rng = np.random.default_rng(6)
    a = banded(shape[0])
    x, b = rng.normal(size=shape), rng.normal(size=shape)
    if shape == (21, 3):
        x[2, 0] = np.inf  # an infinite residual in the rows that read it
    got = columns.residual_norms(be.xp, be.sparse.csr_matrix(a) if be.xp is not np else a, be.asarray(x),
                                 be.asarray(b))
    want = np.linalg.norm(as_columns(b - a @ x), axis=0)
    assert np.allclose(got, want, rtol=1e-13, atol=0)
    if be.xp is not np:  # another library's sparse product: the norms to rounding
        return
    reference = library_form(monkeypatch)
    assert np.array_equal(bits(got), bits(reference.residual_norms(np, a, x, b)))
    for c in range(as_columns(x).shape[1]):
        alone = [as_columns(v)[:, c].copy() for v in (x, b)]
        assert bits(reference.residual_norms(np, a, *alone)) == bits(got[c])


def test_the_host_module_refuses_what_it_cannot_read():
    dense = columns._dense
    assert dense is not None, "the host module stimfield._dense is not built"
    a = banded(10)
    x = np.ones(10)
    cases = {
        "index outside": (a.indptr, np.where(a.indices == 9, 10, a.indices).astype(np.int32), a.data, x, x),
        "indptr falling": (a.indptr[::-1].copy(), a.indices, a.data, x, x),
        "short indptr": (a.indptr[:-1].copy(), a.indices, a.data, x, x),
        "shapes differ": (a.indptr, a.indices, a.data, x, np.ones((10, 1))),
    }
    for name, args in cases.items():
        with pytest.raises(ValueError):
            dense.residual_norms(*args)
    for bad in (np.ones(10, dtype=np.float32), np.ones((10, 4))[:, ::2]):
        with pytest.raises(TypeError):  # remove_means works in place: a converted copy would take the result
            dense.remove_means(bad, 1e-8, 4)
    with pytest.raises(ValueError):
        dense.column_norms(np.ones((2, 2, 2)))
