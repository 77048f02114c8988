"""SPD systems and preconditioners for the solver tests (CPU build, host arrays)."""

import numpy as np
import scipy.linalg

from vcycle_model import add_levels, grid_laplacian, pair_hierarchy


def system(m, seed=0):
    """A weighted five-point operator on an m x m grid: (float32 CSR for the hierarchy, float64 CSR arrays)."""
    a32 = grid_laplacian(m, m, seed=seed)
    a = a32.astype(np.float64)
    return a32, (a.indptr.astype(np.int32), a.indices.astype(np.int32), np.ascontiguousarray(a.data))


def dense_hierarchy(mod, dense_inverse):
    """A hierarchy without levels: the V-cycle is the dense product with the given matrix."""
    vc = mod.NativeVCycle()
    vc.set_coarse(np.ascontiguousarray(dense_inverse, dtype=np.float32))
    vc.finalize()
    return vc


def jacobi(mod, a32):
    """M^-1 = diag(A)^-1: many iterations, and columns of known difficulty (see easy_rhs)."""
    return dense_hierarchy(mod, np.diag(1.0 / a32.diagonal()))


def multilevel(mod, a32, n_levels=2):
    """Pairwise-aggregation levels with l1 smoothing and the dense inverse of the coarsest matrix."""
    levels, coarse = pair_hierarchy(a32, n_levels)
    vc = mod.NativeVCycle()
    add_levels(vc, levels)
    vc.set_coarse(np.ascontiguousarray(np.linalg.inv(coarse.toarray().astype(np.float64)), dtype=np.float32))
    vc.finalize()
    return vc


def easy_rhs(a32):
    """b = A v for an eigenvector v of diag(A)^-1 A: Jacobi-preconditioned CG solves it in about one step."""
    a = a32.toarray().astype(np.float64)
    _, vecs = scipy.linalg.eigh(a, np.diag(np.diag(a)))
    return a @ vecs[:, -1]
