"""The scalp of a head model (outer faces, smoothed normals) and coil frames placed on it."""

import re

import numpy as np
import pytest

import stimfield as sf
from stimfield.batch import DEGENERATE
from stimfield.coil import coil_frames, single_dipole
from stimfield.coil.placement import MAX_DISTANCE
from stimfield.mesh import Scalp, ball_mesh, box_mesh, from_arrays, outer_faces
from run_support import check_frames

R_MM = 95.0
COIL = sf.figure_of_eight(radius=0.03, turns=5, dipoles_per_wing=40)


@pytest.fixture(scope="module")
def sphere():
    nodes, tets = ball_mesh(R_MM, 5)
    return from_arrays(nodes, tets, np.zeros(len(tets), int), {0: 0.465}, units="mm")


def test_outer_faces_close_the_surface_and_face_out():
    nodes, tets = box_mesh(2)
    faces = outer_faces(tets)
    assert faces.shape == (6 * 2 * 2 * 2, 3)  # six sides, four squares each, two triangles per square
    edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
    assert np.all(np.unique(edges, axis=0, return_counts=True)[1] == 2)
    p = nodes[faces]
    normal = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    assert np.all(np.sum(normal * (p.mean(axis=1) - 1.0), axis=1) > 0)  # away from the cube centre (1, 1, 1)


def test_scalp_normals_point_out_of_the_sphere(sphere, running_backend):
    scalp = Scalp(sphere, running_backend)
    centroids = sphere.nodes_mm[scalp.tris].mean(axis=1)
    np.testing.assert_allclose(np.linalg.norm(scalp.normals, axis=1), 1.0, rtol=1e-12)
    radial = centroids / np.linalg.norm(centroids, axis=1, keepdims=True)
    assert np.all(np.sum(scalp.normals * radial, axis=1) > np.cos(np.radians(10)))


def test_frames_on_a_sphere(sphere, running_backend):
    scalp = Scalp(sphere, running_backend)
    rng = np.random.default_rng(3)
    u = rng.normal(size=(12, 3))
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    centres = 0.1 * u  # 5 mm outside the scalp
    handles = centres + 0.05 * rng.normal(size=(12, 3))
    dist = 0.008
    frames, degenerate = coil_frames(scalp, centres, handles, dist)
    check_frames(frames)
    assert not degenerate.any()
    x, y, z, t = (frames[:, :3, i] for i in range(4))
    foot = t + dist * z  # z points into the head: the foot point is dist below the origin
    # The foot lies on the scalp (an inscribed polyhedron of the sphere) right under the centre ...
    r = np.linalg.norm(foot, axis=1)
    assert np.all((r <= R_MM * 1e-3 + 1e-12) & (r > 0.97 * R_MM * 1e-3))
    np.testing.assert_allclose(foot, R_MM * 1e-3 * u, atol=3e-3)
    # ... the z axis is the inward normal, close to the radial direction ...
    assert np.all(np.sum(z * -u, axis=1) > np.cos(np.radians(10)))
    # ... and y is the handle direction seen in the tangent plane.
    to_handle = handles - foot
    assert np.all(np.sum(y * to_handle, axis=1) > 0)
    np.testing.assert_allclose(np.linalg.det(np.stack([y, to_handle, z], axis=1)), 0.0, atol=1e-12)
    # A coil moved by a frame: its centre goes to the origin, its z moment to the axis into the head.
    placed = single_dipole((0.0, 0.0, 0.0), (0.0, 0.0, 2.0)).transformed(frames[0])
    np.testing.assert_allclose(placed.positions[0], t[0], rtol=1e-15)
    np.testing.assert_allclose(placed.moments[0], 2.0 * z[0], rtol=1e-15)


def test_frames_without_handles_and_bad_arguments(sphere, running_backend):
    scalp = Scalp(sphere, running_backend)
    centres = np.array([[0.0, 0.0, 0.1], [0.1, 0.0, 0.0]])
    frames, degenerate = coil_frames(scalp, centres, None, [0.0, 0.01])
    check_frames(frames)
    assert degenerate.all()
    with pytest.raises(ValueError, match="2 centres but 1 handles"):
        coil_frames(scalp, centres, centres[:1])
    with pytest.raises(ValueError, match="must be finite"):
        coil_frames(scalp, centres, None, [0.0, np.inf])


EDGE_MM = 120.0
TOP = (0.06, 0.06, 0.12)  # the middle of the cube's top face: outward normal +z, exactly
ALONG = (0.0, 1.0, 0.0)  # a handle along the scalp there
# (centre, handle direction, distance, the status's pattern: "" for a placement that runs)
PLACEMENT_CASES = {
    "ok": ((0.06, 0.06, 0.122), ALONG, 0.005, ""),
    "on the scalp, no gap": (TOP, ALONG, 0.0, ""),
    "centre 45 mm out": ((0.06, 0.06, 0.165), ALONG, 0.005, ""),
    "handle 15 degrees off the normal": (TOP, (0.0, np.sin(np.radians(15)), np.cos(np.radians(15))), 0.005, ""),
    "distance at the bound": (TOP, ALONG, MAX_DISTANCE, ""),
    "centre in mm": ((60.0, 60.0, 122.0), ALONG, 0.005, r"^centre 1\d\d m from the scalp, farther than 50 mm"),
    "centre 410 mm out": ((0.06, 0.06, 0.53), ALONG, 0.005, r"^centre 410 mm from the scalp, farther than 50 mm"),
    "centre deep inside": ((0.06, 0.06, 0.06), ALONG, 0.005, r"^centre 60 mm from the scalp"),
    "negative distance": (TOP, ALONG, -0.002, r"^negative distance -2 mm: the coil would sit inside the head"),
    "distance in mm": (TOP, ALONG, 5.0, r"^distance 5 m above the scalp exceeds 0\.1 m: .*millimetres"),
    "distance over the bound": (TOP, ALONG, 0.12, r"^distance 0\.12 m above the scalp exceeds 0\.1 m"),
    "handle tilted 1 % off the normal": (TOP, (0.01, 0.0, 1.0), 0.005,
                                         r"^handle 0\.573 degrees from the scalp normal, within 10:"),
    "handle 9 degrees off the inward normal": (TOP, (0.0, np.sin(np.radians(9)), -np.cos(np.radians(9))), 0.005,
                                               r"^handle 9 degrees from the scalp normal"),
    "handle on the normal": (TOP, (0.0, 0.0, 1.0), 0.005, "^" + re.escape(DEGENERATE) + "$"),
    "mm centre and negative distance": ((60.0, 60.0, 122.0), ALONG, -0.002, r"^negative distance"),
}


@pytest.fixture(scope="module")
def cube():
    """A 120 mm cube of 6000 tetrahedra: its flat top has the exact normal +z at every point."""
    nodes, tets = box_mesh(10)
    return from_arrays(nodes * (EDGE_MM / 10), tets, np.ones(len(tets), int), {1: 0.3}, units="mm")


@pytest.fixture(scope="module")
def checked_runs():
    """One run of every case per backend: failed placements and good ones side by side in the same blocks."""
    return {}


@pytest.mark.parametrize("case", PLACEMENT_CASES)
def test_implausible_placements_fail_with_their_reason(cube, running_backend, checked_runs, case):
    if running_backend.name not in checked_runs:
        rows = [(*c, *h, d) for c, h, d, _ in PLACEMENT_CASES.values()]
        model = sf.Model(cube, backend=running_backend, recovery="none", tolerance=1e-6)
        checked_runs[running_backend.name] = model.run(COIL, sf.Placements.from_array(rows), progress=False)
    result = checked_runs[running_backend.name]
    i = list(PLACEMENT_CASES).index(case)
    expected = PLACEMENT_CASES[case][3]
    if expected:
        assert re.search(expected, result.status[i]), result.status[i]
        assert np.isnan(result.summaries["max_magnitude"][i]).all()
    else:
        assert result.status[i] == ""
        assert 1e-3 < result.summaries["max_magnitude"][i, 0] < 100.0  # V/m; a coil metres away gives 1e-7
