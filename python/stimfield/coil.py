"""Coils as sets of magnetic point dipoles, and their arguments for ``dadt_nbody``."""

from dataclasses import dataclass

import numpy as np

_GOLDEN_ANGLE = np.pi * (3.0 - np.sqrt(5.0))


@dataclass(frozen=True)
class DipoleCoil:
    """Point dipoles in head coordinates: ``positions`` (n, 3) in metres and
    ``moments`` (n, 3) in A m^2 per ampere of coil current, float64."""

    positions: np.ndarray
    moments: np.ndarray

    def __post_init__(self):
        for name in ("positions", "moments"):
            value = np.asarray(getattr(self, name), dtype=np.float64).reshape(-1, 3)
            object.__setattr__(self, name, value)
        if self.positions.shape != self.moments.shape:
            raise ValueError("DipoleCoil: positions and moments must have the same shape")


def single_dipole(position, moment):
    """A coil of one dipole at ``position`` (m) with ``moment`` (A m^2 per A)."""
    return DipoleCoil(np.asarray(position, dtype=np.float64), np.asarray(moment, dtype=np.float64))


def _disc(radius, n):
    """n points of equal area share covering a disc (sunflower pattern), in the plane's 2-D coordinates."""
    k = np.arange(n) + 0.5
    rho = radius * np.sqrt(k / n)
    phi = k * _GOLDEN_ANGLE
    return np.stack([rho * np.cos(phi), rho * np.sin(phi)], axis=1)


def figure_of_eight(centre, normal=(0.0, 0.0, 1.0), axis=(1.0, 0.0, 0.0), radius=0.045, turns=9,
                    dipoles_per_wing=200, gap=0.002):
    """Two coplanar circular windings side by side, currents in opposite senses.

    A flat winding of ``turns`` turns is a sheet of magnetic moment (turns per
    unit area, along the plane normal); each wing's disc is cut into
    ``dipoles_per_wing`` cells of equal area, one dipole per cell. The wings sit
    at ``centre`` +- (radius + gap / 2) ``axis``, in the plane through
    ``centre`` normal to ``normal``; the wing on the +axis side has its moment
    along +normal. Lengths in metres.
    """
    centre = np.asarray(centre, dtype=np.float64)
    n = np.asarray(normal, dtype=np.float64)
    n = n / np.linalg.norm(n)
    u = np.asarray(axis, dtype=np.float64)
    u = u - (u @ n) * n
    u = u / np.linalg.norm(u)
    v = np.cross(n, u)
    local = _disc(radius, dipoles_per_wing)
    cell_moment = turns * np.pi * radius**2 / dipoles_per_wing
    positions, moments = [], []
    for side in (1.0, -1.0):
        mid = centre + side * (radius + 0.5 * gap) * u
        positions.append(mid + local[:, :1] * u + local[:, 1:] * v)
        moments.append(np.tile(side * cell_moment * n, (dipoles_per_wing, 1)))
    return DipoleCoil(np.concatenate(positions), np.concatenate(moments))


def dadt_inputs(coil):
    """The float32 arrays ``s``, ``mp``, ``sn`` that ``dadt_nbody`` takes for ``coil`` (SI units).

    ``mp`` holds the moment and moment x position, ``sn`` the squared norm of
    the position, both computed from the float32 positions that ``s`` holds.
    """
    s = np.ascontiguousarray(coil.positions, dtype=np.float32)
    s64 = s.astype(np.float64)
    m64 = coil.moments.astype(np.float32).astype(np.float64)
    mp = np.ascontiguousarray(np.hstack([m64, np.cross(m64, s64)]), dtype=np.float32)
    sn = np.ascontiguousarray((s64**2).sum(axis=1), dtype=np.float32)
    return s, mp, sn
