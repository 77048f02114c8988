"""Coil models made of magnetic point dipoles: a single dipole, a circular coil, a figure-of-eight coil.

A flat circular loop of radius R carrying current I has the magnetic field,
outside its plane region, of a uniform sheet of magnetic moment I per unit area
spread over the disc it bounds (the loop-area construction). A winding of
several concentric turns is the sum of their discs: at distance rho from the
centre the moment density is I times the number of turns of radius above rho.
The disc is cut into cells of equal area (per annulus between consecutive
radii, a sunflower pattern) and each cell becomes one point dipole at its
centre carrying the cell's moment, along the winding's normal. Models are in
metres and A m^2 per ampere of coil current; by default they lie in the plane
z = 0 of their own frame with the centre at the origin, the frame that coil
placement maps onto the scalp (z into the head, y towards the handle).
"""

import numpy as np

from .model import DipoleCoil

_GOLDEN_ANGLE = np.pi * (3.0 - np.sqrt(5.0))


def single_dipole(position=(0.0, 0.0, 0.0), moment=(0.0, 0.0, 1.0)):
    """A coil of one dipole at ``position`` (m) with ``moment`` (A m^2 per A)."""
    return DipoleCoil(np.asarray(position, dtype=np.float64), np.asarray(moment, dtype=np.float64))


def _split(n, weights):
    """n items shared out in proportion to ``weights``, at least one each (largest remainders)."""
    share = n * weights / weights.sum()
    counts = np.maximum(np.floor(share).astype(np.int64), 1)
    for i in np.argsort(-(share - np.floor(share)), kind="stable"):
        if counts.sum() >= n:
            break
        counts[i] += 1
    while counts.sum() > n:  # the minimum of one pushed the total over: take back from the largest
        counts[np.argmax(counts)] -= 1
    return counts


def winding_dipoles(radius, turns, n_dipoles):
    """Dipoles of a flat winding centred at the origin of the xy plane, moments along +z.

    ``radius`` is one radius (m) or the radii of the turns; ``turns`` the number
    of turns at each radius (one number for all). Returns ``xy`` (n, 2) cell
    centres and ``moment`` (n,) A m^2 per A; the moments add up to
    sum(turns * pi * radius^2).
    """
    radius = np.atleast_1d(np.asarray(radius, dtype=np.float64))
    turns = np.broadcast_to(np.asarray(turns, dtype=np.float64), radius.shape)
    if radius.ndim != 1 or len(radius) == 0 or np.any(radius <= 0) or not np.all(np.isfinite(radius)):
        raise ValueError("winding radii must be positive and finite")
    if np.any(turns <= 0):
        raise ValueError("every winding radius needs a positive number of turns")
    edges = np.unique(radius)
    if int(n_dipoles) < len(edges):
        raise ValueError(f"{len(edges)} distinct winding radii need at least as many dipoles, got {n_dipoles}")
    inner = np.concatenate([[0.0], edges[:-1]])
    area = np.pi * (edges**2 - inner**2)
    density = np.array([turns[radius >= r].sum() for r in edges])  # turns enclosing each annulus
    xy, moment = [], []
    for r0, r1, a, d, c in zip(inner, edges, area, density, _split(int(n_dipoles), area)):
        k = np.arange(c) + 0.5
        rho = np.sqrt(r0**2 + (r1**2 - r0**2) * k / c)
        phi = k * _GOLDEN_ANGLE
        xy.append(np.stack([rho * np.cos(phi), rho * np.sin(phi)], axis=1))
        moment.append(np.full(c, d * a / c))
    return np.concatenate(xy), np.concatenate(moment)


def _plane(normal, axis):
    """Unit normal n, in-plane unit axis u (``axis`` projected) and v = n x u."""
    n = np.asarray(normal, dtype=np.float64)
    n = n / np.linalg.norm(n)
    u = np.asarray(axis, dtype=np.float64)
    u = u - (u @ n) * n
    if np.linalg.norm(u) == 0:
        raise ValueError("axis must not be parallel to the normal")
    u = u / np.linalg.norm(u)
    return n, u, np.cross(n, u)


def circular_coil(radius=0.045, turns=9, n_dipoles=200, centre=(0.0, 0.0, 0.0), normal=(0.0, 0.0, 1.0)):
    """A flat circular coil of concentric turns (see :func:`winding_dipoles`), ``n_dipoles`` dipoles.

    Lies in the plane through ``centre`` normal to ``normal``; a positive
    current gives moments along +``normal``.
    """
    n, u, v = _plane(normal, np.eye(3)[np.argmin(np.abs(normal))])  # any in-plane axis: the disc is round
    xy, m = winding_dipoles(radius, turns, n_dipoles)
    positions = np.asarray(centre, dtype=np.float64) + xy[:, :1] * u + xy[:, 1:] * v
    return DipoleCoil(positions, m[:, None] * n)


def figure_of_eight(centre=(0.0, 0.0, 0.0), normal=(0.0, 0.0, 1.0), axis=(1.0, 0.0, 0.0), radius=0.045, turns=9,
                    dipoles_per_wing=200, gap=0.002):
    """Two coplanar circular windings side by side, currents in opposite senses.

    Each wing is a flat winding of ``turns`` turns at ``radius`` (one radius or
    the radii of the turns, metres), cut into ``dipoles_per_wing`` dipoles as in
    :func:`winding_dipoles`. The wing centres sit at ``centre`` +- (largest
    radius + ``gap`` / 2) ``axis``, in the plane through ``centre`` normal to
    ``normal``; the wing on the +axis side has its moment along +normal. Under
    the centre, where the two wings meet, their fields add.
    """
    n, u, v = _plane(normal, axis)
    xy, m = winding_dipoles(radius, turns, dipoles_per_wing)
    offset = np.max(radius) + 0.5 * gap
    positions, moments = [], []
    for side in (1.0, -1.0):
        mid = np.asarray(centre, dtype=np.float64) + side * offset * u
        positions.append(mid + xy[:, :1] * u + xy[:, 1:] * v)
        moments.append(side * m[:, None] * n)
    return DipoleCoil(np.concatenate(positions), np.concatenate(moments))
