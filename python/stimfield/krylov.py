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

Pure-Neumann matrices (every row sums to zero; the constants are in the null
space): each right-hand side is made consistent by subtracting its mean in
float64, so that the relative residual can fall to any tolerance; the
potential is then defined up to a constant, which the field does not see.
"""

from dataclasses import dataclass

import numpy as np

from .amg import build_hierarchy, canonical_csr, constants_in_null_space
from .backend import get_backend

WIDTHS = (1, 2, 4, 8)


@dataclass
class SolveResult:
    """Outcome of a solve: per column, the iterations and the relative residual ||b - A x|| / ||b||
    (the solver's recursively updated residual, for the widened and, for a singular matrix,
    mean-free right-hand side)."""

    column_iterations: np.ndarray  # int, one per column
    residuals: np.ndarray  # float64, one per column
    tolerance: float
    max_iters: int

    @property
    def iterations(self):
        """Iterations of the hardest column."""
        return int(self.column_iterations.max()) if len(self.column_iterations) else 0

    @property
    def residual(self):
        """Largest relative residual over the columns."""
        return float(self.residuals.max()) if len(self.residuals) else 0.0

    @property
    def converged(self):
        return bool(np.all(self.residuals <= self.tolerance))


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
    ``singular``: whether the constants lie in the null space; detected from
    the row sums when None.
    """

    def __init__(self, a, backend="auto", hierarchy=None, singular=None, **amg_options):
        be = get_backend(backend)
        self.backend = be
        m = canonical_csr(be.sparse, a, np.float64)
        self.n = m.shape[0]
        if singular is None:
            singular = constants_in_null_space(be.csr_to_host(m))
        self.singular = bool(singular)
        self.hierarchy = hierarchy if hierarchy is not None else build_hierarchy(m, be, **amg_options)
        if self.hierarchy.n != self.n:
            raise ValueError("Solver: the hierarchy does not have the matrix's size")
        self.native = be.ext.PcgAmgSolver(m.indptr, m.indices, m.data)

    def _widen(self, b):
        """float64 C-contiguous copy of b, each column made mean-free for a singular matrix."""
        xp = self.backend.xp
        b64 = self.backend.asarray(b, np.float64).copy()
        if self.singular:
            cols = b64.reshape(self.n, -1)
            for c in range(cols.shape[1]):
                # Each column by itself, contiguous, so that a block column is widened
                # exactly like the same vector alone.
                cols[:, c] -= xp.mean(xp.ascontiguousarray(cols[:, c]))
        return b64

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
        b64 = self._widen(b)
        x0_64 = None if x0 is None else be.asarray(x0, np.float64)
        if b.ndim == 1:
            x = be.empty(self.n, np.float64)
            it, rel = self.native.solve_mixed(self.hierarchy.vcycle, b64, x, tolerance, max_iters, stream, x0_64)
            return x, SolveResult(np.array([it]), np.array([rel]), tolerance, max_iters)

        k = b.shape[1]
        x = be.zeros((self.n, k), np.float64)
        iters = np.zeros(k, dtype=np.int64)
        rel = np.zeros(k)
        nonzero = be.to_host(xp.any(b64 != 0, axis=0))
        live = [c for c in range(k) if nonzero[c]]  # zero columns keep x = 0, 0 iterations
        for group in block_plan(len(live)):
            cols = [live[i] for i in group]
            bg = xp.ascontiguousarray(b64[:, cols])
            xg = be.empty(bg.shape, np.float64)
            x0g = None if x0_64 is None else xp.ascontiguousarray(x0_64[:, cols])
            _, rel_g, it_g = self.native.solve_mixed_block(self.hierarchy.vcycle, bg, xg, tolerance, max_iters,
                                                           stream, x0g)
            width = len(dict.fromkeys(cols))  # the real columns; the rest are padding copies
            x[:, cols[:width]] = xg[:, :width]
            iters[cols[:width]] = it_g[:width]
            rel[cols[:width]] = rel_g[:width]
        return x, SolveResult(iters, rel, tolerance, max_iters)
