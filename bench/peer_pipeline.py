"""The peer of bench/pipeline.py: the placement pipeline a user would assemble from libraries.

NumPy P1 gradients and a SciPy stiffness matrix (COO summed into CSR), the
matrix grounded at node 0 and factorised once by PARDISO in its symmetric
positive definite mode (pypardiso, mtype 2, upper triangle). Per block of up
to eight placements: dA/dt at the nodes in float64 (a two-thread numba loop
over the nodes when numba is installed, else NumPy in chunks), averaged to the
tetrahedra; the right-hand sides by np.bincount; one PARDISO solve of the
block; the element fields -grad(phi) - dA/dt and their magnitudes; the largest
and the percentile magnitude per tissue (no recovery).
"""

import numpy as np
import scipy.sparse as sp

from stimfield.exact import MU0_4PI

try:
    import numba
except ImportError:  # NumPy in chunks
    numba = None

CHUNK_PAIRS = 4_000_000  # node-dipole pairs per NumPy chunk


def p1_gradients(nodes, tets):
    """Gradients of the four hat functions (m, 4, 3) and volumes (m,) of every tetrahedron."""
    p = nodes[tets]
    edges = p[:, 1:] - p[:, :1]  # rows p_i - p_0
    inv = np.linalg.inv(edges)  # barycentric lambda_1..3 = inv^T (x - p_0): gradients are inv's columns
    g = np.empty((len(tets), 4, 3))
    g[:, 1:] = inv.transpose(0, 2, 1)
    g[:, 0] = -g[:, 1:].sum(axis=1)
    return g, np.abs(np.linalg.det(edges)) / 6.0


if numba is not None:
    @numba.njit(parallel=True, cache=True)
    def _dadt_loop(points, s, mdot, out):
        for i in numba.prange(points.shape[0]):
            ax = ay = az = 0.0
            for j in range(s.shape[0]):
                dx, dy, dz = points[i, 0] - s[j, 0], points[i, 1] - s[j, 1], points[i, 2] - s[j, 2]
                r2 = dx * dx + dy * dy + dz * dz
                w = 1.0 / (r2 * np.sqrt(r2))
                ax += (mdot[j, 1] * dz - mdot[j, 2] * dy) * w
                ay += (mdot[j, 2] * dx - mdot[j, 0] * dz) * w
                az += (mdot[j, 0] * dy - mdot[j, 1] * dx) * w
            out[i, 0], out[i, 1], out[i, 2] = MU0_4PI * ax, MU0_4PI * ay, MU0_4PI * az


def dipole_dadt(points, positions, moments, didt):
    """dA/dt (n, 3) float64 at ``points`` of dipoles at ``positions`` with ``moments`` (per ampere) times didt."""
    mdot = np.ascontiguousarray(moments * didt, dtype=np.float64)
    s = np.ascontiguousarray(positions, dtype=np.float64)
    out = np.empty((len(points), 3))
    if numba is not None:
        _dadt_loop(points, s, mdot, out)
        return out
    step = max(1, CHUNK_PAIRS // len(s))
    for lo in range(0, len(points), step):
        d = points[lo:lo + step, None, :] - s  # (chunk, dipoles, 3)
        r = np.sqrt(np.einsum("ijk,ijk->ij", d, d))
        out[lo:lo + step] = MU0_4PI * np.einsum("ijk,ij->ik", np.cross(mdot, d), 1.0 / (r * r * r))
    return out


def dadt_engine(threads):
    """What evaluates dA/dt, for the report; numba gets ``threads`` threads."""
    if numba is None:
        return "NumPy in chunks (one thread; pip install numba for a two-thread loop)"
    numba.set_num_threads(threads)
    return f"numba loop on {threads} threads"


class LibraryPipeline:
    """The mesh ``nodes`` (m), ``tets``, conductivity ``sigma`` and ``tags`` per tetrahedron, prepared once."""

    def __init__(self, nodes, tets, sigma, tags, percentile=99.9):
        import pypardiso

        self.nodes, self.tets = np.ascontiguousarray(nodes, dtype=np.float64), np.asarray(tets, dtype=np.int64)
        self.g, vols = p1_gradients(self.nodes, self.tets)
        self.weight = sigma * vols
        n = len(self.nodes)
        local = np.einsum("t,tic,tjc->tij", self.weight, self.g, self.g)
        rows = np.repeat(self.tets, 4, axis=1).ravel()
        cols = np.tile(self.tets, (1, 4)).ravel()
        self.matrix = sp.coo_matrix((local.ravel(), (rows, cols)), shape=(n, n)).tocsr()
        self.upper = sp.triu(self.matrix[1:, 1:], format="csr")  # grounded at node 0
        self.pardiso = pypardiso.PyPardisoSolver(mtype=2)
        self.pardiso.factorize(self.upper)
        self.groups = [np.flatnonzero(tags == t) for t in np.unique(tags)]
        self.percentile = percentile

    def run_block(self, coils, didt):
        """Largest and percentile |E| per tissue (k, tissues) of placed DipoleCoils, and the element |E| (k, m)."""
        n = len(self.nodes)
        a = [dipole_dadt(self.nodes, c.positions, c.moments, didt)[self.tets].mean(axis=1) for c in coils]
        b = np.empty((n - 1, len(coils)))
        for j, aj in enumerate(a):
            contrib = -self.weight[:, None] * np.einsum("tic,tc->ti", self.g, aj)
            b[:, j] = np.bincount(self.tets.ravel(), contrib.ravel(), minlength=n)[1:]
        x = self.pardiso.solve(self.upper, b).reshape(n - 1, len(coils))
        phi = np.vstack([np.zeros((1, len(coils))), x])
        magnitude = np.empty((len(coils), len(self.tets)))
        for j, aj in enumerate(a):
            e = -np.einsum("ti,tic->tc", phi[self.tets, j], self.g) - aj
            magnitude[j] = np.sqrt(np.einsum("tc,tc->t", e, e))
        largest = np.array([[m[g].max() for g in self.groups] for m in magnitude])
        high = np.array([[np.percentile(m[g], self.percentile) for g in self.groups] for m in magnitude])
        return largest, high, magnitude
