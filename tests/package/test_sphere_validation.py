"""The whole pipeline on a layered sphere against the exact field, and the caller-layer pieces it uses."""

import numpy as np
import pytest

pytest.importorskip("scipy")

import stimfield as sf  # noqa: E402
from stimfield import example  # noqa: E402
from stimfield.coil import dadt_inputs, figure_of_eight, single_dipole  # noqa: E402
from stimfield.exact import MU0_4PI, sphere_dipole_field  # noqa: E402

DIDT = 1e6


def _random_inside(rng, n, radius):
    p = rng.normal(size=(n, 3))
    return p / np.linalg.norm(p, axis=1)[:, None] * radius * rng.uniform(0.1, 0.95, size=(n, 1))


def test_exact_field_is_tangential_and_divergence_free():
    rng = np.random.default_rng(3)
    positions = np.array([[0.01, -0.02, 0.105], [-0.03, 0.0, 0.1]])
    moments = np.array([[0.3, -0.1, 0.5], [0.0, 0.7, -0.2]])
    r = _random_inside(rng, 20, 0.095)
    e = sphere_dipole_field(r, positions, moments, DIDT)
    scale = np.linalg.norm(e, axis=1)
    assert np.all(scale > 0)
    np.testing.assert_array_less(np.abs(np.sum(e * r, axis=1)), 1e-12 * scale * np.linalg.norm(r, axis=1))

    # Central differences: div E vanishes relative to the size of the derivatives it sums.
    h = 1e-5
    div = np.zeros(len(r))
    size = np.zeros(len(r))
    for d in range(3):
        step = np.zeros(3)
        step[d] = h
        de = (sphere_dipole_field(r + step, positions, moments, DIDT)[:, d]
              - sphere_dipole_field(r - step, positions, moments, DIDT)[:, d]) / (2 * h)
        div += de
        size += np.abs(de)
    np.testing.assert_array_less(np.abs(div), 1e-6 * size)


def test_coil_dipoles_feed_dadt_nbody(cpu):
    # The figure-of-eight: opposite wings of turns * pi R^2 each, dipoles in the coil plane.
    coil = figure_of_eight([0.0, 0.0, 0.1], radius=0.04, turns=5, dipoles_per_wing=50)
    wing = coil.moments[:50].sum(axis=0)
    np.testing.assert_allclose(wing, [0.0, 0.0, 5 * np.pi * 0.04**2], atol=1e-15)
    np.testing.assert_allclose(coil.moments.sum(axis=0), 0.0, atol=1e-15)
    np.testing.assert_allclose(coil.positions[:, 2], 0.1)
    assert np.all(np.linalg.norm(coil.positions[:50, :2] - [0.041, 0.0], axis=1) <= 0.04)

    # dadt_nbody on the packed arrays gives the dipole sum of mu0/4pi m x (r - s) / |r - s|^3 dI/dt.
    coil = single_dipole([0.01, 0.02, 0.1], [0.2, -0.3, 0.5])
    r = np.array([[0.0, 0.0, 0.0], [0.03, -0.02, 0.05], [-0.04, 0.01, 0.07]], dtype=np.float32)
    out = np.empty_like(r)
    cpu.dadt_nbody(*dadt_inputs(coil), r, out, DIDT, MU0_4PI, 0)
    cpu.runtime.stream_synchronize(0)
    d = r - coil.positions
    expected = MU0_4PI * DIDT * np.cross(coil.moments, d) / np.linalg.norm(d, axis=1)[:, None] ** 3
    np.testing.assert_allclose(out, expected, rtol=1e-5)


_RUNS = {}
TARGET = (0.01, -0.02, 0.07)  # metres, in the brain 15 mm below its surface


@pytest.fixture
def sphere_run(running_backend):
    """Tilted dipole 7.5 mm above the scalp, 9 element layers across the brain (83k tetrahedra); once per build."""
    if running_backend.name not in _RUNS:
        _RUNS[running_backend.name] = _sphere_run(running_backend)
    return _RUNS[running_backend.name]


def _sphere_run(backend):
    head = example.sphere_head(9)
    coil = example.make_coil("dipole")
    placements = example.top_placement(7.5)
    model = sf.Model(head, backend=backend, recovery="none", tolerance=1e-10)
    results = example.simulate(model, coil, placements, target=TARGET)
    placed = coil.transformed(results["none"].frames[0])
    return head, coil, placements, results, example.Reference(head, placed), placed, backend


def test_layered_sphere_matches_exact_field(sphere_run):
    head, coil, placements, results, ref, placed, backend = sphere_run

    def l2(recovery):
        return ref.errors(results[recovery].element_field(0))[0]

    # Measured on this mesh: element 20.0 %, SPR 9.8 %, HPR 7.1 % (patches across tissues), primary
    # field alone 145 %. The error is the O(h) discretisation error (it halves when the layers
    # double) and the native pipeline agrees with a float64 NumPy/SciPy FEM on this mesh to 3e-6;
    # a potential off by 10 % already raises the element error to 26 %.
    assert ref.primary_errors(placed)[0] > 1.0
    assert l2("none") < 0.22
    assert l2("spr") < 0.11
    assert l2("hpr") < 0.08
    peak_spr = ref.errors(results["spr"].element_field(0))[1]
    assert abs(peak_spr) < 0.03  # measured -0.5 %
    # The field at the target is the field of an element around it (9 mm across on this mesh).
    at_target = results["hpr"].summaries["target_field"][0]
    holder = np.flatnonzero(np.all(results["hpr"].element_field(0) == at_target, axis=1))
    centres = head.nodes_m[head.tets[holder]].mean(axis=1)
    assert np.linalg.norm(centres - TARGET, axis=1).min() < 0.006
    exact_at_target = sphere_dipole_field(TARGET, placed.positions, placed.moments, DIDT)[0]
    np.testing.assert_allclose(at_target, exact_at_target, atol=0.25 * np.linalg.norm(exact_at_target))

    # A homogeneous sphere has the same exact field: the element field moves by 3.5 % (measured),
    # which is the discretisation error, not a conductivity dependence.
    homogeneous = sf.Model(head.with_conductivity({1: 0.33, 2: 0.33, 3: 0.33, 4: 0.33}), backend=backend,
                           recovery="none", tolerance=1e-10)
    e = homogeneous.run(coil, placements, progress=False).element_field(0)
    element = results["none"].element_field(0)
    assert example.field_errors(e[ref.brain], element[ref.brain], ref.weights)[0] < 0.05
