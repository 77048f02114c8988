"""B_W interpolated from regular grids around the head, finer where the coil comes close to the scalp.

B_W is a sum of point sources at the mesh nodes, so at distance d from the
nearest node it is smooth on the scale of d: a point takes its value by
trilinear interpolation from a grid of spacing at most ``ratio`` * d. The
grids have the spacings ``h0`` * 2^(k/2) over one box around all points; each
holds values only at the corners of the cells that contain points of its
level. Those values come from direct evaluations (``DirectField``), so the
cost is about the number of grid nodes times the mesh nodes, not every dipole
of every placement times the mesh nodes. Sources far from every grid node
(in bands of 8, 16, 32, 64 mm and beyond) are evaluated only on the coarser
grid their distance allows and interpolated onto the finer nodes, which cuts
the evaluations by about 2.5 on a layered sphere.

The points are given up front by a function that yields them in chunks (it is
called two or three times); :meth:`GridField.__call__` then interpolates at any of them.
"""

import time

import numpy as np
from scipy.spatial import cKDTree

from .evaluate import DirectField

COARSE = 0.001  # m, the cells of the distance lookup that picks each point's level
SLACK = 1e-9  # m, widens a lookup cell when finding the grid cells it overlaps: rounding never leaves one out
# Largest spacing over distance: on the benchmark heads the interpolated target values are within 0.3 % of the
# best value of forward runs (0.5 % at 0.7, with 40 % of the grid nodes); see docs/targeting.md.
RATIO = 0.5
# Bands of the sources by their distance to the nearest grid node (m): a band's field is smooth on the scale of
# its lower edge, so it is evaluated on the coarser grid that this allows and interpolated onto finer nodes.
BANDS = np.array([0.008, 0.016, 0.032, 0.064])
# Spacing of a band's grid over the band's distance from the cell: its interpolated values at the finer nodes
# are not averaged out by the dipoles as the finest level's are (0.35 doubles the error of the search).
BAND_RATIO = 0.25
LEVELS = 12  # spacings h0 * 2^(k/2): a point's spacing is within a factor sqrt(2) of ratio * distance
CORNERS = np.array(list(np.ndindex(2, 2, 2)))


class GridField:
    """Interpolated B_W at the points of ``chunks()`` (an iterable of (p, 3) arrays, metres).

    ``h0``: the finest spacing (m); ``ratio``: largest spacing over distance
    to the nearest mesh node; ``bounds``: (low, high) corners of a box that
    holds all points, when known (else one more pass finds it).
    ``n_nodes``: grid nodes; ``evaluations``: source-node pairs summed;
    ``seconds``: the time of the evaluations.
    """

    def __init__(self, target, chunks, h0=0.001, ratio=RATIO, bounds=None):
        self.h0, self.ratio = float(h0), float(ratio)
        if not self.h0 >= COARSE:
            raise ValueError(f"the finest spacing must be at least {COARSE} m, not {h0}")
        if bounds is None:
            lo, hi = np.full(3, np.inf), np.full(3, -np.inf)
            for p in chunks():
                lo, hi = np.minimum(lo, p.min(axis=0)), np.maximum(hi, p.max(axis=0))
        else:
            lo, hi = (np.asarray(b, dtype=np.float64) for b in bounds)
        # All levels share the origin; a margin of one lookup cell keeps every point inside the box.
        self.lo = lo - COARSE
        hi = hi + COARSE
        self._distances(target, chunks, hi)
        self.grids = []
        for k in range(LEVELS):
            h = self.h0 * 2 ** (k / 2)
            shape = np.floor((hi - self.lo) / h).astype(np.int64) + 2
            self.grids.append((h, shape, np.zeros(int(np.prod(shape)), dtype=bool)))
        self._mark_cells()
        for h, shape, mask in self.grids:
            _dilate_to_corners(mask.reshape(shape))
        self._evaluate(target)

    def _distances(self, target, chunks, hi):
        """Distance to the nearest mesh node of every coarse cell that holds points (a lower bound in the cell)."""
        shape = np.floor((hi - self.lo) / COARSE).astype(np.int64) + 1
        self.coarse_shape = shape
        touched = np.zeros(int(np.prod(shape)), dtype=bool)
        for p in chunks():
            touched[self._coarse_cell(p)] = True
        cells = np.flatnonzero(touched)
        centres = self.lo + (np.stack(np.unravel_index(cells, shape), axis=1) + 0.5) * COARSE
        d, _ = cKDTree(target.nodes_m).query(centres, workers=-1)
        self.distance = np.zeros(len(touched), dtype=np.float32)
        self.distance[cells] = np.maximum(d - 0.5 * np.sqrt(3.0) * COARSE, 0.0)
        self.distance_known = touched

    def _mark_cells(self):
        """Marks on every level the cells that overlap a lookup cell of that level: a superset of the cells that
        hold points (the values at grid nodes do not depend on which other nodes exist), found without another
        pass over the points."""
        cells = np.flatnonzero(self.distance_known)
        low = np.stack(np.unravel_index(cells, self.coarse_shape), axis=1) * COARSE  # relative to self.lo
        level = self._level(self.distance[cells])
        for k in np.flatnonzero(np.bincount(level, minlength=LEVELS)):
            h, shape, mask = self.grids[k]
            at = low[level == k]
            first = np.floor((at - SLACK) / h).astype(np.int64)
            span = np.floor((at + COARSE + SLACK) / h).astype(np.int64) - first  # 0, 1 or 2 cells more per axis
            base = (first[:, 0] * shape[1] + first[:, 1]) * shape[2] + first[:, 2]
            stride = (shape[1] * shape[2], shape[2], 1)
            wide = np.any(span > 1, axis=1)
            for offset in np.ndindex(2, 2, 2):
                ok = np.ones(len(at), dtype=bool)
                for axis in range(3):
                    if offset[axis]:
                        ok &= span[:, axis] >= 1
                mask[base[ok] + np.dot(offset, stride)] = True
            for offset in np.ndindex(3, 3, 3):  # the rare cells that overlap three grid cells along an axis
                ok = np.all(span[wide] >= offset, axis=1)
                mask[base[wide][ok] + np.dot(offset, stride)] = True

    def _coarse_cell(self, p):
        cell = np.floor((p - self.lo) / COARSE).astype(np.int64)
        return np.ravel_multi_index(cell.T, self.coarse_shape, mode="clip")

    def _by_level(self, points):
        """(level, row indices) of the points, level the coarsest whose spacing is at most ratio * distance."""
        level = self._level(self.distance[self._coarse_cell(points)])
        counts = np.bincount(level, minlength=LEVELS)
        if len(level) and counts.max() == len(level):  # all points on one level, as for most chunks of one coil centre
            return [(int(level[0]), slice(None))]
        return [(k, np.flatnonzero(level == k)) for k in np.flatnonzero(counts)]

    def _level(self, distance):
        with np.errstate(divide="ignore"):
            k = np.floor(2 * np.log2(np.maximum(self.ratio * distance, 1e-30) / self.h0))
        return np.clip(k, 0, LEVELS - 1).astype(np.intp)

    def _cells(self, points, h, shape):
        """Flat index (p,) of the lowest corner of each point's cell and the fractions (p, 3) within it."""
        x = (points - self.lo) / h
        base = np.floor(x)
        f = x - base
        base = base.astype(np.int64)
        return (base[:, 0] * shape[1] + base[:, 1]) * shape[2] + base[:, 2], f

    def _corners(self, points, h, shape):
        """Flat indices (p, 8) of the corners of each point's cell and the fractions (p, 3) within it."""
        flat, f = self._cells(points, h, shape)
        return flat[:, None] + CORNERS @ np.array([shape[1] * shape[2], shape[2], 1]), f

    def _evaluate(self, target):
        """Values at the grid nodes: the sources in bands by their distance to the grid, each band evaluated at
        the spacing that its distance allows and interpolated onto the finer levels' nodes."""
        start = time.perf_counter()
        self.columns = 3 * target.sources.shape[1]
        points = []
        for h, shape, mask in self.grids:
            nodes = np.flatnonzero(mask)
            points.append(self.lo + np.stack(np.unravel_index(nodes, shape), axis=1) * h)
        # Each source's distance to the nearest grid node decides its band.
        distance, _ = cKDTree(np.concatenate(points)).query(target.nodes_m)
        band = np.searchsorted(BANDS, distance, side="right")
        values = [np.zeros((len(p), self.columns)) for p in points]
        self.n_nodes = sum(len(p) for p in points)
        self.evaluations = 0
        for b in range(len(BANDS) + 1):
            sources = np.flatnonzero(band == b)
            if len(sources) == 0:
                continue
            direct = DirectField(target, sources)
            # A coarse cell holding a node lies within sqrt(3) spacings of it: the band's sources stay at least
            # spacing / ratio away from the whole cell.
            floor = 0 if b == 0 else self._level_of(BANDS[b - 1] / (1.0 / BAND_RATIO + np.sqrt(3.0)))
            for k in range(floor, LEVELS):
                if len(points[k]):
                    values[k] += direct(points[k]).reshape(len(points[k]), -1)
                    self.evaluations += len(points[k]) * len(sources)
            finer = [k for k in range(floor) if len(points[k])]
            if finer:  # this band on the coarser grid of its depth, interpolated at the finer nodes
                h, shape, _ = self.grids[floor]
                cells = [self._corners(points[k], h, shape) for k in finer]
                corners = np.unique(np.concatenate([c.ravel() for c, _ in cells]))
                at = self.lo + np.stack(np.unravel_index(corners, shape), axis=1) * h
                coarse = direct(at).reshape(len(at), -1)
                self.evaluations += len(at) * len(sources)
                coarse = np.ascontiguousarray(coarse.T)
                for k, (corner, f) in zip(finer, cells):
                    values[k] += _trilinear(coarse, np.searchsorted(corners, corner), f)
        grids = []
        for (h, shape, mask), v in zip(self.grids, values):
            index = np.full(len(mask), -1, dtype=np.int32)
            index[mask] = np.arange(len(v))
            grids.append((h, shape, index, np.ascontiguousarray(v.T)))
        self.grids = grids
        self.seconds = time.perf_counter() - start

    def _level_of(self, spacing):
        """The coarsest level whose spacing is at most ``spacing``."""
        return int(np.clip(np.floor(2 * np.log2(spacing / self.h0)), 0, LEVELS - 1))

    def __call__(self, points):
        """(p, k, 3) trilinear interpolation at ``points`` (p, 3), each from its level's grid."""
        points = np.asarray(points, dtype=np.float64).reshape(-1, 3)
        out = np.empty((len(points), self.columns))
        for k, rows in self._by_level(points):
            h, shape, index, values = self.grids[k]
            corner, f = self._corners(points[rows], h, shape)
            out[rows] = _trilinear(values, index[corner], f)
        return out.reshape(len(points), -1, 3)


def _trilinear(values_t, node, f):
    """(p, C): the columns of ``values_t`` (C, G) at the eight corners ``node`` (p, 8), weighted by the
    fractions ``f`` (p, 3); one gather per column is faster than gathering rows."""
    gf = np.stack([1.0 - f, f], axis=1)  # (p, 2, 3): the weights of the low and high corner per axis
    w = (gf[:, :, None, None, 0] * gf[:, None, :, None, 1] * gf[:, None, None, :, 2]).reshape(len(f), 8)
    return np.stack([np.einsum("pc,pc->p", w, np.take(v, node)) for v in values_t], axis=1)


def _dilate_to_corners(cells):
    """Marks in place the eight corners of every marked cell of the 3-D boolean array ``cells``."""
    cells[1:] |= cells[:-1]
    cells[:, 1:] |= cells[:, :-1]
    cells[:, :, 1:] |= cells[:, :, :-1]
