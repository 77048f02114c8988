"""The one-pass sparse product: SciPy's result, bit for bit."""

import numpy as np
import pytest
import scipy.sparse as sp

from stimfield.csr_product import product, sorted_product


def random_csr(rows, cols, density, seed, dtype=np.float64):
    m = sp.random(rows, cols, density=density, format="csr", dtype=dtype, rng=np.random.default_rng(seed))
    m.data -= 0.5  # both signs, so that sums can cancel
    return m


def cancelling():
    """A row of a times b sums to exactly zero in one column: SciPy stores no entry there."""
    a = sp.csr_matrix(np.array([[1.0, 1.0, 2.0], [0.0, 3.0, 0.0]]))
    b = sp.csr_matrix(np.array([[0.5, 1.0], [-0.5, 2.0], [0.0, 4.0]]))
    return a, b


CASES = {
    "random": lambda: (random_csr(30, 40, 0.2, 1), random_csr(40, 25, 0.2, 2)),
    "float32": lambda: (random_csr(30, 40, 0.2, 1, np.float32), random_csr(40, 25, 0.2, 2, np.float32)),
    "transposed left operand": lambda: (random_csr(40, 30, 0.2, 3).T, random_csr(40, 25, 0.2, 4)),
    "exact cancellation": cancelling,
    "empty": lambda: (sp.csr_matrix((5, 4)), random_csr(4, 6, 0.5, 5)),
}


@pytest.mark.parametrize("case", CASES)
def test_product_has_the_bits_of_scipy(case):
    a, b = CASES[case]()
    expected = sp.csr_matrix(a @ b)  # SciPy's product of a CSC matrix is CSC
    c = product(a, b)
    assert c.format == "csr" and c.shape == expected.shape and c.dtype == expected.dtype
    assert np.array_equal(c.indptr, expected.indptr)
    if a.format == "csr":  # the same routine: each row's entries in the same order
        assert np.array_equal(c.indices, expected.indices) and np.array_equal(c.data, expected.data)
    expected.sort_indices()
    s = sorted_product(a, b)
    assert s.has_canonical_format and np.all(s.data != 0)
    assert s.indptr.dtype == s.indices.dtype == np.int32  # as the native calls take them
    assert np.array_equal(s.indptr, expected.indptr) and np.array_equal(s.indices, expected.indices)
    assert np.array_equal(s.data.view(np.uint8), expected.data.view(np.uint8))


def test_mismatched_shapes_raise_scipys_error():
    with pytest.raises(ValueError, match="mismatch"):
        product(random_csr(3, 4, 0.5, 1), random_csr(5, 2, 0.5, 2))


@pytest.mark.parametrize("transposed", [False, True], ids=["csr", "transposed left operand"])
def test_chain_has_the_bits_of_scipy(transposed):
    # a @ (b @ c), the Galerkin product's shape: the inner product is summed as SciPy sums it.
    p = random_csr(40, 12, 0.3, 6)
    a = random_csr(40, 40, 0.2, 7)
    left = p.T if transposed else random_csr(12, 40, 0.3, 8)
    expected = sp.csr_matrix(left @ (a @ p))
    expected.sort_indices()
    c = sorted_product(left, a, p)
    assert c.has_canonical_format and c.indices.dtype == np.int32
    for part in ("indptr", "indices", "data"):
        assert np.array_equal(getattr(c, part), getattr(expected, part))
