"""Coils as sets of magnetic point dipoles, their placement by a frame, and their arguments for ``dadt_nbody``."""

from dataclasses import dataclass

import numpy as np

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
        if not (np.isfinite(self.positions).all() and np.isfinite(self.moments).all()):
            raise ValueError("DipoleCoil: positions and moments must be finite")

    def __len__(self):
        return len(self.positions)

    @property
    def moment(self):
        """Total moment (A m^2 per A): the coil's dipole moment seen from far away."""
        return self.moments.sum(axis=0)

    def transformed(self, frame):
        """The coil moved by the 4x4 homogeneous ``frame`` (rotation columns x, y, z and origin t, metres):
        position p goes to R p + t, moment m to R m. ``place_transforms`` gives such frames."""
        frame = np.asarray(frame, dtype=np.float64).reshape(4, 4)
        rot, t = frame[:3, :3], frame[:3, 3]
        return DipoleCoil(_rotate(self.positions, rot) + t, _rotate(self.moments, rot))


def _rotate(v, rot):
    """R v for each row v of ``v``, summed in a fixed order with elementwise operations (a matrix product
    through BLAS may round differently from machine to machine)."""
    return v[:, :1] * rot[:, 0] + v[:, 1:2] * rot[:, 1] + v[:, 2:3] * rot[:, 2]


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
