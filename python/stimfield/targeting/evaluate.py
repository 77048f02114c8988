"""The target quantity of coil placements by reciprocity: -didt sum over the coil's dipoles of m . B_W(s).

B_W, the field of the target's nodal current dipoles, is evaluated with the
native all-pairs sum ``dadt_nbody`` ("direct": nodes x dipoles per placement)
or interpolated from values on grids around the head ("grid", see
:mod:`stimfield.targeting.grid`), which is what makes a search over tens of
thousands of placements fast.
"""

import numpy as np

from ..batch import _handle_points, progress_bar
from ..coil import coil_frames
from ..coil.placement import placement_problems
from ..exact import MU0_4PI
from ..placements import as_placements

METHODS = ("direct", "grid")
CHUNK_POINTS = 1 << 18  # points per native call: bounds the memory of one evaluation


def placement_frames(model, placements):
    """Coil frames (n, 4, 4) of ``placements`` on the model's scalp and whether each placement is valid."""
    n = len(placements)
    frames = np.full((n, 4, 4), np.nan)
    handle_points, has_handle = _handle_points(placements)
    ok = placements.finite() & has_handle
    live = np.flatnonzero(ok)
    if len(live):
        placed, degenerate = coil_frames(model.scalp, placements.centres[live], handle_points[live],
                                         placements.distances[live])
        problems = placement_problems(placed, placements.centres[live], placements.handles[live],
                                      placements.distances[live])
        frames[live] = placed
        ok[live] = ~degenerate & np.array([not p for p in problems], dtype=bool)
    return frames, ok


class DirectField:
    """B_W (T per unit source) at any points by the native all-pairs sum over the target's nodes."""

    def __init__(self, target, nodes=None):
        """``nodes``: indices of the source nodes to sum over (all when None)."""
        be = self.backend = target.model.backend
        self.origin = target.centre  # coordinates relative to the target keep the float32 sums short
        nodes = slice(None) if nodes is None else nodes
        src = (target.nodes_m[nodes] - self.origin).astype(np.float32)
        src64 = src.astype(np.float64)
        self.s = be.asarray(src)
        self.sn = be.asarray((src64**2).sum(axis=1), np.float32)
        self.mp = []
        for c in range(target.sources.shape[1]):
            w = target.sources[nodes, c].astype(np.float32).astype(np.float64)
            self.mp.append(be.asarray(np.hstack([w, np.cross(w, src64)]), np.float32))

    def __call__(self, points):
        """(p, k, 3) float64 field at ``points`` (p, 3) metres."""
        be = self.backend
        points = np.asarray(points, dtype=np.float64).reshape(-1, 3)
        out = np.empty((len(points), len(self.mp), 3))
        for start in range(0, len(points), CHUNK_POINTS):
            r = be.asarray(points[start:start + CHUNK_POINTS] - self.origin, np.float32)
            for c, mp in enumerate(self.mp):
                b = be.empty((len(r), 3), np.float32)
                be.ext.dadt_nbody(self.s, mp, self.sn, r, b, 1.0, MU0_4PI, be.stream)
                be.synchronize()
                out[start:start + len(r), c] = be.to_host(b)
        return out


def values_at(field, positions, moments, didt):
    """Target quantity (q, k) of q placed coils: ``positions``, ``moments`` (q, n_dip, 3)."""
    q, n_dip = positions.shape[:2]
    b = field(positions.reshape(-1, 3)).reshape(q, n_dip, -1, 3)
    return -didt * np.matmul(b.transpose(0, 2, 1, 3).reshape(q, -1, n_dip * 3),
                             moments.reshape(q, n_dip * 3, 1))[..., 0]


def as_output(kind, values):
    """(n,) values, or for "magnitude" (n, 4): the three components and their norm."""
    if kind == "magnitude":
        return np.hstack([values, np.linalg.norm(values, axis=1, keepdims=True)])
    return values[:, 0]


def target_values(target, coil, placements, didt=1e6, method="direct", progress=False):
    """See :meth:`stimfield.targeting.Target.field`."""
    if method not in METHODS:
        raise ValueError(f"method must be one of {METHODS}, not {method!r}")
    placements = as_placements(placements)
    frames, ok = placement_frames(target.model, placements)
    k = target.sources.shape[1]
    values = np.full((len(placements), k), np.nan)
    live = np.flatnonzero(ok)
    rot = frames[live, :3, :3]
    positions = np.einsum("qij,dj->qdi", rot, coil.positions) + frames[live, None, :3, 3]
    moments = np.einsum("qij,dj->qdi", rot, coil.moments)
    step = max(1, CHUNK_POINTS // max(len(coil), 1))
    if method == "grid":
        from .grid import GridField

        field = GridField(target, lambda: (positions[s:s + step].reshape(-1, 3) for s in range(0, len(live), step)))
    else:
        field = DirectField(target)
    bar = progress_bar(progress, len(live))
    try:
        for start in range(0, len(live), step):
            sl = slice(start, start + step)
            values[live[sl]] = values_at(field, positions[sl], moments[sl], didt)
            if bar is not None:
                bar.update(len(live[sl]))
    finally:
        if bar is not None and not hasattr(progress, "update"):
            bar.close()
    return as_output(target.kind, values)
