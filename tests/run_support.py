"""The small head, placements and coil that the run tests of both layers share, and the check of coil frames."""

import numpy as np

import stimfield as sf
from stimfield.mesh import shells_mesh

RADII_MM = (80.0, 83.0, 88.0, 95.0)
SIGMA = {1: 0.275, 2: 1.654, 3: 0.01, 4: 0.465}


def small_head(seed=None):
    """A four-shell sphere of 10k tetrahedra; with ``seed`` its nodes and tetrahedra shuffled.

    Returns the head and, for a shuffled one, the permutations (new node i is old node_perm[i], likewise tets).
    """
    nodes, tets, shell = shells_mesh(RADII_MM, [3, 1, 1, 1])
    node_perm = np.arange(len(nodes))
    tet_perm = np.arange(len(tets))
    if seed is not None:
        rng = np.random.default_rng(seed)
        node_perm, tet_perm = rng.permutation(len(nodes)), rng.permutation(len(tets))
        inverse = np.empty_like(node_perm)
        inverse[node_perm] = np.arange(len(nodes))
        nodes, tets, shell = nodes[node_perm], inverse[tets[tet_perm]], shell[tet_perm]
    head = sf.from_arrays(nodes, tets, shell + 1, SIGMA, units="mm")
    return head, node_perm, tet_perm


def scalp_placements(n, seed=1):
    """n placements around the top of the sphere, 5 mm above it, handles in varied tangent directions."""
    rng = np.random.default_rng(seed)
    theta = rng.uniform(0.0, 0.8, n)
    phi = rng.uniform(0.0, 2 * np.pi, n)
    centres = 0.097 * np.stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)], axis=1)
    handles = np.cross(centres, rng.normal(size=(n, 3)))
    return sf.Placements(centres, handles, 0.005)


COIL = sf.figure_of_eight(radius=0.03, turns=5, dipoles_per_wing=40)


def check_frames(frames):
    """Columns x, y, z orthonormal and right-handed; last row (0, 0, 0, 1)."""
    R = frames[:, :3, :3]
    np.testing.assert_allclose(R.transpose(0, 2, 1) @ R, np.broadcast_to(np.eye(3), R.shape), atol=1e-12)
    np.testing.assert_allclose(np.linalg.det(R), 1.0, atol=1e-12)
    assert np.array_equal(frames[:, 3], np.broadcast_to([0.0, 0.0, 0.0, 1.0], (len(frames), 4)))
