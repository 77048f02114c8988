"""Small SPD systems and preconditioner hierarchies for the solver tests."""

import numpy as np
import scipy.sparse as sp


def laplacian_2d(m):
    """The 5-point Laplacian on an m x m grid with Dirichlet boundary: SPD, n = m * m."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    eye = sp.identity(m)
    return (sp.kron(t, eye) + sp.kron(eye, t)).tocsr()


def csr_arrays(a, dtype=np.float64):
    a = a.tocsr()
    a.sort_indices()
    return a.indptr.astype(np.int32), a.indices.astype(np.int32), np.ascontiguousarray(a.data, dtype=dtype)


def dense_hierarchy(mod, dense_inverse):
    """A hierarchy without levels: M^-1 is the given dense matrix."""
    vc = mod.NativeVCycle()
    vc.set_coarse(np.ascontiguousarray(dense_inverse, dtype=np.float32))
    vc.finalize()
    return vc


def jacobi_hierarchy(mod, a):
    """M^-1 = diag(A)^-1 as a dense coarse level: many CG iterations on a Laplacian."""
    return dense_hierarchy(mod, np.diag(1.0 / a.diagonal()))


def two_level_hierarchy(mod, a, aggregate=4):
    """One smoothed level with piecewise-constant aggregates of `aggregate` rows, dense coarse inverse."""
    n = a.shape[0]
    nc = (n + aggregate - 1) // aggregate
    p = sp.csr_matrix((np.ones(n), (np.arange(n), np.arange(n) // aggregate)), shape=(n, nc))
    r = p.T.tocsr()
    ac = (r @ a @ p).toarray()
    a32 = a.astype(np.float32)
    dinv = (1.0 / np.asarray(abs(a32).sum(axis=1)).ravel()).astype(np.float32)
    vc = mod.NativeVCycle()
    vc.add_level(*csr_arrays(a32, np.float32), dinv, *csr_arrays(p, np.float32), *csr_arrays(r, np.float32))
    vc.set_coarse(np.ascontiguousarray(np.linalg.inv(ac), dtype=np.float32))
    vc.finalize()
    return vc
