"""The stiffness-system solver: native mixed-precision AMG-PCG with the hierarchy it needs.

``Solver(a)`` copies the float64 matrix into a native ``PcgAmgSolver`` and
builds its multigrid hierarchy (``stimfield.amg``); it keeps both, so the
preconditioner lives as long as the solver. ``solve(b)`` takes one right-hand
side (n,) or a block (n, k), float32 or float64, widens it to float64 and runs
the native single or lockstep block solve.

Block widths: the native block solve takes k in {1, 2, 4, 8}. Wider blocks are
split into blocks of 8; a remaining block of another width is padded to the
next width in {1, 2, 4, 8} with copies of its last column. Columns never
interact, so a copy converges exactly like its original (bit for bit) and
never lengthens the solve; padding costs a few columns of arithmetic, where
splitting 7 into 4 + 2 + 1 would cost three solves one after another.

Zero columns are not sent to the native solve (which refuses them): their
solution is zero, with 0 iterations and relative residual 0.0, as the native
single solve returns for b = 0.

Scale: the preconditioner works in float32, whose range is far narrower than
float64's. A column whose norm lies outside NORM_RANGE (2^-64 to 2^64) is
scaled by a power of two to a largest entry in [1/2, 1) before the solve, and
its solution scaled back after. Scaling by a power of two is exact, so such a
column gets the bits of the solve at its scaled size, times the power of two.
Columns within the range are solved as they are.

Pure-Neumann matrices (every row sums to zero; the constants are in the null
space): each right-hand side is made consistent by subtracting its mean in
float64, so that the relative residual can fall to any tolerance; the
potential is then defined up to a constant, which the field does not see.
A right-hand side that is nearly constant (its mean far above the rest) keeps
a rounding-sized mean after one subtraction that can still be large against
what remains, so the mean is removed again until what is left cannot hold the
residual above a thousandth of the tolerance. A mean larger than the tolerance
relative to b (and than the rounding of b's dtype, which a float32 right-hand
side of a consistent system leaves) means the system had no solution as given
(b is not in the range of A): the solver warns once (RuntimeWarning) and
solves the consistent part.

Residuals: the native solves report the recursively updated residual, which
at tight tolerances can lie far below the true one. After each solve the true
relative residual ||b - A x|| / ||b|| is computed with one float64 product;
:class:`SolveResult` carries both, and ``converged`` uses the true one.
"""

import math
import warnings

from dataclasses import dataclass

import numpy as np

from .amg import build_hierarchy, canonical_csr, constants_in_null_space
from .backend import get_backend
from .columns import column_norms, remove_means, residual_norms

WIDTHS = (1, 2, 4, 8)
MAX_MEAN_PASSES = 4  # a nearly constant column needs two; more only if rounding misbehaves
# Column norms solved as they are. Beyond them a column is scaled by a power of two first: the float32
# preconditioner sees residuals some 2^-45 below the column's norm at tight tolerances, and float32 stops
# at 2^-126 (subnormals) and 2^128.
NORM_RANGE = (2.0 ** -64, 2.0 ** 64)


def times_power_of_two(a, exponent):
    """a *= 2 ** exponent in place, in factors that stay finite, whatever the exponent."""
    while exponent != 0:
        step = max(-1000, min(1000, int(exponent)))
        a *= 2.0 ** step
        exponent -= step


@dataclass
class SolveResult:
    """Outcome of a solve: per column, the iterations and two relative residuals ||b - A x|| / ||b||
    of the widened (for a singular matrix, mean-free) right-hand side: ``residuals``, the solver's
    recursively updated one, and ``true_residuals``, recomputed from x in float64 after the solve
    (what ``converged`` and the run's status use)."""

    column_iterations: np.ndarray  # int, one per column
    residuals: np.ndarray  # float64, one per column: the recursive residual
    tolerance: float
    max_iters: int
    true_residuals: np.ndarray = None  # float64, one per column; None: not computed (taken as the recursive one)

    def __post_init__(self):
        if self.true_residuals is None:
            self.true_residuals = np.asarray(self.residuals, dtype=np.float64)

    @property
    def iterations(self):
        """Iterations of the hardest column."""
        return int(self.column_iterations.max()) if len(self.column_iterations) else 0

    @property
    def residual(self):
        """Largest recursive relative residual over the columns."""
        return float(self.residuals.max()) if len(self.residuals) else 0.0

    @property
    def true_residual(self):
        """Largest true relative residual over the columns."""
        return float(self.true_residuals.max()) if len(self.true_residuals) else 0.0

    @property
    def converged(self):
        """Whether every column's true relative residual is within the tolerance."""
        return bool(np.all(self.true_residuals <= self.tolerance))


def block_plan(k):
    """Column groups of a k-column block: lists of column indices of native widths, the last padded.

    The padding repeats the group's last column, so every group has a width in
    {1, 2, 4, 8}.
    """
    groups = []
    for start in range(0, k, 8):
        cols = list(range(start, min(start + 8, k)))
        width = next(w for w in WIDTHS if w >= len(cols))
        groups.append(cols + [cols[-1]] * (width - len(cols)))
    return groups


class Solver:
    """Native AMG-preconditioned CG for one symmetric positive (semi)definite matrix.

    ``a``: SciPy CSR float64 (or a CSR matrix of the backend's sparse library).
    ``hierarchy``: a prebuilt :class:`stimfield.amg.Hierarchy`; otherwise one
    is built with ``amg_options`` (the keyword arguments of :func:`stimfield.amg.build_hierarchy`).
    ``singular``: whether the constants lie in the null space; when None,
    taken from a hierarchy built here, else detected from the row sums.
    """

    def __init__(self, a, backend="auto", hierarchy=None, singular=None, **amg_options):
        be = get_backend(backend)
        self.backend = be
        m = canonical_csr(be.sparse, a, np.float64)
        self.n = m.shape[0]
        self.hierarchy = hierarchy if hierarchy is not None else build_hierarchy(m, be, **amg_options)
        if singular is None:  # a hierarchy built here tested this matrix already
            singular = constants_in_null_space(be.csr_to_host(m)) if hierarchy is not None else self.hierarchy.singular
        self.singular = bool(singular)
        if self.hierarchy.n != self.n:
            raise ValueError("Solver: the hierarchy does not have the matrix's size")
        self.native = be.ext.PcgAmgSolver(m.indptr, m.indices, m.data)
        self.matrix = m  # float64, for the true residual after each solve
        self._warned_inconsistent = False

    def _widen(self, b, tolerance):
        """float64 C-contiguous copy of b, each column made mean-free for a singular matrix and brought into
        the float32 preconditioner's range (see :meth:`_into_range`); the norm of each of its columns (NumPy
        float64 (k,)), with the bits of the same column alone (see :mod:`stimfield.columns`); and each column's
        scale exponent (int (k,), 0 where b was left as it is)."""
        be = self.backend
        b64 = be.xp.array(b, dtype=np.float64, order="C")  # always a copy
        if not self.singular:
            norms, exponents, _ = self._into_range(b, b64, column_norms(be.xp, b64), None, tolerance)
            return b64, norms, exponents
        removed, norms = remove_means(be.xp, b64, tolerance, MAX_MEAN_PASSES)
        norms, exponents, removed = self._into_range(b, b64, norms, removed, tolerance)
        # A mean this small is what rounding b to its dtype leaves: no sign of an inconsistent system.
        rounding = 64 * float(np.finfo(b.dtype).eps) if b.dtype.kind == "f" else 0.0
        over = removed[removed > max(tolerance, rounding)]
        if len(over) and not self._warned_inconsistent:
            self._warned_inconsistent = True
            warnings.warn(f"Solver: a right-hand side has a mean of {over[0]:.1e} relative to its norm, "
                          f"above the tolerance {tolerance:.0e}: the singular system has no solution "
                          "for it as given; its mean-free part is solved", RuntimeWarning, stacklevel=3)
        return b64, norms, exponents

    def _into_range(self, b, b64, norms, removed, tolerance):
        """Columns whose norm lies outside NORM_RANGE (or underflows to zero with nonzero entries) would
        underflow or overflow in the float32 preconditioner. Each is taken again from ``b``, scaled by a power
        of two to a largest entry in [1/2, 1) (exact: the solve is the same as at the original scale, without
        the float32 range), and widened alone into ``b64``. Returns (norms, exponents, removed), updated."""
        xp = self.backend.xp
        exponents = np.zeros(len(norms), dtype=np.int64)
        low, high = NORM_RANGE
        suspect = np.flatnonzero(~((norms >= low) & (norms <= high)))
        if len(suspect) == 0:
            return norms, exponents, removed
        norms, removed = norms.copy(), None if removed is None else removed.copy()
        for c in suspect:
            column = xp.array(b[:, c] if b.ndim == 2 else b, dtype=np.float64)
            largest = float(xp.max(xp.abs(column))) if len(column) else 0.0
            if largest == 0.0 or not np.isfinite(largest):
                continue  # a zero column stays out of the solve; inf and NaN are not scaled
            exponents[c] = -math.frexp(largest)[1]
            times_power_of_two(column, exponents[c])
            if removed is None:
                norms[c] = column_norms(xp, column)[0]
            else:
                removed_c, norms_c = remove_means(xp, column, tolerance, MAX_MEAN_PASSES)
                removed[c], norms[c] = removed_c[0], norms_c[0]
            if b64.ndim == 2:
                b64[:, c] = column
            else:
                b64[...] = column
        return norms, exponents, removed

    def _true_residuals(self, b64, x, b_norms):
        """||b - A x|| / ||b|| per column in float64 (0 for a zero column, NaN where b is not finite), as a
        NumPy array; ``b_norms``: the norms of b's columns (from ``_widen``). A block goes through the matrix
        once for all its columns, and a block column gets the bits of the same vector solved alone."""
        r_norms = residual_norms(self.backend.xp, self.matrix, x, b64)
        out = np.zeros(len(b_norms))
        live = b_norms != 0.0  # a NaN norm (b not finite) gives NaN: not converged
        out[live] = r_norms[live] / b_norms[live]
        return out

    def solve(self, b, tolerance=1e-8, max_iters=1000, x0=None, stream=None):
        """Solve A x = b for b of shape (n,) or (n, k); returns (x float64 of b's shape, SolveResult)."""
        be = self.backend
        xp = be.xp
        stream = be.stream if stream is None else stream
        if b.ndim not in (1, 2) or b.shape[0] != self.n:
            raise ValueError("Solver.solve: b must be (n,) or (n, k) for the matrix's n")
        if x0 is not None and x0.shape != b.shape:
            raise ValueError("Solver.solve: x0 must have the shape of b")
        # b (and x0) may still be written by work queued on the stream; the
        # widening below reads them through the array library, outside that stream.
        be.synchronize(stream)
        b64, b_norms, exponents = self._widen(b, tolerance)
        x0_64 = None if x0 is None else self._scaled(be.asarray(x0, np.float64), exponents)
        if b.ndim == 1:
            x = be.empty(self.n, np.float64)
            it, rel = self.native.solve_mixed(self.hierarchy.vcycle, b64, x, tolerance, max_iters, stream, x0_64)
            true = self._true_residuals(b64, x, b_norms)
            return self._scaled(x, -exponents), SolveResult(np.array([it]), np.array([rel]), tolerance, max_iters,
                                                            true)

        k = b.shape[1]
        iters = np.zeros(k, dtype=np.int64)
        rel = np.zeros(k)
        live = [c for c in range(k) if b_norms[c] != 0.0]  # zero columns keep x = 0, 0 iterations
        plan = block_plan(len(live))
        whole = len(plan) == 1 and plan[0] == list(range(k))  # one group: the block itself, in order
        x = be.empty((self.n, k), np.float64) if whole else be.zeros((self.n, k), np.float64)
        for group in plan:
            cols = [live[i] for i in group]
            if whole:  # b64 (and x0_64) are C-contiguous already: the native solve reads and writes them in place
                bg, xg = b64, x
                x0g = None if x0_64 is None else xp.ascontiguousarray(x0_64)
            else:
                bg = xp.ascontiguousarray(b64[:, cols])
                xg = be.empty(bg.shape, np.float64)
                x0g = None if x0_64 is None else xp.ascontiguousarray(x0_64[:, cols])
            _, rel_g, it_g = self.native.solve_mixed_block(self.hierarchy.vcycle, bg, xg, tolerance, max_iters,
                                                           stream, x0g)
            width = len(dict.fromkeys(cols))  # the real columns; the rest are padding copies
            if not whole:
                x[:, cols[:width]] = xg[:, :width]
            iters[cols[:width]] = it_g[:width]
            rel[cols[:width]] = rel_g[:width]
        true = self._true_residuals(b64, x, b_norms)
        return self._scaled(x, -exponents), SolveResult(iters, rel, tolerance, max_iters, true)

    def _scaled(self, a, exponents):
        """``a`` with column c times 2 ** exponents[c] (a copy where any exponent is nonzero, else ``a``)."""
        if not exponents.any():
            return a
        a = self.backend.xp.array(a, copy=True)
        for c in np.flatnonzero(exponents):
            times_power_of_two(a[:, c] if a.ndim == 2 else a, exponents[c])
        return a
