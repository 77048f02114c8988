"""Algebraic-multigrid hierarchy for the stiffness matrix: the preconditioner of the solver.

``build_hierarchy(a)`` coarsens the float64 stiffness matrix level by level:
each level matrix, rounded to float32, gets its l1-Jacobi smoother scaling
(``l1_dinv``) and its aggregates: one round of ``select_size4`` gives about
four rows each, a second round on the Galerkin matrix of the first about
sixteen. The prolongator P is piecewise constant on the aggregates (one 1 per
row) or, on the finest levels, smoothed by one damped l1-Jacobi step
(``smoothed_prolongator``); R = P^T, and the next level is the Galerkin product
R A P divided by an over-correction factor (OVER_CORRECTION), formed in float64
so that rounding does not accumulate down the hierarchy. Coarsening stops once a
level has at most ``coarse_size`` rows; that level is solved exactly by a dense
inverse. Everything is handed to a native ``NativeVCycle``, which the returned
:class:`Hierarchy` keeps together with the levels.

Singular matrices: the pure-Neumann stiffness matrix has the constants (one per
connected part of the mesh) in its null space, and P keeps them (piecewise
constant exactly, smoothed up to the rounding of the row sums), so the
coarsest matrix is singular too. Its pseudo-inverse is
used: with u the normalised indicator vectors of the connected parts,
A^+ = (A + c U U^T)^-1 - U U^T / c for any c > 0, one Cholesky factorisation.
The V-cycle then maps the constants to zero on the coarsest level, like A, and
the matrix the solver sees is left as it is (no grounded node to choose, no
modified row in the fine problem).
"""

import time
from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp

from .backend import get_backend

# Coarsest level size. Every level beyond the coarsest adds CG iterations on
# well-shaped meshes (5-9 per level on a jittered box, see OVER_CORRECTION),
# while the dense coarse product costs coarse_size^2 multiply-adds per V-cycle
# and column. On the four-shell sphere (bench/amg.py, one aggregation round,
# degree 1 with ratio 4) the iterations to 1e-6 hardly depend on it: 86, 87,
# 87 at 511,000 tetrahedra and 98, 99, 100 at 944,000 for coarsest sizes of
# about 2,500, 600 and 300 rows. With the vectorised row products of the CPU
# build, a dense level of 2,265 rows took 17 % of a single-column solve
# iteration and 16 % of an eight-column one; at 551 rows it takes about 1 %,
# and its inverse is set up in milliseconds. With the default two aggregation
# rounds the sphere's coarsest levels have about 300 and 560 rows.
COARSE_SIZE = 600
# Chebyshev smoother: degree, and per degree the lower end of the smoothing
# interval as a divisor of its upper bound (set_smoother). The l1 scaling
# bounds the spectrum of D^-1 A by 1, but on the benchmark sphere's mesh (a
# cube mapped onto the ball) a third of the off-diagonal entries are positive
# (obtuse tetrahedra), the l1 sums reach six times the diagonal, and the
# smoother, not the coarse space, limits the convergence: a two-grid cycle
# with an exact coarse solve takes 84 iterations where the V-cycle takes 86
# (degree 1, 511k tetrahedra), and smoothed prolongators alone gain little.
# Each degree costs two more products per level and cycle. Iterations to 1e-6
# at 511k / 944k tetrahedra, one aggregation round, piecewise-constant P:
# degree 1 with ratio 4: 87 / 99, 16: 82 / 93, 32: 81 / 92; degree 2 with
# ratio 32: 47 / 53; degree 3 with ratio 30: 34 / 39. With the default
# prolongators (below): degree 1: 101 / 117, 2: 54 / 62, 3: 40 / 46, 4: 30 /
# 34 (ratio 30: 33 / 37; 120: 29 / 33, but on the jittered box of
# tests/test_amg.py 120 takes 13-16 iterations where 60 takes 10-14), 5: 25 /
# 29, 6 (finest level smoothed only): 22 / 25. On the same sphere meshed by
# Gmsh (well-shaped, 907k tetrahedra) lower degrees do better: 20, 16, 14, 14
# iterations for degrees 1 to 4, 2.1, 2.3, 2.6 and 3.2 GB moved per solve
# (see AGGREGATION_PASSES). Degree 3 is as fast as degree 4 on the benchmark
# sphere (0.99x) and faster on the well-shaped mesh, which is what head models
# look like, and its V-cycle is cheaper.
DEGREE = 3
LOWER_RATIOS = {1: 16.0, 2: 32.0, 3: 30.0, 4: 60.0, 5: 100.0, 6: 150.0}  # 7 and 8: 150
# Coarse-grid over-correction: every coarse matrix is the Galerkin product
# R A P divided by this factor, which scales each coarse-grid correction up by
# it (below 2 the V-cycle stays a symmetric positive definite preconditioner).
# Piecewise-constant prolongation under-corrects smooth errors, more so with
# every level. Measured to 1e-8 with degree 1 (tests/test_amg.py meshes, 3 to
# 7 levels): on a jittered box, plain Galerkin (1.0) takes 19, 24, 30, 39, 48
# iterations and 1.8 takes 18, 18, 19, 20, 21; on the four-shell sphere with
# its thin outer shells, 1.0 takes 57, 61, 84 (5, 5, 6 levels) and 1.8 takes
# 86, 101, 142. The sphere is the problem this package solves, so the default
# is the plain Galerkin product.
OVER_CORRECTION = 1.0
# A level whose aggregation leaves more than this fraction of its rows has
# stopped coarsening (isolated rows stay singletons): it becomes the coarsest.
STALL_RATIO = 0.9
# Largest coarsest level that a stalled coarsening may leave for the dense inverse.
MAX_DENSE = 10000
# Prolongators: aggregation rounds per level (aggregation_passes: two rounds
# of select_size4 give aggregates of about 16 rows), the levels whose
# prolongator is smoothed (None: every level), the smoothing weight and the
# filter strength (smoothed_prolongator). bench/amg.py --study --study-gmsh 2.7,
# CPU build with its vectorised host bodies, native single solve to 1e-6 at
# 944,784 tetrahedra (511,104 in brackets), work in fine-matrix products per
# V-cycle, bytes moved per solve (iterations x the bytes of one iteration),
# time against the default, best of 3 rounds on a shared two-core machine
# (about 10 % noise):
#   former default (one round, piecewise constant, degree 1, ratio 4, coarse
#     size 2,500): 98 (86) iterations, complexity 1.32, 4.9 products (2.1 of
#     them the dense coarse level), 12.6 GB, 1.61x; hierarchy setup 1.4 s;
#   one round, piecewise constant, degree 1, ratio 16: 93 (82), 1.33,
#     2.95 products, 10.2 GB, 1.38x;
#   the same with smoothed P on the finest level: 84 (74), complexity 2.39,
#     5.1 P entries per row, 12.7 GB, 1.77x; on every level 83 (73), 2.34x;
#   two rounds, piecewise constant, degree 1: 122 (105), 11.9 GB, 1.49x;
#     degree 4: 40 (37), 8.8 GB, 0.99x;
#   two rounds, smoothed on every level, filter 0.05, degree 4: 34 (30)
#     iterations, complexity 1.18, 3.4 P entries per row, 9.9 products, 238 MB
#     per iteration, 8.1 GB, 0.58 s (0.40 s), hierarchy setup 0.85 s;
#     smoothed on the finest level only: 35 (30), 8.3 GB; without the filter:
#     34 (30), 4.5 P entries per row, 8.3 GB; degree 3 (the default): 46 (40),
#     7.6 products, 8.9 GB, 0.99x.
# On the Gmsh-meshed sphere (907k tetrahedra) these prolongators with degree 4
# take 14 iterations and 0.24 s, the former default 23 and 0.24 s, one round
# with degree 1 (ratio 16) 31 and 0.34 s; with degree 1 to 3, 16-21
# iterations and 0.19-0.22 s. Against SciPy CG with pyamg root-node
# aggregation in the same run, degree 4: 0.24x at 944k, 0.33x at 511k, 0.22x
# on the Gmsh mesh (the former default: 0.38x, 0.58x, 0.22x).
AGGREGATION_PASSES = 2
SMOOTHED_LEVELS = None  # every level
SMOOTHING_WEIGHT = 4.0 / 3.0
FILTER_STRENGTH = 0.05


@dataclass
class Level:
    """One non-coarsest level: float32 matrix, smoother scaling, aggregates, P and R (backend arrays)."""

    a: object  # float32 CSR, n x n
    dinv: object  # float32 (n,)
    aggregates: object  # int32 (n,), aggregate of each row, 0 .. nc - 1
    p: object  # float32 CSR, n x nc
    r: object  # float32 CSR, nc x n

    @property
    def rows(self):
        return self.a.shape[0]

    @property
    def nnz(self):
        return int(self.a.nnz)


class Hierarchy:
    """A native V-cycle hierarchy with the levels it was built from.

    ``vcycle`` is the ``NativeVCycle`` (the preconditioner argument of the
    native solves); ``levels`` the non-coarsest levels, finest first;
    ``coarse`` the coarsest matrix (float64 CSR) and ``coarse_inverse`` its
    float32 (pseudo-)inverse. ``apply`` and ``apply_block`` run one V-cycle.
    """

    def __init__(self, backend, vcycle, levels, coarse, coarse_inverse, coarse_method, degree, lower_ratio,
                 over_correction, setup_seconds):
        self.backend = backend
        self.vcycle = vcycle
        self.levels = levels
        self.coarse = coarse
        self.coarse_inverse = coarse_inverse
        self.coarse_method = coarse_method
        self.degree = degree
        self.lower_ratio = lower_ratio
        self.over_correction = over_correction
        self.setup_seconds = setup_seconds

    @property
    def n(self):
        return self.levels[0].rows if self.levels else self.coarse.shape[0]

    def _sizes(self):
        """(rows, nonzeros) of every level, coarsest included (its sparse nonzeros)."""
        return [(lv.rows, lv.nnz) for lv in self.levels] + [(self.coarse.shape[0], int(self.coarse.nnz))]

    @property
    def operator_complexity(self):
        """Nonzeros of all level matrices over those of the finest."""
        nnz = [z for _, z in self._sizes()]
        return sum(nnz) / nnz[0]

    @property
    def grid_complexity(self):
        """Rows of all levels over those of the finest."""
        rows = [r for r, _ in self._sizes()]
        return sum(rows) / rows[0]

    def __len__(self):
        """Number of levels, the dense coarsest one included."""
        return len(self.levels) + 1

    def __repr__(self):
        sizes = self._sizes()
        total = sum(z for _, z in sizes)
        lines = [
            f"Hierarchy ({self.backend.name} backend): {len(self)} levels, Chebyshev degree {self.degree}, "
            f"lower ratio {self.lower_ratio}, over-correction {self.over_correction}",
            f"  operator complexity {self.operator_complexity:.3f}, grid complexity {self.grid_complexity:.3f}",
            f"  coarsest level: dense {self.coarse_method}",
            "  level       rows     nonzeros",
        ]
        for i, (rows, nnz) in enumerate(sizes):
            lines.append(f"  {i:5d} {rows:10d} {nnz:12d}  [{100 * nnz / total:5.2f}%]")
        return "\n".join(lines)

    def apply(self, b, x=None, stream=None):
        """One V-cycle, x = M^-1 b, on float32 (n,) arrays of the backend; enqueued, not synchronised."""
        if x is None:
            x = self.backend.empty(self.n, np.float32)
        self.vcycle.apply(b, x, self.backend.stream if stream is None else stream)
        return x

    def apply_block(self, b, x=None, stream=None):
        """One V-cycle on each column of a float32 (n, k) array, k in {1, 2, 4, 8}; not synchronised."""
        if x is None:
            x = self.backend.empty(b.shape, np.float32)
        self.vcycle.apply_block(b, x, self.backend.stream if stream is None else stream)
        return x

    def aslinearoperator(self):
        """The V-cycle as a SciPy LinearOperator on float64 host vectors (CPU backend), e.g. for SciPy's CG."""
        from scipy.sparse.linalg import LinearOperator

        be = self.backend

        def matvec(r):
            r32 = be.asarray(np.asarray(r, dtype=np.float64).ravel(), dtype=np.float32)  # alive until the sync
            x = self.apply(r32)
            be.synchronize()
            return be.to_host(x).astype(np.float64)

        return LinearOperator((self.n, self.n), matvec=matvec, dtype=np.float64)


def canonical_csr(sparse, m, dtype):
    """A canonical CSR copy of ``m`` (sorted, no duplicates), int32 index arrays, values of ``dtype``."""
    m = sparse.csr_matrix(m, dtype=dtype, copy=True)
    m.sum_duplicates()
    m.sort_indices()
    if m.indptr.dtype != np.int32 or m.indices.dtype != np.int32:  # SciPy may choose int64
        m.indptr = m.indptr.astype(np.int32)
        m.indices = m.indices.astype(np.int32)
    return m


def constants_in_null_space(a, tol=1e-10):
    """True when every row of ``a`` sums to zero relative to the sum of its magnitudes (pure Neumann)."""
    row_sum = abs(a @ np.ones(a.shape[0]))
    row_abs = abs(a) @ np.ones(a.shape[0])
    return bool(np.all(row_sum <= tol * row_abs))


def dense_inverse(a, singular):
    """float64 inverse of the SciPy matrix ``a``, or its pseudo-inverse when ``singular``.

    With ``singular``, the null space must be the constants on each connected
    part of the graph of ``a``: A^+ = (A + c U U^T)^-1 - U U^T / c, with U the
    normalised indicators of the parts and c the mean diagonal. Returns the
    inverse and a word for the method.
    """
    from scipy.sparse.csgraph import connected_components

    dense = np.asarray(a.toarray(), dtype=np.float64)
    n = dense.shape[0]
    u = None
    if singular:
        parts, label = connected_components(a, directed=False)
        u = np.zeros((n, parts))
        u[np.arange(n), label] = 1.0
        u /= np.sqrt(u.sum(axis=0))
        c = float(np.mean(np.diag(dense))) or 1.0
        dense = dense + c * (u @ u.T)
    if not np.all(np.isfinite(dense)):
        raise ValueError("build_hierarchy: the coarsest matrix has non-finite entries")
    inv = sweep_inverse(dense)
    if inv is None:
        raise ValueError("build_hierarchy: the coarsest matrix is not positive definite"
                         + (" apart from the constants" if singular else ""))
    if singular:
        inv -= (u @ u.T) / c
        return inv, "pseudo-inverse (constants in the null space)"
    return inv, "inverse"


def sweep_inverse(a):
    """The inverse of the symmetric positive definite float64 array ``a`` by Gauss-Jordan sweeps, or None
    when a pivot is not positive.

    Only elementwise NumPy operations in a fixed order, no BLAS or LAPACK: the
    bits do not depend on the BLAS library, its thread count or the processor's
    kernels, so the hierarchy (and every field) is the same on every machine.
    Sweeping pivot k turns a into the matrix with k's row and column
    exchanged; after every pivot it holds minus the inverse.
    """
    a = np.array(a, dtype=np.float64, order="C")
    for k in range(a.shape[0]):
        d = a[k, k]
        if not d > 0.0:
            return None
        col = a[:, k].copy()
        scaled = col / d
        a -= np.multiply.outer(col, scaled)
        a[k, :] = scaled
        a[:, k] = scaled
        a[k, k] = -1.0 / d
    a = -a
    return np.tril(a) + np.tril(a, -1).T


def aggregate_once(be, m32, stream):
    """``select_size4`` on the float32 CSR ``m32``: (aggregates int32 (n,), number of aggregates)."""
    aggregates = be.empty(m32.shape[0], np.int32)
    nc = be.ext.select_size4(m32.indptr, m32.indices, m32.data, aggregates, stream)  # synchronises the stream
    return aggregates, nc


def tentative_prolongator(be, aggregates, nc):
    """Piecewise-constant prolongator of ``aggregates``: float64 CSR (n, nc), one 1 per row."""
    xp = be.xp
    n = aggregates.shape[0]
    return be.sparse.csr_matrix((xp.ones(n, dtype=np.float64), aggregates, xp.arange(n + 1, dtype=np.int32)),
                                shape=(n, nc))


def filtered(m, strength):
    """SciPy CSR ``m`` without its positive and its weak negative off-diagonal entries
    (-m_ij < strength * sqrt(|m_ii m_jj|)), each dropped entry added to its row's diagonal, so that the
    row sums, and with them the constants in the null space, are kept."""
    coo = m.tocoo()
    d = np.abs(m.diagonal())
    off = coo.row != coo.col
    dropped = off & (-coo.data < strength * np.sqrt(d[coo.row] * d[coo.col]))
    lumped = sp.csr_matrix((coo.data[dropped], (coo.row[dropped], coo.col[dropped])), shape=m.shape)
    kept = sp.csr_matrix((coo.data[~dropped], (coo.row[~dropped], coo.col[~dropped])), shape=m.shape)
    return kept + sp.diags(lumped @ np.ones(m.shape[0]), format="csr")


def smoothed_prolongator(m, p, weight, filter_strength):
    """P = (I - weight * D^-1 M_f) P_tent for the SciPy CSR matrix ``m`` and tentative prolongator ``p``
    (float64, on the host, where SciPy's products are deterministic).

    M_f is ``filtered(m, filter_strength)``, D its l1 row sums (the spectral radius of D^-1 M_f is at most 1,
    so ``weight`` is the damping of the usual 4 / (3 rho) choice with rho bounded by 1). Rows of
    M_f sum like those of M, so a pure-Neumann P still reproduces the constants: P 1 = 1.
    """
    mf = filtered(m, filter_strength)
    l1 = abs(mf) @ np.ones(m.shape[0])
    scale = np.divide(weight, l1, out=np.zeros_like(l1), where=l1 > 0)
    return sp.csr_matrix(p - sp.diags(scale, format="csr") @ (mf @ p))


def build_hierarchy(a, backend="auto", degree=DEGREE, lower_ratio=None, coarse_size=COARSE_SIZE,
                    over_correction=OVER_CORRECTION, max_levels=25, stream=None, smoothed_levels=SMOOTHED_LEVELS,
                    aggregation_passes=AGGREGATION_PASSES, smoothing_weight=SMOOTHING_WEIGHT,
                    filter_strength=FILTER_STRENGTH):
    """Build the V-cycle hierarchy of the symmetric matrix ``a`` (SciPy CSR, float64).

    ``degree`` and ``lower_ratio`` set the Chebyshev smoother (``set_smoother``;
    ``lower_ratio`` None: LOWER_RATIOS of the degree);
    coarsening stops at ``coarse_size`` rows or after ``max_levels`` levels.
    Each level's aggregates are ``aggregation_passes`` rounds of ``select_size4``
    (the second on the Galerkin matrix of the first; about 4 ** passes rows each).
    The prolongators of the ``smoothed_levels`` finest levels (None: of every
    level) are smoothed (``smoothed_prolongator`` with ``smoothing_weight`` and
    ``filter_strength``), the others piecewise constant (see SMOOTHED_LEVELS).
    Each coarse matrix is R A P / ``over_correction`` (1.0: the plain Galerkin
    product; see OVER_CORRECTION). ``a`` may also be a CSR matrix of the
    backend's sparse library. Returns a :class:`Hierarchy`. Raises ValueError
    for a non-square or empty matrix, an over-correction outside [1, 2), a
    smoothing weight outside (0, 2), a negative filter strength or number of
    smoothed levels, aggregation passes other than 1 or 2, and a coarsest level
    that is not positive (semi)definite.
    """
    start = time.perf_counter()
    be = get_backend(backend)
    sparse = be.sparse
    stream = be.stream if stream is None else stream
    if a.ndim != 2 or a.shape[0] != a.shape[1] or a.shape[0] < 1:
        raise ValueError("build_hierarchy: the matrix must be square with at least one row")
    if not 1.0 <= over_correction < 2.0:
        raise ValueError("build_hierarchy: over_correction must lie in [1, 2)")
    if aggregation_passes not in (1, 2):
        raise ValueError("build_hierarchy: aggregation_passes must be 1 or 2")
    if not 0.0 < smoothing_weight < 2.0:
        raise ValueError("build_hierarchy: smoothing_weight must lie in (0, 2)")
    if not filter_strength >= 0.0:
        raise ValueError("build_hierarchy: filter_strength must not be negative")
    if smoothed_levels is not None and smoothed_levels < 0:
        raise ValueError("build_hierarchy: smoothed_levels must not be negative")
    if lower_ratio is None:
        lower_ratio = LOWER_RATIOS.get(degree, 150.0)
    current = canonical_csr(sparse, a, np.float64)
    singular = constants_in_null_space(be.csr_to_host(current))

    vcycle = be.ext.NativeVCycle()
    vcycle.set_smoother(degree, lower_ratio)
    levels = []
    while current.shape[0] > coarse_size and len(levels) < max_levels:
        n = current.shape[0]
        a32 = canonical_csr(sparse, current, np.float32)
        dinv = be.empty(n, np.float32)
        be.ext.l1_dinv(a32.indptr, a32.indices, a32.data, dinv, stream)
        aggregates, nc = aggregate_once(be, a32, stream)
        p = tentative_prolongator(be, aggregates, nc)
        if aggregation_passes == 2 and nc > coarse_size and nc <= STALL_RATIO * n:
            # Aggregates of aggregates: the second round pairs on the Galerkin matrix of the first.
            pair_matrix = canonical_csr(sparse, p.T @ (current @ p), np.float32)
            pairs, nc2 = aggregate_once(be, pair_matrix, stream)
            if nc2 <= STALL_RATIO * nc:
                aggregates, nc = pairs[aggregates], nc2
                p = tentative_prolongator(be, aggregates, nc)
        if nc > STALL_RATIO * n:
            if n > MAX_DENSE:
                raise ValueError(f"build_hierarchy: coarsening stalled at {n} rows (aggregates {nc})")
            break
        if smoothed_levels is None or len(levels) < smoothed_levels:
            p = canonical_csr(sparse, smoothed_prolongator(be.csr_to_host(current), be.csr_to_host(p),
                                                           smoothing_weight, filter_strength), np.float64)
        p32 = canonical_csr(sparse, p, np.float32)
        r = canonical_csr(sparse, p32.T, np.float32)
        vcycle.add_level(a32.indptr, a32.indices, a32.data, dinv, p32.indptr, p32.indices, p32.data,
                         r.indptr, r.indices, r.data)
        levels.append(Level(a32, dinv, aggregates, p32, r))
        # Formed with the float64 P, whose rows sum to 1 up to float64 rounding: a pure-Neumann coarse
        # matrix stays singular in the constants.
        galerkin = canonical_csr(sparse, p.T, np.float64) @ (current @ p)
        current = canonical_csr(sparse, galerkin * (1.0 / over_correction), np.float64)

    coarse_host = be.csr_to_host(current)
    inv, method = dense_inverse(coarse_host, singular)
    coarse_inverse = be.asarray(inv, dtype=np.float32)
    vcycle.set_coarse(coarse_inverse)
    vcycle.finalize()
    return Hierarchy(be, vcycle, levels, current, coarse_inverse, method, degree, lower_ratio, over_correction,
                     time.perf_counter() - start)
