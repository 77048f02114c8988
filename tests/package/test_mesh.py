"""Generated meshes and the node-to-corner CSR of stimfield.mesh."""

import numpy as np
import pytest

from stimfield.mesh import ball_mesh, box_mesh, node_to_corner_csr, shells_mesh


def _volumes(nodes, tets):
    p = nodes[tets]
    return np.linalg.det(p[:, 1:] - p[:, :1]) / 6.0


@pytest.mark.parametrize("radii, layers", [([10.0], 3), ([10.0, 12.0, 20.0], [2, 1, 3])])
def test_shells_are_conforming_spheres(radii, layers):
    nodes, tets, shell = shells_mesh(radii, layers)
    assert tets.dtype == np.int32 and shell.dtype == np.int32
    assert np.all(_volumes(nodes, tets) > 0)
    assert np.array_equal(np.unique(shell), np.arange(len(radii)))
    r = np.linalg.norm(nodes, axis=1)
    for i, radius in enumerate(radii):
        # Every node of a shell lies between the shell's inner and outer sphere ...
        inner = radii[i - 1] if i else 0.0
        ri = r[tets[shell == i]]
        assert ri.min() >= inner - 1e-9 and ri.max() <= radius + 1e-9
        # ... and the faces between shell i and shell i + 1 have all their nodes on sphere i.
        if i + 1 < len(radii):
            shared = np.intersect1d(tets[shell == i], tets[shell == i + 1])
            np.testing.assert_allclose(r[shared], radius, rtol=1e-12)
    # Total volume approaches the ball's from below (inscribed polyhedron).
    ball = 4.0 / 3.0 * np.pi * radii[-1] ** 3
    assert 0.75 * ball < _volumes(nodes, tets).sum() < ball


def test_ball_mesh_is_one_shell():
    nodes, tets = ball_mesh(5.0, 2)
    n2, t2, shell = shells_mesh([5.0], 2)
    assert np.array_equal(nodes, n2) and np.array_equal(tets, t2) and not shell.any()


@pytest.mark.parametrize("radii, layers", [([0.0], 2), ([2.0, 1.0], 2), ([1.0], 0)])
def test_shells_refused(radii, layers):
    with pytest.raises(ValueError, match="^shells_mesh: "):
        shells_mesh(radii, layers)


@pytest.mark.parametrize("seed", [None, 5])
def test_node_to_corner_csr(seed):
    _, tets = box_mesh(2)
    n_nodes = 30  # three nodes beyond the mesh: empty trailing segments
    ptr, idx = node_to_corner_csr(tets, n_nodes, shuffle_seed=seed)
    assert ptr.dtype == np.int32 and idx.dtype == np.int32
    assert len(ptr) == n_nodes + 1 and ptr[0] == 0 and ptr[-1] == tets.size
    assert np.array_equal(np.sort(idx), np.arange(tets.size))  # every corner exactly once
    flat = tets.ravel()
    for v in range(n_nodes):
        seg = idx[ptr[v]:ptr[v + 1]]
        assert np.all(flat[seg] == v)
        if seed is None:
            assert np.all(np.diff(seg) > 0)
    assert np.all(np.diff(ptr[-4:]) == 0)
    if seed is not None:
        sorted_idx = node_to_corner_csr(tets, n_nodes)[1]
        assert not np.array_equal(idx, sorted_idx)
        assert np.array_equal(node_to_corner_csr(tets, n_nodes, shuffle_seed=seed)[1], idx)


@pytest.mark.parametrize("keys, n_keys", [
    (np.random.default_rng(0).integers(0, 7, 500), 7),  # many ties: the positions decide
    (np.array([3, 3, 0, 3, 0], dtype=np.int32), 4),
    (np.zeros(0, dtype=np.int64), 1),
    (np.array([2**40, 5, 2**40, 0]), 2**60),  # keys too large for the combined sort: NumPy's stable sort
])
def test_stable_argsort_matches_numpy(keys, n_keys):
    from stimfield.mesh.topology import stable_argsort

    assert np.array_equal(stable_argsort(keys, n_keys), np.argsort(keys, kind="stable"))


@pytest.mark.parametrize("tets, count", [(np.zeros((0, 4), dtype=np.int32), 0), (np.array([[0, 1, 2, 3]]), 4)])
def test_outer_faces_of_tiny_meshes(tets, count):
    from stimfield.mesh import outer_faces

    faces = outer_faces(tets)
    assert faces.shape == (count, 3) and faces.dtype == np.int32


def _box_tets():
    return box_mesh(4, jitter=0.2, seed=1)[1]


OUTER_FACE_CASES = {
    "box": _box_tets,
    # A random half of the box: many lone faces, some shared ones, tetrahedra in no particular order.
    "scattered tetrahedra": lambda: np.random.default_rng(3).permutation(_box_tets())[: len(_box_tets()) // 2],
    # Node indices of a mesh of 2^21 nodes or more: keys by rank instead of packed.
    "node indices past 2^21": lambda: _box_tets() + (1 << 21),
}


@pytest.mark.parametrize("case", OUTER_FACE_CASES)
def test_outer_faces_are_the_faces_of_one_tetrahedron(case):
    from stimfield.mesh import outer_faces
    from stimfield.mesh.topology import OUTWARD_FACES

    tets = OUTER_FACE_CASES[case]()
    faces = tets[:, OUTWARD_FACES].reshape(-1, 3)  # in the order of tetrahedra and local faces
    _, inverse, counts = np.unique(np.sort(faces, axis=1), axis=0, return_inverse=True, return_counts=True)
    expected = faces[counts[inverse.ravel()] == 1]
    assert len(expected) and np.array_equal(outer_faces(tets), expected)
