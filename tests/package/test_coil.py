"""Coil models against closed-form fields, the coil file, and the generators' arguments."""

import numpy as np
import pytest

from stimfield.coil import (DipoleCoil, circular_coil, dadt_inputs, figure_of_eight, load_coil, save_coil,
                            single_dipole)
from stimfield.exact import MU0_4PI


def dipole_b(coil, points):
    """Magnetic field (T per A) of the coil's point dipoles: mu0/4pi (3 (m.u) u - m) / d^3 summed."""
    d = points[:, None, :] - coil.positions[None]
    dist = np.linalg.norm(d, axis=2, keepdims=True)
    u = d / dist
    m = coil.moments[None]
    return MU0_4PI * ((3.0 * np.sum(m * u, axis=2, keepdims=True) * u - m) / dist**3).sum(axis=1)


def loop_b_on_axis(radius, z):
    """B_z on the axis of a circular loop of one ampere: mu0 R^2 / (2 (R^2 + z^2)^(3/2))."""
    return 4e-7 * np.pi * radius**2 / (2.0 * (radius**2 + z**2) ** 1.5)


@pytest.mark.parametrize("radii, turns", [(0.04, 1), (0.04, 9), ([0.02, 0.03, 0.04], [3, 2, 1])])
def test_circular_coil_on_axis_field_is_the_loops(radii, turns):
    coil = circular_coil(radii, turns, n_dipoles=600, centre=(0.01, 0.02, 0.03), normal=(0.0, 0.0, 1.0))
    z = np.array([0.02, 0.04, 0.08, 0.2])
    b = dipole_b(coil, np.array([0.01, 0.02, 0.03]) + z[:, None] * [0.0, 0.0, 1.0])
    exact = sum(t * loop_b_on_axis(r, z) for r, t in zip(np.atleast_1d(radii), np.atleast_1d(turns)))
    np.testing.assert_allclose(b[:, 2], exact, rtol=1e-4)
    # The cells' centres are not symmetric about the axis: a small transverse part remains.
    assert np.all(np.linalg.norm(b[:, :2], axis=1) < 1e-2 * exact)


def test_figure_of_eight_wings():
    coil = figure_of_eight(radius=0.045, turns=9, dipoles_per_wing=150, gap=0.002, axis=(0.0, 1.0, 0.0))
    assert len(coil) == 300
    wing = np.pi * 0.045**2 * 9 * np.array([0.0, 0.0, 1.0])
    np.testing.assert_allclose(coil.moments[:150].sum(axis=0), wing, rtol=1e-12)
    np.testing.assert_allclose(coil.moments[150:].sum(axis=0), -wing, rtol=1e-12)
    np.testing.assert_allclose(coil.positions[:150].mean(axis=0), [0.0, 0.046, 0.0], atol=2e-3)
    # On the axis through the centre the field of two opposite wings is along the wing axis, not the normal.
    b = dipole_b(coil, np.array([[0.0, 0.0, -0.02]]))[0]
    assert abs(b[1]) > 20 * max(abs(b[0]), abs(b[2]))


def test_dadt_of_a_coil_far_away_is_its_total_dipole(running_backend):
    """dA/dt = didt mu0/4pi m x r / |r|^3 for one dipole, and for a whole coil seen from far away."""
    be = running_backend
    d = np.array([[3.0, -2.0, 1.0], [-1.0, 1.0, 4.0], [0.5, 6.0, -2.0]])
    points = 2.0 * d / np.linalg.norm(d, axis=1, keepdims=True)  # 2 m from the coil, about 50 coil radii
    for coil, rtol in [(single_dipole((0.0, 0.0, 0.0), (0.2, -0.3, 0.5)), 1e-5),
                       (circular_coil(0.04, 9, n_dipoles=200), 1e-3)]:
        out = be.empty((len(points), 3), "float32")
        s, mp, sn = (be.asarray(a) for a in dadt_inputs(coil))
        be.ext.dadt_nbody(s, mp, sn, be.asarray(points, "float32"), out, 1e6, MU0_4PI, be.stream)
        be.synchronize()
        m = coil.moment
        exact = 1e6 * MU0_4PI * np.cross(m, points) / np.linalg.norm(points, axis=1, keepdims=True) ** 3
        np.testing.assert_allclose(be.to_host(out), exact, rtol=rtol, atol=rtol * np.abs(exact).max())


@pytest.mark.parametrize("suffix", [".npz", ".txt"])
def test_coil_file_round_trip_is_exact(tmp_path, suffix):
    coil = figure_of_eight(centre=(0.0, 0.0, 0.01), dipoles_per_wing=7)
    save_coil(tmp_path / f"c{suffix}", coil)
    back = load_coil(tmp_path / f"c{suffix}")
    assert np.array_equal(back.positions, coil.positions) and np.array_equal(back.moments, coil.moments)


@pytest.mark.parametrize("text, message", [
    ("x y z\n1 2 3 4 5 6\n", "not a stimfield-coil file"),
    ("# stimfield-coil 2\n1 2 3 4 5 6\n", "stimfield-coil 2, this reader knows stimfield-coil 1"),
    ("# stimfield-coil 1\n# comment\n\n1 2 3 4 5 6\n1 2 3 4 5\n", "line 5: a dipole is six numbers"),
    ("# stimfield-coil 1\n1 2 3 4 5 nan\n", "moments must be finite; dipole 1 of 1 is not"),
])
def test_bad_coil_text_files(tmp_path, text, message):
    path = tmp_path / "c.txt"
    path.write_text(text)
    with pytest.raises(ValueError, match=message):
        load_coil(path)


def test_npz_without_the_format_mark(tmp_path):
    np.savez(tmp_path / "c.npz", positions=np.zeros((1, 3)), moments=np.ones((1, 3)))
    with pytest.raises(ValueError, match="not a stimfield-coil file"):
        load_coil(tmp_path / "c.npz")


@pytest.mark.parametrize("make, message", [
    (lambda: circular_coil(0.0), "radii must be positive"),
    (lambda: circular_coil([0.02, 0.04], [1, 0]), "positive number of turns"),
    (lambda: circular_coil([0.02, 0.03, 0.04], n_dipoles=2), "3 distinct winding radii need at least"),
    (lambda: figure_of_eight(normal=(0, 0, 1), axis=(0, 0, 2)), "axis must not be parallel"),
    (lambda: DipoleCoil(np.zeros((2, 3)), np.zeros((3, 3))), "same shape"),
])
def test_generator_errors(make, message):
    with pytest.raises(ValueError, match=message):
        make()


@pytest.mark.parametrize("n", [3, 37, 200])
def test_dipole_count_is_the_parameter_and_moment_is_kept(n):
    coil = circular_coil([0.02, 0.03, 0.045], [2, 2, 5], n_dipoles=n)
    assert len(coil) == n
    np.testing.assert_allclose(coil.moment, [0.0, 0.0, np.pi * (2 * 0.02**2 + 2 * 0.03**2 + 5 * 0.045**2)], rtol=1e-12)
