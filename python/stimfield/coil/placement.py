"""Coil placement on the scalp: frames from the native ``place_transforms``, dipoles moved by them, and the
checks that turn placements only a mistake explains (wrong units, another head's points) into failures."""

import numpy as np

# A coil sits on the head or a few millimetres above it (hair, a cap, EEG
# electrodes): no coil-to-scalp gap used in practice comes near 50 mm. A
# centre farther than that from the scalp, outside or inside the head, was
# given in other units (millimetres as metres put it metres away) or for
# another head, and projecting it would place the coil at an unrelated spot.
MAX_CENTRE_OFFSET = 0.05  # m
# The coil's height above the scalp: up to ten times the largest gap used in
# practice still runs (studies of the field's decay with distance), while a
# distance in millimetres given as metres (1 mm -> 1 m) fails.
MAX_DISTANCE = 0.1  # m
# The coil's handle direction is the handle's component in the scalp's tangent
# plane. Within 10 degrees of the normal that component is under 17 % of the
# handle, and an error of one degree in the handle turns the coil by up to
# six (a handle tilted 1 % off the normal, 0.6 degrees, gives a direction that
# is mostly noise); ordinary handles lie along the scalp, near 90 degrees.
MIN_HANDLE_ANGLE = 10.0  # degrees from the normal line


def coil_frames(scalp, centres, handles=None, distances=0.0):
    """Coil frames for P placements on ``scalp`` (a :class:`stimfield.mesh.Scalp`), on its backend.

    ``centres`` (P, 3): points near the scalp (metres); each is projected to the
    closest scalp point. ``handles`` (P, 3) or None: points towards which the
    coil's y axis (its handle) points, projected into the tangent plane.
    ``distances`` (P,) or one number: height of the coil origin above the
    scalp along the outward normal (metres).

    Returns ``frames`` float64 (P, 4, 4), homogeneous matrices whose columns are
    the coil's x, y, z axes (z into the head) and origin in head coordinates,
    and ``degenerate`` bool (P,), True where the handle gave no in-plane
    direction (no handles, or a handle on the normal line) and a fixed
    fallback axis was used. Move a coil with ``coil.transformed(frames[p])``.
    No plausibility checks: see :func:`placement_problems`.
    """
    be = scalp.backend
    centres = np.asarray(centres, dtype=np.float64).reshape(-1, 3)
    n = len(centres)
    dists = np.broadcast_to(np.asarray(distances, dtype=np.float64), (n,))
    if handles is not None:
        handles = np.asarray(handles, dtype=np.float64).reshape(-1, 3)
        if len(handles) != n:
            raise ValueError(f"coil_frames: {n} centres but {len(handles)} handles")
    if not (np.isfinite(centres).all() and np.isfinite(dists).all()
            and (handles is None or np.isfinite(handles).all())):
        raise ValueError("coil_frames: centres, handles and distances must be finite")
    out = be.zeros((n, 16), "float64")
    degenerate = be.zeros(n, "int32")
    be.ext.place_transforms(be.asarray(centres), None if handles is None else be.asarray(handles),
                            be.asarray(dists), scalp.a, scalp.b, scalp.c, scalp.tnorm, out, degenerate, be.stream)
    be.synchronize()
    return be.to_host(out).reshape(n, 4, 4), be.to_host(degenerate).astype(bool)


def placement_problems(frames, centres, directions, distances):
    """Why each placed coil is implausible: a list of P messages, "" for a placement that is fine.

    ``frames`` (P, 4, 4) from :func:`coil_frames` for ``centres`` (P, 3, m),
    handle ``directions`` (P, 3, any non-zero length) and ``distances`` (P,)
    m. Fails, first reason first: a negative distance, a distance above
    ``MAX_DISTANCE``, a centre farther than ``MAX_CENTRE_OFFSET`` from the
    scalp point it was projected to, a handle within ``MIN_HANDLE_ANGLE`` of
    the scalp normal there.
    """
    frames = np.asarray(frames, dtype=np.float64).reshape(-1, 4, 4)
    centres = np.asarray(centres, dtype=np.float64).reshape(-1, 3)
    directions = np.asarray(directions, dtype=np.float64).reshape(-1, 3)
    distances = np.broadcast_to(np.asarray(distances, dtype=np.float64), (len(frames),))
    normal = -frames[:, :3, 2]  # the frame's z axis points into the head
    foot = frames[:, :3, 3] - distances[:, None] * normal
    offset = np.linalg.norm(centres - foot, axis=1)
    length = np.linalg.norm(directions, axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        cosine = np.abs(np.sum(directions * normal, axis=1)) / length
    angle = np.degrees(np.arccos(np.clip(cosine, 0.0, 1.0)))
    checks = (
        (distances < 0, lambda i: f"negative distance {distances[i] * 1e3:.3g} mm: the coil would sit inside the "
                                  f"head; the distance is the coil's height above the scalp"),
        (distances > MAX_DISTANCE, lambda i: f"distance {distances[i]:.4g} m above the scalp exceeds "
                                             f"{MAX_DISTANCE:g} m: distances are in metres (given in millimetres?)"),
        (offset > MAX_CENTRE_OFFSET, lambda i: f"centre {_length(offset[i])} from the scalp, farther than "
                                               f"{MAX_CENTRE_OFFSET * 1e3:g} mm: centres are in metres and near "
                                               f"this head's scalp (given in millimetres, or for another head?)"),
        (angle < MIN_HANDLE_ANGLE, lambda i: f"handle {angle[i]:.3g} degrees from the scalp normal, within "
                                             f"{MIN_HANDLE_ANGLE:g}: its direction along the scalp is ill-defined; "
                                             f"give a handle along the scalp"),
    )
    problems = [""] * len(frames)
    for bad, message in reversed(checks):  # the first failing check's message wins
        for i in np.flatnonzero(bad):
            problems[i] = message(i)
    return problems


def _length(metres):
    return f"{metres:.3g} m" if metres >= 1.0 else f"{metres * 1e3:.3g} mm"
