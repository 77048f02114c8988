"""Column sums, norms and residual norms of (n,) or (n, k) float64 arrays, with bits that depend on the
column alone.

Each column is summed by a halving tree: of L rows, row i takes row i + h
(h = ceil(L / 2)) for i < L - h, and the first h rows go on, until one is left.
Every step is an elementwise addition, which rounds alike in NumPy, CuPy and
the host module ``stimfield._dense`` (which does the same, fused and on two
threads, for NumPy arrays). So a column of a block gets the bits of the same
vector alone, the CPU and CUDA builds' callers get the same bits from the same
inputs, and no BLAS kernel (whose order varies with the library and the
processor) decides them. The tree's rounding error grows with log2 n, as a
pairwise sum's does.
"""

import numpy as np

from .backend import to_host

try:  # the fused two-thread form for NumPy arrays; the array-library form gives the same bits without it
    from . import _dense
except ImportError:
    _dense = None


def native(xp):
    """Whether the host module serves arrays of the array library ``xp``."""
    return _dense is not None and xp is np


def tree_sums(xp, m, square=False):
    """The tree sum of each column of the (n,) or (n, k) array ``m`` (of its squares with ``square``), as an
    array of the library (k,)."""
    m = m.reshape(m.shape[0], m.shape[1] if m.ndim == 2 else 1)
    n, k = m.shape
    if n == 0:
        return xp.zeros(k)
    h = (n + 1) // 2
    t = m[:h] * m[:h] if square else m[:h].copy()
    t[:n - h] += m[h:] * m[h:] if square else m[h:]
    length = h
    while length > 1:
        h = (length + 1) // 2
        t[:length - h] += t[h:length]  # disjoint rows: h >= length - h
        length = h
    return t[0]


def column_norms(xp, m):
    """The 2-norm of each column of the float64 array ``m``, (n,) or (n, k): NumPy float64 (k,)."""
    if native(xp):
        return _dense.column_norms(np.ascontiguousarray(m))
    return np.sqrt(to_host(tree_sums(xp, m, square=True)))


def remove_means(xp, m, tolerance, max_passes):
    """Subtracts in place the mean of each column of the C-contiguous float64 array ``m``, (n,) or (n, k),
    again while the constant part left could hold the column's residual above a thousandth of
    ``tolerance`` (at most ``max_passes`` times; a zero column is left alone). Returns NumPy float64 (k,)
    arrays: the means removed relative to each column's norm, and the norms of the columns left."""
    if native(xp):
        return _dense.remove_means(m, tolerance, max_passes)
    n = m.shape[0]
    root_n = np.sqrt(float(n))
    before = column_norms(xp, m)
    sums = to_host(tree_sums(xp, m))
    removed = np.zeros(len(before))
    active = before != 0.0
    norms = before
    for _ in range(max_passes):
        if not active.any():
            break
        shift = np.where(active, sums / n, 0.0)  # x - 0.0 is x, bit for bit
        m -= xp.asarray(shift) if m.ndim == 2 else float(shift[0])
        sums = to_host(tree_sums(xp, m))
        norms = column_norms(xp, m)
        removed[active] += shift[active]
        # The constant part a further pass would remove, against what the solve must reach.
        left = np.abs(sums / n) * root_n
        active &= ~((norms == 0.0) | (left <= 1e-3 * tolerance * norms))
    live = before != 0.0
    removed[live] = np.abs(removed[live]) * root_n / before[live]
    return removed, norms


def residual_norms(xp, matrix, x, b):
    """The 2-norm of each column of b - A x for the square float64 CSR matrix ``matrix`` (int32 indices) and
    the float64 arrays x and b of one shape, (n,) or (n, k): NumPy float64 (k,).

    A x is summed entry by entry from zero in each row, as SciPy's CSR product does.
    """
    if native(xp):
        return _dense.residual_norms(matrix.indptr, matrix.indices, matrix.data, np.ascontiguousarray(x),
                                     np.ascontiguousarray(b))
    if x.ndim == 1 or xp is np:
        r = matrix @ x
        if xp is np:
            np.subtract(b, r, out=r)  # in the product's array: one block-sized array less at the peak
        else:
            r = b - r
    else:  # another library's sparse-dense product need not match its vector product bit for bit
        r = xp.stack([b[:, c] - matrix @ xp.ascontiguousarray(x[:, c]) for c in range(x.shape[1])], 1)
    return np.sqrt(to_host(tree_sums(xp, r, square=True)))
