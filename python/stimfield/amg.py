"""Algebraic-multigrid hierarchy for the stiffness matrix: the preconditioner of the solver.

``build_hierarchy(a)`` coarsens the float64 stiffness matrix level by level,
one ``_extend_hierarchy`` step per level, as smoothed aggregation does:

- the level matrix, rounded to float32, gets its l1-Jacobi smoother scaling
  (``l1_dinv``);
- its aggregates: one round of ``select_size4`` gives about four rows each;
  when that round leaves more than ``coarse_size`` aggregates (and has not
  stalled), a second round on the Galerkin matrix of the first gives about
  sixteen;
- the prolongator P is piecewise constant on the aggregates, smoothed by one
  damped l1-Jacobi step (``smoothed_prolongator``) on every level by default
  (``smoothed_levels`` limits the smoothing to the finest levels); R = P^T;
- the next level is the Galerkin product R A P divided by
  ``over_correction`` (1: plain Galerkin), formed in float64 so that rounding
  does not accumulate down the hierarchy.

Coarsening stops once a level has at most ``coarse_size`` rows (or after
``max_levels`` levels, or when the aggregation stalls); that level is solved
exactly by a dense inverse. Everything is handed to a native ``NativeVCycle``,
which the returned :class:`Hierarchy` keeps together with the levels.

Singular matrices: the pure-Neumann stiffness matrix has the constants (one per
connected part of the mesh) in its null space, and P keeps them (piecewise
constant exactly, smoothed up to the rounding of the row sums), so the
coarsest matrix is singular too. Its pseudo-inverse is
used: with u the normalised indicator vectors of the connected parts,
A^+ = (A + c U U^T)^-1 - U U^T / c for any c > 0.
The V-cycle then maps the constants to zero on the coarsest level, like A, and
the matrix the solver sees is left as it is (no grounded node to choose, no
modified row in the fine problem).

The measurements behind the defaults below, and the commands that repeat them,
are in docs/multigrid.md.
"""

import time
from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp

from .backend import get_backend
from .csr_product import sorted_product

try:  # the coarsest inverse's host module; sweep_inverse falls back to NumPy without it
    from . import _dense
except ImportError:
    _dense = None

# The dense coarsest solve costs about 1 % of an iteration at this size; a smaller one adds levels and iterations.
COARSE_SIZE = 600
# Chebyshev smoother degree: 12-14 % faster solves than 3 on well-shaped meshes, 4 % slower on the structured sphere.
DEGREE = 2
# Per degree, the smoothing interval's upper bound over its lower end: measured on the sphere and the jittered box.
LOWER_RATIOS = {1: 16.0, 2: 32.0, 3: 30.0, 4: 60.0, 5: 100.0, 6: 150.0}  # 7 and 8: 150
# Plain Galerkin coarse matrices: over-correction helps a uniform box but slows the thin-shelled sphere.
OVER_CORRECTION = 1.0
# An aggregation that leaves more than this fraction of the rows has stopped coarsening (isolated rows stay alone).
STALL_RATIO = 0.9
# Largest coarsest level that a stalled coarsening may leave for the dense inverse.
MAX_DENSE = 10000
# Two rounds of select_size4 (aggregates of about 16 rows): the fewest bytes moved per solve.
AGGREGATION_PASSES = 2
# Smoothed P on every level (None): a few per cent fewer bytes per solve than on the finest level only.
SMOOTHED_LEVELS = None
# The usual damping 4 / (3 rho), with rho <= 1 under the l1 scaling.
SMOOTHING_WEIGHT = 4.0 / 3.0
# Filtering weak entries out of the smoothing matrix keeps P sparse (3.4 entries per row, not 4.5) at equal iterations.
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
    ``singular``: whether the constants lie in the null space of the finest
    matrix (a Solver of that matrix takes it rather than testing again).
    """

    def __init__(self, backend, vcycle, levels, coarse, coarse_inverse, coarse_method, degree, lower_ratio,
                 over_correction, setup_seconds, singular=None):
        self.backend = backend
        self.singular = singular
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


def build_hierarchy(a, backend="auto", degree=DEGREE, lower_ratio=None, coarse_size=COARSE_SIZE,
                    over_correction=OVER_CORRECTION, max_levels=25, stream=None, smoothed_levels=SMOOTHED_LEVELS,
                    aggregation_passes=AGGREGATION_PASSES, smoothing_weight=SMOOTHING_WEIGHT,
                    filter_strength=FILTER_STRENGTH):
    """Build the V-cycle hierarchy of the symmetric matrix ``a``.

    Parameters
    ----------
    a : SciPy CSR matrix, float64
        The symmetric (semi)definite matrix; a CSR matrix of the backend's sparse library also does.
    backend : str or Backend
        Where the hierarchy lives and runs ("auto", "cpu", "cuda").
    degree, lower_ratio : int, float
        The Chebyshev smoother (``set_smoother``); ``lower_ratio`` None takes LOWER_RATIOS of the degree.
    coarse_size : int
        Coarsening stops at a level of at most this many rows, solved by a dense inverse.
    over_correction : float in [1, 2)
        Each coarse matrix is R A P / ``over_correction`` (1: the plain Galerkin product).
    max_levels : int
        Coarsening stops after this many levels.
    stream : stream handle, optional
        The backend stream of the native calls (default: the backend's).
    smoothed_levels : int or None
        The prolongators of this many finest levels are smoothed, the others piecewise constant; None: every level.
    aggregation_passes : {1, 2}
        Rounds of ``select_size4`` per level (the second on the Galerkin matrix of the first).
    smoothing_weight : float in (0, 2), filter_strength : float >= 0
        The prolongator smoothing (``smoothed_prolongator``).

    Returns
    -------
    Hierarchy

    Raises
    ------
    ValueError
        A non-square or empty matrix, an option outside its range, a coarsening that stalls above MAX_DENSE rows,
        or a coarsest level that is not positive (semi)definite.
    """
    start = time.perf_counter()
    be = get_backend(backend)
    stream = be.stream if stream is None else stream
    _check_options(a, over_correction, aggregation_passes, smoothing_weight, filter_strength, smoothed_levels)
    if lower_ratio is None:
        lower_ratio = LOWER_RATIOS.get(degree, 150.0)
    current = a if be.sparse is sp and is_canonical_host(a) else canonical_csr(be.sparse, a, np.float64)
    # The finest matrix, the largest, comes to the host once: for the null-space test,
    # the first prolongator smoothing and, when it is the only level, the dense inverse.
    fine_host = be.csr_to_host(current)
    singular = constants_in_null_space(fine_host)

    vcycle = be.ext.NativeVCycle()
    vcycle.set_smoother(degree, lower_ratio)
    levels = []
    while current.shape[0] > coarse_size and len(levels) < max_levels:
        smooth = smoothed_levels is None or len(levels) < smoothed_levels
        coarser = _extend_hierarchy(levels, vcycle, current, be, stream, coarse_size=coarse_size,
                                    aggregation_passes=aggregation_passes, smooth=smooth,
                                    smoothing_weight=smoothing_weight, filter_strength=filter_strength,
                                    over_correction=over_correction, a_host=fine_host)
        if coarser is None:
            break
        current, fine_host = coarser, None

    inv, method = dense_inverse(be.csr_to_host(current) if fine_host is None else fine_host, singular)
    coarse_inverse = be.asarray(inv, dtype=np.float32)
    vcycle.set_coarse(coarse_inverse)
    vcycle.finalize()
    return Hierarchy(be, vcycle, levels, current, coarse_inverse, method, degree, lower_ratio, over_correction,
                     time.perf_counter() - start, singular=singular)


def _check_options(a, over_correction, aggregation_passes, smoothing_weight, filter_strength, smoothed_levels):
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


def _extend_hierarchy(levels, vcycle, a, be, stream, *, coarse_size, aggregation_passes, smooth, smoothing_weight,
                      filter_strength, over_correction, a_host=None):
    """Add the level of the float64 matrix ``a`` to ``levels`` and ``vcycle``.

    Parameters
    ----------
    levels : list of Level
        The finer levels; the new one is appended.
    vcycle : NativeVCycle
        Receives the level (``add_level``).
    a : CSR matrix of the backend, float64, canonical
        This level's matrix.
    be, stream
        The backend and the stream of the native calls.
    coarse_size, aggregation_passes : int
        A second aggregation round runs only when the first leaves more than ``coarse_size`` aggregates.
    smooth : bool
        Whether this level's prolongator is smoothed (``smoothed_prolongator`` with ``smoothing_weight`` and
        ``filter_strength``) or piecewise constant.
    over_correction : float
        The next matrix is R A P / ``over_correction``.
    a_host : SciPy CSR matrix or None
        ``a`` on the host when the caller has it (else copied there for the smoothing).

    Returns
    -------
    CSR matrix of the backend, float64, or None
        The next coarser matrix; None when the aggregation stalled, so that ``a`` is the coarsest level
        (nothing is added then).

    Raises
    ------
    ValueError
        The aggregation stalled on a level of more than MAX_DENSE rows.
    """
    sparse = be.sparse
    on_host = sparse is sp  # the products and the smoothing stay with SciPy, where they are formed
    n = a.shape[0]
    a32 = with_values(sparse, a, np.float32)
    dinv = be.empty(n, np.float32)
    be.ext.l1_dinv(a32.indptr, a32.indices, a32.data, dinv, stream)
    aggregates, nc = aggregate_once(be, a32, stream)
    p = tentative_prolongator(be, aggregates, nc)
    if aggregation_passes == 2 and nc > coarse_size and nc <= STALL_RATIO * n:
        # Aggregates of aggregates: the second round pairs on the Galerkin matrix of the first.
        if on_host:
            pair_matrix = with_values(sparse, sorted_product(p.T, a, p), np.float32)
        else:
            pair_matrix = canonical_csr(sparse, p.T @ (a @ p), np.float32)
        pairs, nc2 = aggregate_once(be, pair_matrix, stream)
        if nc2 <= STALL_RATIO * nc:
            aggregates, nc = pairs[aggregates], nc2
            p = tentative_prolongator(be, aggregates, nc)
    if nc > STALL_RATIO * n:
        if n > MAX_DENSE:
            raise ValueError(f"build_hierarchy: coarsening stalled at {n} rows (aggregates {nc})")
        return None
    if smooth:
        host = be.csr_to_host(a) if a_host is None else a_host
        p = smoothed_prolongator(host, be.csr_to_host(p), smoothing_weight, filter_strength)
        if not on_host:
            p = canonical_csr(sparse, p, np.float64)
    p32 = with_values(sparse, p, np.float32)
    pt = p.T.tocsr() if on_host else canonical_csr(sparse, p.T, np.float64)  # a transposition sorts the rows
    r = with_values(sparse, pt, np.float32)
    vcycle.add_level(a32.indptr, a32.indices, a32.data, dinv, p32.indptr, p32.indices, p32.data,
                     r.indptr, r.indices, r.data)
    levels.append(Level(a32, dinv, aggregates, p32, r))
    # Formed with the float64 P, whose rows sum to 1 up to float64 rounding: a pure-Neumann coarse
    # matrix stays singular in the constants.
    if not on_host:
        galerkin = pt @ (a @ p)
        return canonical_csr(sparse, galerkin * (1.0 / over_correction), np.float64)
    galerkin = sorted_product(pt, a, p)
    if over_correction != 1.0:  # x * 1 is x
        galerkin.data *= 1.0 / over_correction
    return galerkin


def canonical_csr(sparse, m, dtype):
    """A canonical CSR copy of ``m`` (sorted, no duplicates), int32 index arrays, values of ``dtype``."""
    m = sparse.csr_matrix(m, dtype=dtype, copy=True)
    m.sum_duplicates()
    m.sort_indices()
    if m.indptr.dtype != np.int32 or m.indices.dtype != np.int32:  # SciPy may choose int64
        m.indptr = m.indptr.astype(np.int32)
        m.indices = m.indices.astype(np.int32)
    return m


def is_canonical_host(m):
    """Whether ``m`` is a SciPy CSR matrix of float64 values, int32 indices and canonical format (no copy needed)."""
    return (type(m) is sp.csr_matrix and m.dtype == np.float64 and m.indptr.dtype == np.int32
            and m.indices.dtype == np.int32 and m.has_canonical_format)


def with_values(sparse, m, dtype):
    """The canonical CSR matrix ``m`` with its values converted to ``dtype``, sharing its index arrays."""
    return sparse.csr_matrix((m.data.astype(dtype), m.indices, m.indptr), shape=m.shape)


def magnitudes(m):
    """``abs(m)`` of a SciPy sparse matrix; a CSR one shares its index arrays (SciPy's copies them)."""
    if m.format != "csr":
        return abs(m)
    return sp.csr_matrix((np.abs(m.data), m.indices, m.indptr), shape=m.shape)


def constants_in_null_space(a, tol=1e-10):
    """True when every row of ``a`` sums to zero relative to the sum of its magnitudes (pure Neumann)."""
    row_sum = abs(a @ np.ones(a.shape[0]))
    row_abs = magnitudes(a) @ np.ones(a.shape[0])
    return bool(np.all(row_sum <= tol * row_abs))


def dense_inverse(a, singular):
    """The float64 inverse of the coarsest matrix, or its pseudo-inverse.

    Parameters
    ----------
    a : SciPy sparse matrix
        The coarsest level's matrix.
    singular : bool
        The null space of ``a`` is the constants on each connected part of its graph: the result is
        A^+ = (A + c U U^T)^-1 - U U^T / c, with U the normalised indicators of the parts and c the mean diagonal.

    Returns
    -------
    inverse : ndarray, float64 (n, n)
    method : str
        A word for the method, for the hierarchy's report.

    Raises
    ------
    ValueError
        Non-finite entries, or a matrix that is not positive definite (apart from the constants when ``singular``).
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


def sweep_inverse(a, native=True):
    """The inverse of a symmetric positive definite matrix by Gauss-Jordan sweeps.

    Only elementwise NumPy operations in a fixed order, no BLAS or LAPACK: the
    bits do not depend on the BLAS library, its thread count or the processor's
    kernels, so the hierarchy (and every field) is the same on every machine.
    Sweeping pivot k turns a into the matrix with k's row and column
    exchanged; after every pivot it holds minus the inverse.

    Parameters
    ----------
    a : array_like, float64 (n, n)
    native : bool
        Sweep in the host module ``stimfield._dense`` when it is built (the same operations fused and blocked
        for the cache: the same bits, several times faster); False, or without it, in NumPy.

    Returns
    -------
    ndarray, float64 (n, n), or None
        The inverse; None when a pivot is not positive (``a`` is not positive definite).
    """
    a = np.array(a, dtype=np.float64, order="C")
    if native and _dense is not None:
        if not _dense.sweep(a):
            return None
        np.negative(a, out=a)
        return np.tril(a) + np.tril(a, -1).T
    update = np.empty_like(a)  # one buffer for every pivot's outer product, not a new array each time
    for k in range(a.shape[0]):
        d = a[k, k]
        if not d > 0.0:
            return None
        col = a[:, k].copy()
        scaled = col / d
        outer_product(col, scaled, update)
        a -= update
        a[k, :] = scaled
        a[:, k] = scaled
        a[k, k] = -1.0 / d
    np.negative(a, out=a)
    return np.tril(a) + np.tril(a, -1).T


def outer_product(x, y, out):
    """``out`` = the outer product of the vectors ``x`` and ``y``, the bits of ``np.multiply.outer``.

    einsum's loop is about twice as fast, but it adds each product to a zeroed ``out``, which turns a product
    of -0 into +0; it is used when no product can be zero (the smallest one is not).
    """
    if np.abs(x).min() * np.abs(y).min() > 0.0:
        return np.einsum("i,j->ij", x, y, out=out)
    return np.multiply.outer(x, y, out=out)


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


def filtered(m, strength, keep_pattern=False):
    """The matrix without its positive and its weak negative off-diagonal entries.

    An entry is weak when -m_ij < strength * sqrt(|m_ii m_jj|). Each dropped entry is added to its row's
    diagonal, so that the row sums, and with them the constants in the null space, are kept.

    Parameters
    ----------
    m : SciPy CSR matrix
    strength : float >= 0
    keep_pattern : bool
        Return the values on the pattern of ``m``, zeros where entries are dropped (or cancel), when every row
        that lumps stores its diagonal: a product or a row sum adds nothing for a stored zero (its sums are
        never -0), so it gives the bits of the compact matrix without the compaction.

    Returns
    -------
    SciPy CSR matrix, canonical, without stored zeros (unless ``keep_pattern``)
    """
    if not m.has_canonical_format:
        m = canonical_csr(sp, m, m.dtype)
    n = m.shape[0]
    counts = np.diff(m.indptr)
    row = np.repeat(np.arange(n, dtype=m.indices.dtype), counts)  # the indices' type: a faster comparison
    col = m.indices
    diagonal = np.flatnonzero(row == col)
    d = np.zeros(n, dtype=m.dtype)  # m.diagonal(): the stored diagonal, 0 where there is none
    d[row[diagonal]] = m.data[diagonal]
    np.abs(d, out=d)
    product = np.repeat(d, counts)
    product *= d[col]
    np.sqrt(product, out=product)
    # -(strength * sqrt(...)), as (-strength) * sqrt(...) (a product's rounding is symmetric in sign), in place
    # where that keeps the type (float64): a float32 one may widen.
    negative_bound = (np.multiply(product, -strength, out=product) if product.dtype == np.float64
                      else -strength * product)
    dropped = m.data > negative_bound  # -m_ij < strength * sqrt(|m_ii m_jj|), without negating the values
    dropped[diagonal] = False
    values = m.data.astype(np.float64, copy=False)  # the sum's type, as SciPy's
    # v * mask is v or +-0, and v - that v or 0, faster than np.where. A non-finite value leaves its row's sum
    # non-finite (inf * 0 is nan), and then np.where splits the values.
    with np.errstate(invalid="ignore"):
        lumped_values = values * dropped
        data = values - lumped_values
    lumped = row_sums(m, lumped_values)
    if not np.isfinite(lumped).all():
        data, lumped_values = np.where(dropped, 0.0, values), np.where(dropped, values, 0.0)
        lumped = row_sums(m, lumped_values)
    if np.count_nonzero(lumped[row[diagonal]]) != np.count_nonzero(lumped):
        # A row that lumps into a diagonal it does not store: SciPy's sum inserts the entry.
        keep = ~dropped
        kept = sp.csr_matrix((data[keep], (row[keep], col[keep])), shape=m.shape)
        return kept + sp.diags(lumped, format="csr")
    # The sum of the kept entries and the diagonal of the lumped ones, as SciPy's sparse sum forms it: the
    # diagonal plus its row's lumped sum, and no stored zeros.
    data[diagonal] += lumped[row[diagonal]]
    out = sp.csr_matrix((data, m.indices, m.indptr), shape=m.shape, copy=not keep_pattern)
    if not keep_pattern:
        out.eliminate_zeros()
    out.has_canonical_format = True
    return out


def row_sums(m, values):
    """The row sums of the CSR matrix ``m`` with ``values`` in place of its own, in row order from 0.

    A kept entry's +-0 changes no such sum (it is never -0).
    """
    return sp.csr_matrix((values, m.indices, m.indptr), shape=m.shape) @ np.ones(m.shape[1])


def smoothed_prolongator(m, p, weight, filter_strength):
    """The smoothed prolongator P = (I - weight * D^-1 M_f) P_tent.

    M_f is ``filtered(m, filter_strength)``, D its l1 row sums (the spectral radius of D^-1 M_f is at most 1,
    so ``weight`` is the damping of the usual 4 / (3 rho) choice with rho bounded by 1). Rows of
    M_f sum like those of M, so a pure-Neumann P still reproduces the constants: P 1 = 1. Formed on the
    host, where SciPy's products are deterministic.

    Parameters
    ----------
    m : SciPy CSR matrix, float64 (n, n)
        The level's matrix.
    p : SciPy CSR matrix, float64 (n, nc)
        The tentative (piecewise-constant) prolongator.
    weight : float in (0, 2)
    filter_strength : float >= 0

    Returns
    -------
    SciPy CSR matrix, float64 (n, nc), canonical
    """
    mf = filtered(m, filter_strength, keep_pattern=True)
    l1 = magnitudes(mf) @ np.ones(m.shape[0])
    scale = np.divide(weight, l1, out=np.zeros_like(l1), where=l1 > 0)
    step = sorted_product(mf, p)
    step.data *= np.repeat(scale, np.diff(step.indptr))  # D^-1 weight: the products diag(scale) @ step would form
    # Both canonical: SciPy's subtraction merges the sorted rows into a canonical result, without stored zeros.
    out = p - step
    return out if is_canonical_host(out) else canonical_csr(sp, out, np.float64)
