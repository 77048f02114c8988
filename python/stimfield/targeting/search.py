"""The search: candidate centres on the scalp around the target and handle angles over the full circle.

A candidate is the coil frame of its centre turned about the frame's z axis
(the inward scalp normal) by its angle; its placement row gives that frame's
y axis as the handle, which ``model.run`` lays along the same tangent plane,
so the row reproduces the candidate's frame.
"""

import time
from dataclasses import dataclass, field

import numpy as np

from ..batch import progress_bar
from ..coil import coil_frames
from ..coil.placement import placement_problems
from .evaluate import DirectField, as_output, values_at

# Nodes x dipole evaluations above which "auto" interpolates B_W from grids instead of summing it directly.
DIRECT_LIMIT = 2e8


@dataclass
class Optimization:
    """The result of :func:`optimize`.

    ``candidates`` (n, 7) placements (cx, cy, cz, hx, hy, hz, distance; the
    format ``model.run`` takes), centre-major (``angles`` per centre);
    ``values`` (n,) the target quantity of each (for "magnitude" the norm of
    the mean field, whose components are in ``components`` (n, 3)); ``best``
    the row of the largest value, ``best_index`` its index, ``best_value``
    its value. ``centres`` (c, 3) scalp points, ``angles`` (a,) degrees.
    ``times``: seconds per stage; ``method``: how B_W was evaluated.
    """

    model: object
    coil: object
    target: object
    candidates: np.ndarray
    values: np.ndarray
    centres: np.ndarray
    angles: np.ndarray
    didt: float
    method: str
    components: np.ndarray = None
    times: dict = field(default_factory=dict)

    @property
    def best_index(self):
        return int(np.nanargmax(self.values))

    @property
    def best(self):
        return self.candidates[self.best_index]

    @property
    def best_value(self):
        return float(self.values[self.best_index])

    def ranked(self):
        """Indices of the candidates, best first (failed candidates, NaN, last)."""
        return np.argsort(np.where(np.isnan(self.values), np.inf, -self.values), kind="stable")

    def value_map(self):
        """(centres, angles) table of the values."""
        return self.values.reshape(len(self.centres), len(self.angles))

    def confirm(self, progress=False):
        """The forward model at the best placement: {"reciprocity", "forward", "relative_difference",
        "result"} (the forward RunResult; its element field, not a recovered one, gives "forward")."""
        model = self.model if self.model.recovery is None else self.model.with_recovery("none")
        result = model.run(self.coil, self.best[None], didt=self.didt, progress=progress)
        if result.status[0]:
            raise ValueError(f"the best placement failed in the forward run: {result.status[0]}")
        forward = self.target.mean(result.element_field(0))
        forward = float(np.linalg.norm(forward)) if self.target.kind == "magnitude" else float(forward[0])
        return {"reciprocity": self.best_value, "forward": forward,
                "relative_difference": abs(self.best_value - forward) / abs(forward), "result": result}


def scalp_point(model, point):
    """The scalp point closest to ``point`` (m) and the coil frame there (no distance)."""
    frames, _ = coil_frames(model.scalp, np.asarray(point, dtype=np.float64)[None])
    return frames[0, :3, 3], frames[0]


def candidate_centres(model, point, radius, spacing):
    """Scalp points within ``radius`` of the scalp point nearest ``point``: a square lattice of ``spacing`` in
    the tangent plane there, projected onto the scalp."""
    foot, frame = scalp_point(model, point)
    n = int(np.floor(radius / spacing))
    i, j = np.meshgrid(np.arange(-n, n + 1), np.arange(-n, n + 1), indexing="ij")
    keep = (i**2 + j**2) * spacing**2 <= radius**2 * (1 + 1e-9)
    plane = foot + spacing * (i[keep, None] * frame[:3, 0] + j[keep, None] * frame[:3, 1])
    frames, _ = coil_frames(model.scalp, plane)
    return frames[:, :3, 3], frame[:3, 1]


def turned_coil_bounds(coil, frames):
    """(low, high) corners of a box around the coil at ``frames`` (n, 4, 4) turned by any angle about their z
    axes: the dipoles sweep discs of the coil's radius in the planes normal to z, offset along z."""
    radius = np.max(np.hypot(coil.positions[:, 0], coil.positions[:, 1]))
    z = frames[:, :3, 2]
    disc = radius * np.sqrt(np.maximum(1.0 - z**2, 0.0))
    height = np.stack([z * coil.positions[:, 2].min(), z * coil.positions[:, 2].max()])
    origin = frames[:, :3, 3]
    return (origin - disc + height.min(axis=0)).min(axis=0), (origin + disc + height.max(axis=0)).max(axis=0)


def optimize(model, coil, target, centres=None, radius=0.03, spacing=0.002, angles=72, distance=0.004, didt=1e6,
             method="auto", progress=None):
    """See :meth:`stimfield.Model.optimize`."""
    times = {}
    start = time.perf_counter()
    if method not in ("auto", "direct", "grid"):
        raise ValueError(f"method must be 'auto', 'direct' or 'grid', not {method!r}")
    if int(angles) < 1:
        raise ValueError(f"angles must be at least 1, not {angles}")
    if not (np.isfinite(distance) and 0 <= distance):
        raise ValueError(f"distance must be a non-negative number of metres, not {distance}")
    if centres is None:
        if not (radius >= 0 and spacing > 0):
            raise ValueError(f"radius must be non-negative and spacing positive (metres), not {radius}, {spacing}")
        centres, reference = candidate_centres(model, target.centre, radius, spacing)
    else:
        centres = np.asarray(centres, dtype=np.float64).reshape(-1, 3)
        frames, _ = coil_frames(model.scalp, centres)
        centres = frames[:, :3, 3]
        reference = scalp_point(model, target.centre)[1][:3, 1]
    # The frames of angle 0: the handle towards the reference direction, projected at each centre.
    base, degenerate = coil_frames(model.scalp, centres, centres + reference, distance)
    problems = placement_problems(base, centres, np.broadcast_to(reference, centres.shape), distance)
    valid = ~degenerate & np.array([not p for p in problems], dtype=bool)
    turn = np.radians(360.0 * np.arange(int(angles)) / int(angles))
    c, s = np.cos(turn), np.sin(turn)
    rz = np.zeros((len(turn), 3, 3))
    rz[:, 0, 0], rz[:, 0, 1], rz[:, 1, 0], rz[:, 1, 1], rz[:, 2, 2] = c, -s, s, c, 1.0
    rot = np.einsum("nij,ajk->naik", base[:, :3, :3], rz)  # (centres, angles, 3, 3)
    origin = base[:, :3, 3]
    times["candidates"] = time.perf_counter() - start

    def positions(i):
        return np.matmul(coil.positions, rot[i].transpose(0, 2, 1)) + origin[i]

    def moments(i):
        return np.matmul(coil.moments, rot[i].transpose(0, 2, 1))

    live = np.flatnonzero(valid)
    if len(live) == 0:
        reason = next((p for p in problems if p), "the handle gives no direction along the scalp")
        raise ValueError(f"no candidate centre gives a valid placement: {reason}")
    if method == "auto":
        work = model.head.n_nodes * len(live) * len(turn) * len(coil)
        method = "direct" if work <= DIRECT_LIMIT else "grid"
    start = time.perf_counter()
    if method == "grid":
        from .grid import GridField

        evaluate = GridField(target, lambda: (positions(i).reshape(-1, 3) for i in live),
                             bounds=turned_coil_bounds(coil, base[live]))
        times["grid_points"] = evaluate.n_nodes
        times["grid_evaluations"] = evaluate.evaluations
        times["grid"] = time.perf_counter() - start
    else:
        evaluate = DirectField(target)
    start = time.perf_counter()
    k = target.sources.shape[1]
    values = np.full((len(centres), len(turn), k), np.nan)
    bar = progress_bar(progress, len(live))
    if bar is not None and not hasattr(progress, "update"):
        bar.unit = "centre"
    try:
        for i in live:
            values[i] = values_at(evaluate, positions(i), moments(i), didt)
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None and not hasattr(progress, "update"):
            bar.close()
    times["search"] = time.perf_counter() - start
    out = as_output(target.kind, values.reshape(-1, k))
    handles = rot[:, :, :, 1].reshape(-1, 3)
    rows = np.hstack([np.repeat(centres, len(turn), axis=0), handles, np.full((len(handles), 1), float(distance))])
    components = None
    if target.kind == "magnitude":
        components, out = out[:, :3], out[:, 3]
    return Optimization(model, coil, target, rows, out, centres, np.degrees(turn), float(didt), method, components,
                        times)
