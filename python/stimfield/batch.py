"""Runs of placements: blocks of up to eight placements from coil frames to fields, summaries and moments.

A block goes through the native block entry points: frames on the scalp
(``place_transforms``), dA/dt per placement (``dadt_nbody``,
``dadt_node_to_element``), the right-hand sides at once
(``rhs_assemble_staged_block``), one lockstep block solve, the element fields
(``reconstruct_e_block``), their recovery and the moments
(``accumulate_moments``). Every column of a block gives the bits that the
placement gives alone, so results do not depend on how placements are grouped.

:func:`run_chunk` runs consecutive placements (a chunk starting on a block
boundary) and returns a picklable :class:`ChunkResult`; a whole run is the
chunks of an executor, in one process or spread over workers, combined by
:func:`stimfield.runner.run`.
"""

import contextlib
import sys
from dataclasses import dataclass, field

import numpy as np

from .backend import StageTimer
from .coil import coil_frames, dadt_inputs
from .coil.placement import placement_problems
from .exact import MU0_4PI
from .moments import MomentPartial, MomentTree
from .options import RunOptions
from .placements import as_placements

BLOCK = 8  # placements per block: the native MAX_STAGE_BLOCK
# Placements whose element dA/dt and right-hand sides are formed together under HPR: two keep
# those arrays (12 MB and 16 MB of staging per placement and million tetrahedra) below what the
# solve holds, and take no more time than four (one at a time takes about 10 % more in all).
RHS_GROUP = 2

NON_FINITE = "invalid placement: non-finite centre, handle or distance"
DEGENERATE = "degenerate frame: the handle gives no direction in the scalp's tangent plane"


def not_converged(residual, iterations, tolerance):
    return (f"solver did not converge: relative residual {residual:.2e} after {iterations} iterations "
            f"(tolerance {tolerance:.1e})")


class FieldStore:
    """Fields kept in memory: ``write(index, name, array)`` as a run writer takes them, ``get(index, name)``."""

    def __init__(self):
        self.arrays = {}

    def write(self, index, name, array):
        self.arrays[(int(index), name)] = array

    def get(self, index, name):
        return self.arrays.get((int(index), name))

    def update(self, other):
        self.arrays.update(other.arrays)


@dataclass
class ChunkResult:
    """What :func:`run_chunk` returns for placements ``first_index`` .. ``first_index + n - 1`` (NumPy arrays).

    ``moments``: the chunk's moment subtrees, (first_block, n_blocks,
    MomentPartial) with block numbers counted over the whole run. ``fields``:
    a :class:`FieldStore` when the fields were kept in memory, else None.
    ``times``: seconds per stage.
    """

    first_index: int
    frames: np.ndarray
    iterations: np.ndarray
    residuals: np.ndarray
    status: np.ndarray
    summaries: dict
    moments: list
    times: dict
    fields: FieldStore = None
    n_placements: int = field(init=False)

    def __post_init__(self):
        self.n_placements = len(self.status)


class Summaries:
    """Per-placement summaries of the magnitude and field (internal element order) of one model, as the run
    options ask."""

    def __init__(self, model, options):
        asm = model.assembly
        self.tags = np.unique(asm.tags)
        order = np.argsort(asm.tags, kind="stable")
        starts = np.searchsorted(asm.tags[order], self.tags)
        self.groups = np.split(order, starts[1:])
        self.vols = asm.vols
        self.percentile = float(options.percentile)
        self.above_fraction = float(options.above_fraction)
        self.target_tet = None
        if options.target is not None:
            caller_tet = containing_tet(model.head.nodes_m, model.head.tets, options.target)
            self.target_tet = int(asm.tet_inverse[caller_tet])

    def empty(self, n):
        out = {"max_magnitude": np.full((n, len(self.tags)), np.nan),
               "percentile_magnitude": np.full((n, len(self.tags)), np.nan),
               "volume_above": np.full(n, np.nan)}
        if self.target_tet is not None:
            out["target_field"] = np.full((n, 3), np.nan)
        return out

    def fill(self, out, row, magnitude, field):
        for c, group in enumerate(self.groups):
            values = magnitude[group]
            out["max_magnitude"][row, c] = values.max()
            out["percentile_magnitude"][row, c] = np.percentile(values, self.percentile)
        peak = magnitude.max()
        out["volume_above"][row] = self.vols[magnitude >= self.above_fraction * peak].sum()
        if self.target_tet is not None:
            out["target_field"][row] = field[self.target_tet]


def containing_tet(nodes_m, tets, point):
    """Index of a tetrahedron that contains ``point`` (metres); ValueError when none does."""
    point = np.asarray(point, dtype=np.float64).reshape(3)
    # Six bits per node: at or below the point along x, y, z, at or above along x, y, z. A tetrahedron's box holds
    # the point when its corners together have all six.
    bits = ((nodes_m <= point) * [1, 2, 4] + (nodes_m >= point) * [8, 16, 32]).sum(axis=1).astype(np.uint8)
    tets = np.asarray(tets)
    inside_box = (bits[tets[:, 0]] | bits[tets[:, 1]] | bits[tets[:, 2]] | bits[tets[:, 3]]) == 63
    for t in np.flatnonzero(inside_box):
        p = nodes_m[tets[t]]
        lam = np.linalg.solve((p[1:] - p[0]).T, point - p[0])
        if lam.min() >= -1e-12 and lam.sum() <= 1.0 + 1e-12:
            return int(t)
    raise ValueError(f"target point {point.tolist()} m lies outside the mesh")


def progress_bar(progress, total):
    """A tqdm bar (or None): ``progress`` None shows one when stderr is a terminal, True always, False never;
    an object with ``update(n)`` is used as it is."""
    if progress is not None and not isinstance(progress, bool):
        return progress
    if progress is None:
        progress = sys.stderr.isatty()
    if not progress:
        return None
    from tqdm.auto import tqdm

    return tqdm(total=total, unit="placement")


def run_chunk(model, coil, placements, first_index=0, options=RunOptions(), *, fields_to=None, progress=False):
    """Run ``placements`` as placements ``first_index`` .. of a run; returns a :class:`ChunkResult`.

    A pure function of its arguments, for spreading a run over workers.
    ``first_index`` must be a multiple of 8 (a block boundary); ``options``
    are the run's :class:`stimfield.options.RunOptions`. ``fields_to``:
    None (keep no fields), "memory" (a FieldStore in the result) or an object
    with ``write(index, name, array)`` (a :class:`stimfield.RunWriter`) that
    receives, per successful placement, "E" (n_tet, 3), "magnE" (n_tet,) and,
    with recovery, "E_nodes" (n_nodes, 3), float32 in the caller's order.
    """
    placements = as_placements(placements)
    first_index = int(first_index)
    if first_index < 0 or first_index % BLOCK:
        raise ValueError(f"run_chunk: first_index must be a non-negative multiple of {BLOCK}, not {first_index}")
    be = model.backend
    n = len(placements)
    timer = StageTimer(be)
    summaries = Summaries(model, options)
    store = FieldStore() if fields_to == "memory" else None
    sink = store if store is not None else fields_to
    out = summaries.empty(n)
    frames = np.full((n, 4, 4), np.nan)
    iterations = np.zeros(n, dtype=np.int64)
    residuals = np.full(n, np.nan)
    status = np.full(n, "", dtype=object)
    tree = MomentTree()
    bar = progress_bar(progress, n)
    try:
        for start in range(0, n, BLOCK):
            rows = np.arange(start, min(start + BLOCK, n))
            block = _run_block(model, coil, placements[rows[0]:rows[-1] + 1], options.didt, timer)
            frames[rows] = block.frames
            status[rows] = block.status
            partial = _take_block(model, block, rows, timer, summaries, out, sink, first_index, iterations,
                                  residuals)
            tree.add((first_index + start) // BLOCK, partial)
            del block  # the next block's fields take its place rather than join it
            if bar is not None:
                bar.update(len(rows))
    finally:
        if bar is not None and not hasattr(progress, "update"):
            bar.close()
    moments = [(b, nb, p.to_host(be)) for b, nb, p in tree.nodes()]
    return ChunkResult(first_index, frames, iterations, residuals, status, out, moments, timer.times, store)


def _take_block(model, block, rows, timer, summaries, out, sink, first_index, iterations, residuals):
    """The moments, summaries and fields of a run block's placements (rows ``rows`` of the chunk); returns
    the block's MomentPartial. A function of its own, so that no loop variable keeps a field of the block
    alive once it returns."""
    be = model.backend
    partial = MomentPartial(be.zeros(model.assembly.n_tet, np.float64), be.zeros(model.assembly.n_tet, np.float64), 0)
    for j, (c, it, res) in block.results.items():
        row = rows[j]
        iterations[row], residuals[row] = it, res
        if block.status[j]:
            continue
        with timer.stage(block.fields_stage) if block.fields_stage else contextlib.nullcontext():
            e, magnitude = block.fields(c)
        with timer.stage("moments"):
            be.ext.accumulate_moments(magnitude, partial.sum, partial.sumsq, be.stream)
            partial.count += 1
        with timer.stage("summaries"):
            magnitude_h = be.to_host(magnitude)
            e_h = be.to_host(e)
            summaries.fill(out, row, magnitude_h, e_h)
        if sink is not None:
            with timer.stage("fields"):
                _write_fields(model, sink, first_index + row, e_h, magnitude_h, block.slots[c])
    return partial


def _write_fields(model, sink, index, e, magnitude, e_nodes):
    asm = model.assembly
    sink.write(index, "E", asm.element_to_caller(e))
    sink.write(index, "magnE", asm.element_to_caller(magnitude))
    if e_nodes is not None:
        nodal = model.recovery.node_field(e_nodes)
        sink.write(index, "E_nodes", asm.node_to_caller(model.backend.to_host(nodal)))


@dataclass
class _Block:
    frames: np.ndarray  # (k, 4, 4)
    status: list  # (k,) str
    results: dict  # placement j -> (column of the solve, iterations, residual)
    fields: object = None  # column -> (E, |E|), backend arrays; enqueued
    fields_stage: str = None  # the stage that forming them counts in, if any
    slots: list = None  # per column: the recovered slot field, or None


def _handle_points(placements):
    """Points 1 m from each centre along its handle: the frame turns the coil's y axis towards them."""
    length = np.linalg.norm(placements.handles, axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return placements.centres + placements.handles / length[:, None], length > 0


def block_dadt(asm, placed_coils, didt):
    """dA/dt of coils placed in head coordinates: lists of nodal (n_nodes, 3) and element (n_tet, 3) float32
    arrays of the assembly's backend, internal order; enqueued, not synchronised."""
    be = asm.backend
    nodal = block_arrays(be, len(placed_coils), (asm.n_nodes, 3))
    element = block_arrays(be, len(placed_coils), (asm.n_tet, 3))
    for coil, nd, el in zip(placed_coils, nodal, element):
        s, mp, sn = (be.asarray(a) for a in dadt_inputs(coil))
        be.ext.dadt_nbody(s, mp, sn, asm.nodes_m32, nd, float(didt), MU0_4PI, be.stream)
        be.ext.dadt_node_to_element(nd, asm.tets, el, be.stream)
    return nodal, element


def block_arrays(be, k, shape, dtype=np.float32):
    """k arrays of ``shape``: the rows of one (k, *shape) array of the backend.

    One large allocation per block rather than k medium ones: the C allocator
    maps it on its own and gives it back whole when the block is done, where
    medium blocks freed and taken again run after run leave the heap fragmented
    and the resident memory growing.
    """
    return list(be.empty((k, *shape), dtype))


def block_rhs(asm, element):
    """Right-hand sides (n_nodes, k) float32 of up to eight element dA/dt fields; enqueued, not synchronised."""
    be = asm.backend
    b = be.empty((asm.n_nodes, len(element)), np.float32)
    be.ext.rhs_assemble_staged_block(element, asm.g32, asm.neg_vc, *asm.incidence, b, be.stream)
    return b


def _run_block(model, coil, placements, didt, timer):
    """One block of up to eight placements through the native block entry points."""
    asm, be = model.assembly, model.backend
    ext, stream = be.ext, be.stream
    k = len(placements)
    status = [""] * k
    frames = np.full((k, 4, 4), np.nan)
    finite = placements.finite()
    handle_points, has_handle = _handle_points(placements)
    for j in range(k):
        if not finite[j]:
            status[j] = NON_FINITE
        elif not has_handle[j]:
            status[j] = DEGENERATE
    live = [j for j in range(k) if not status[j]]
    if not live:
        return _Block(frames, status, {})

    with timer.stage("frames"):
        placed, degenerate = coil_frames(model.scalp, placements.centres[live], handle_points[live],
                                         placements.distances[live])
        frames[live] = placed
        # Units, distance and handle checks on the frames: a failed placement with its reason, not a field.
        problems = placement_problems(placed, placements.centres[live], placements.handles[live],
                                      placements.distances[live])
        for j, bad, problem in zip(live, degenerate, problems):
            status[j] = DEGENERATE if bad else problem
        live = [j for j in live if not status[j]]
    if not live:
        return _Block(frames, status, {})

    placed_coils = [coil.transformed(frames[j]) for j in live]
    # HPR recovers from the potential and the nodal dA/dt alone: the element fields of the
    # reconstruction would be overwritten unread, so they are not computed, and the element
    # dA/dt (with the right-hand side's staging, the largest arrays of a block) is formed
    # RHS_GROUP placements at a time, each group gone once its right-hand sides are (a
    # column's bits do not depend on the block it is assembled in).
    hpr = model.recovery is not None and model.recovery.method == "hpr"
    if hpr:
        nodal = []
        b = be.empty((asm.n_nodes, len(live)), np.float32)
        for lo in range(0, len(live), RHS_GROUP):
            with timer.stage("dadt"):
                nd, element = block_dadt(asm, placed_coils[lo:lo + RHS_GROUP], didt)
            with timer.stage("rhs"):
                part = block_rhs(asm, element)
            b[:, lo:lo + len(element)] = part  # the stage has waited for the stream
            nodal += nd
            del element, part
    else:
        with timer.stage("dadt"):
            nodal, element = block_dadt(asm, placed_coils, didt)
        with timer.stage("rhs"):
            b = block_rhs(asm, element)

    with timer.stage("solve"):
        potential, solved = model.solver.solve(b, model.tolerance, model.max_iters)
    del b

    results = {}
    for c, j in enumerate(live):
        it, res = int(solved.column_iterations[c]), float(solved.true_residuals[c])
        if not res <= model.tolerance:
            status[j] = not_converged(res, it, model.tolerance)
        results[j] = (c, it, res)

    if hpr:
        # The slot fields of the whole block in one pass over the fit weights; each placement's
        # element field is sampled from them when it is taken (see sampled_fields).
        with timer.stage("recovery"):
            slots = model.recovery.slot_fields(None, potential, nodal)
        del nodal, potential
        return _Block(frames, status, results, sampled_fields(model, slots), "recovery", slots)

    e = block_arrays(be, len(live), (asm.n_tet, 3))
    magnitude = block_arrays(be, len(live), (asm.n_tet,))
    with timer.stage("reconstruct"):
        ext.reconstruct_e_block(potential, asm.tets, asm.g32, element, e, magnitude, stream)
    del element
    slots = [None] * len(live)
    if model.recovery is not None:
        with timer.stage("recovery"):
            # The recovered fields go into the reconstruction's arrays (SPR has read them by then).
            slots = model.recovery.recover(asm, e, potential, nodal, out=(e, magnitude))
    del nodal, potential
    return _Block(frames, status, results, lambda c: (e[c], magnitude[c]), None, slots)


def sampled_fields(model, slots):
    """column -> (E, |E|) at the barycentres from the slot fields ``slots``, enqueued.

    Every column is written into the same pair of arrays: one placement's
    element fields in memory (16 MB per million tetrahedra) rather than a
    block's, at no cost in time (the sampling goes element by element, each
    column apart). A column's arrays are valid until the next column is taken.
    """
    asm, be = model.assembly, model.backend
    e, magnitude = be.empty((asm.n_tet, 3), np.float32), be.empty(asm.n_tet, np.float32)

    def fields(c):
        be.ext.recover_elements([slots[c]], model.recovery.slot_of_corner, [e], [magnitude], be.stream)
        return e, magnitude

    return fields
