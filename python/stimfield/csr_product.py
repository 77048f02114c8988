"""Sparse products of host CSR matrices with the bits of SciPy's, in one pass instead of two.

SciPy's ``a @ b`` first counts the entries of the result (a pass over every term of the product), then forms
it. ``product`` runs only the second pass, SciPy's own routine, into arrays sized by the number of terms
(from the operands' row lengths): every term is summed in the same order, so the result is the same,
unsorted like SciPy's, with no stored zeros. ``sorted_product`` also sorts the rows, which makes it
canonical (a product has no duplicates), and forms a chain ``a @ (b @ c)`` without making the inner product
a SciPy matrix (whose constructor would copy it out of its oversized arrays). Matrices of other libraries
(CuPy's), mismatched shapes and products whose bound needs 64-bit indices go through ``@``.
"""

from typing import NamedTuple

import numpy as np
import scipy.sparse as sp

try:
    from scipy.sparse._sparsetools import csr_matmat, csr_tocsc
except ImportError:  # a SciPy that moved them: its own product, the same bits
    csr_matmat = csr_tocsc = None

INT32_MAX = np.iinfo(np.int32).max


class _Raw(NamedTuple):
    """The arrays of a CSR matrix; ``column_counts`` the entries per column when known (a transposed CSR)."""

    shape: tuple
    indptr: np.ndarray
    indices: np.ndarray
    data: np.ndarray
    column_counts: np.ndarray = None


def product(a, b):
    """``a @ b`` for CSR matrices, as SciPy forms it (same bits, rows not sorted).

    A SciPy CSC ``a`` (a transposed CSR matrix) is turned into CSR first: SciPy's CSC product sums each entry's
    terms in the same order, so the values are the same.
    """
    x, y = _raw(a), _raw(b)
    c = None if x is None or y is None else _product(x, y)
    return a @ b if c is None else _matrix(c)


def sorted_product(a, b, c=None):
    """``a @ b``, or ``a @ (b @ c)``, in canonical form: SciPy's products, the result's rows sorted.

    The rows are sorted by transposing twice (each a stable counting sort, faster than sorting each row).
    """
    x, y = _raw(a), _raw(b)
    if c is not None:
        z = _raw(c)
        y = None if y is None or z is None else _product(y, z)
    out = None if x is None or y is None else _product(x, y)
    if out is None:
        m = (a @ b if c is None else a @ (b @ c)).tocsr()
        m.sum_duplicates()  # sorts, and marks the format canonical
        return m
    m = _matrix(_transpose(_transpose(out)))
    m.has_canonical_format = True  # sorted, and a product stores each entry once
    return m


def _raw(m):
    """``m`` as _Raw when SciPy's routines take it as it is (float values, int32 indices), else None."""
    if csr_matmat is None or not isinstance(m, (sp.csr_matrix, sp.csc_matrix)):
        return None
    if m.dtype not in (np.float32, np.float64) or m.indptr.dtype != np.int32 or m.indices.dtype != np.int32:
        return None
    if m.format == "csr":
        return _Raw(m.shape, m.indptr, m.indices, m.data)
    t = m.tocsr()
    if t.indptr.dtype != np.int32 or t.indices.dtype != np.int32:
        return None
    return _Raw(m.shape, t.indptr, t.indices, t.data, column_counts=np.diff(m.indptr))


def _product(x, y):
    """The _Raw product of two _Raw matrices by SciPy's numeric pass; None for SciPy's own product."""
    (m, k), (k2, n) = x.shape, y.shape
    if k != k2:
        return None  # SciPy's product raises its error
    lengths = np.diff(y.indptr)
    if x.column_counts is not None:
        terms = int(x.column_counts.astype(np.int64) @ lengths)
    else:
        entries = int(x.indptr[-1])
        widest = int(lengths.max(initial=0))
        terms = entries * widest if widest <= 1 else int(lengths[x.indices[:entries]].sum())
    bound = min(terms, m * n)  # each term at most one entry
    if bound > INT32_MAX:
        return None
    dtype = np.result_type(x.data.dtype, y.data.dtype)
    indptr = np.empty(m + 1, dtype=np.int32)
    indices = np.empty(bound, dtype=np.int32)
    data = np.empty(bound, dtype=dtype)
    csr_matmat(m, n, x.indptr, x.indices, x.data.astype(dtype, copy=False), y.indptr, y.indices,
               y.data.astype(dtype, copy=False), indptr, indices, data)
    nnz = int(indptr[-1])
    return _Raw((m, n), indptr, indices[:nnz], data[:nnz])


def _transpose(x):
    """The _Raw transpose of ``x``, each row sorted (SciPy's CSR to CSC conversion)."""
    m, n = x.shape
    nnz = int(x.indptr[-1])
    indptr = np.empty(n + 1, dtype=np.int32)
    indices = np.empty(nnz, dtype=np.int32)
    data = np.empty(nnz, dtype=x.data.dtype)
    csr_tocsc(m, n, x.indptr, x.indices, x.data, indptr, indices, data)
    return _Raw((n, m), indptr, indices, data)


def _matrix(x):
    return sp.csr_matrix((x.data, x.indices, x.indptr), shape=x.shape, copy=False)
