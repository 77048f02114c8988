"""Closed-form induced electric field of magnetic dipoles outside a spherically symmetric conductor."""

import numpy as np

MU0_4PI = 1e-7  # mu0 / (4 pi) in T m / A

# Dipole-point pairs evaluated at once; bounds the temporaries to a few tens of MB.
_PAIRS_PER_CHUNK = 1 << 20


def sphere_dipole_field(points, positions, moments, didt):
    """Induced field E (V/m) at ``points`` inside a conductor symmetric about the origin.

    The Heller-van Hulsteyn formula: for a dipole of moment m at r0 outside the
    sphere, with a = r0 - r, F = |a| (|r0| |a| + |r0|^2 - r0 . r) and
    gradF = (|a|^2 / |r0| + a . r0 / |a| + 2 |a| + 2 |r0|) r0 - (|a| + 2 |r0| + a . r0 / |a|) r,

        E(r) = -mu0 / (4 pi) / F^2 (F (r x mdot) - (gradF . mdot) (r x r0)),   mdot = m dI/dt.

    The field is tangential (E . r = 0), divergence-free and independent of the
    conductivity profile. ``points`` (n, 3) and ``positions`` (d, 3) in metres,
    ``moments`` (d, 3) in A m^2 per ampere of coil current, ``didt`` in A/s;
    the field of several dipoles is the sum of their fields. Returns float64 (n, 3).
    """
    r = np.asarray(points, dtype=np.float64).reshape(-1, 3)
    e = np.zeros_like(r)
    rr = r[:, None, :]  # (n, 1, 3)
    for r0, mdot in _dipole_chunks(len(r), positions, moments, didt):
        a = r0 - rr
        na = np.linalg.norm(a, axis=2)
        nr0 = np.linalg.norm(r0, axis=2)
        a_r0 = np.sum(a * r0, axis=2)
        f = na * (nr0 * na + nr0**2 - np.sum(r0 * rr, axis=2))
        c0 = na**2 / nr0 + a_r0 / na + 2.0 * na + 2.0 * nr0
        c1 = na + 2.0 * nr0 + a_r0 / na
        grad_f = c0[..., None] * r0 - c1[..., None] * rr
        term = f[..., None] * np.cross(rr, mdot) - np.sum(grad_f * mdot, axis=2)[..., None] * np.cross(rr, r0)
        e -= MU0_4PI * np.sum(term / (f**2)[..., None], axis=1)
    return e


def dipole_dadt(points, positions, moments, didt):
    """dA/dt (V/m) of magnetic dipoles in free space at ``points``: the primary field is its negative.

    A = mu0 / (4 pi) m x (r - s) / |r - s|^3 per dipole at s; units as in
    :func:`sphere_dipole_field`. Returns float64 (n, 3).
    """
    r = np.asarray(points, dtype=np.float64).reshape(-1, 3)
    out = np.zeros_like(r)
    for s, mdot in _dipole_chunks(len(r), positions, moments, didt):
        d = r[:, None, :] - s
        out += MU0_4PI * np.sum(np.cross(mdot, d) / np.linalg.norm(d, axis=2)[..., None] ** 3, axis=1)
    return out


def _dipole_chunks(n_points, positions, moments, didt):
    """Dipole positions and moments times didt, (1, d, 3) float64 each, in chunks of about
    _PAIRS_PER_CHUNK dipole-point pairs."""
    s_all = np.asarray(positions, dtype=np.float64).reshape(-1, 3)
    mdot_all = np.asarray(moments, dtype=np.float64).reshape(-1, 3) * didt
    step = max(1, _PAIRS_PER_CHUNK // max(1, n_points))
    for start in range(0, len(s_all), step):
        yield s_all[None, start:start + step], mdot_all[None, start:start + step]
