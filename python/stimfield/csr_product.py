"""Sparse products of host CSR matrices with the bits of SciPy's, in one pass instead of two.

SciPy's ``a @ b`` first counts the entries of the result (a pass over every term of the product), then forms
it. ``product`` runs only the second pass, SciPy's own routine, into arrays sized by the number of terms
(from the operands' row lengths): every term is summed in the same order, so the result is the same,
unsorted like SciPy's, with no stored zeros. ``sorted_product`` also sorts the rows, which makes it
canonical (a product has no duplicates). Matrices of other libraries (CuPy's), mismatched shapes and
products whose bound needs 64-bit indices go through ``a @ b``.
"""

import numpy as np
import scipy.sparse as sp

try:
    from scipy.sparse._sparsetools import csr_matmat
except ImportError:  # a SciPy that moved it: its own product, the same bits
    csr_matmat = None

INT32_MAX = np.iinfo(np.int32).max


def product(a, b):
    """``a @ b`` for CSR matrices, as SciPy forms it (same bits, rows not sorted).

    A SciPy CSC ``a`` (a transposed CSR matrix) is turned into CSR first: SciPy's CSC product sums each entry's
    terms in the same order, so the values are the same.
    """
    if a.shape[1] != b.shape[0]:
        return a @ b  # SciPy's error
    terms = None
    if isinstance(a, sp.csc_matrix) and isinstance(b, sp.csr_matrix):
        # The terms: the entries of each column of a times those of the matching row of b.
        terms = int(np.diff(a.indptr).astype(np.int64) @ np.diff(b.indptr))
        a = a.tocsr()
    if not _direct(a, b):
        return a @ b
    m, n = a.shape[0], b.shape[1]
    if terms is None:
        widest = int(np.diff(b.indptr).max(initial=0))
        terms = a.nnz * widest if widest <= 1 else int(np.diff(b.indptr)[a.indices].sum())
    bound = min(terms, m * n)  # each term at most one entry
    if bound > INT32_MAX:
        return a @ b
    dtype = np.result_type(a.dtype, b.dtype)
    indptr = np.empty(m + 1, dtype=np.int32)
    indices = np.empty(bound, dtype=np.int32)
    data = np.empty(bound, dtype=dtype)
    csr_matmat(m, n, a.indptr, a.indices, a.data.astype(dtype, copy=False), b.indptr, b.indices,
               b.data.astype(dtype, copy=False), indptr, indices, data)
    nnz = int(indptr[-1])
    return sp.csr_matrix((data[:nnz], indices[:nnz], indptr), shape=(m, n), copy=False)


def sorted_product(a, b):
    """``a @ b`` in canonical form: SciPy's product with sorted rows.

    SciPy's products are sorted by transposing twice (each a stable counting sort, faster than sorting each row).
    """
    c = product(a, b)
    if not isinstance(c, sp.csr_matrix):
        c.sum_duplicates()  # sorts, and marks the format canonical
        return c
    c = c.T.tocsr().T.tocsr()
    c.has_canonical_format = True  # sorted, and a product stores each entry once
    return c


def _direct(a, b):
    return (csr_matmat is not None and isinstance(a, sp.csr_matrix) and isinstance(b, sp.csr_matrix)
            and all(x.dtype == np.int32 for x in (a.indptr, a.indices, b.indptr, b.indices))
            and a.dtype in (np.float32, np.float64) and b.dtype in (np.float32, np.float64))
