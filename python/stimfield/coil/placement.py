"""Coil placement on the scalp: frames from the native ``place_transforms``, dipoles moved by them."""

import numpy as np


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
