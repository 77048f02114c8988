"""Small generated tetrahedral meshes."""

import numpy as np

# Kuhn subdivision of the unit cube: each tetrahedron follows one monotone
# path from corner (0,0,0) to (1,1,1), one axis step at a time.
_AXIS_ORDERS = ((0, 1, 2), (0, 2, 1), (1, 0, 2), (1, 2, 0), (2, 0, 1), (2, 1, 0))


def _cube_tets():
    """(6, 4, 3) corner offsets of the six positively oriented tetrahedra of a unit cube."""
    tets = []
    for order in _AXIS_ORDERS:
        corner = np.zeros(3, dtype=np.int64)
        path = [corner.copy()]
        for axis in order:
            corner[axis] += 1
            path.append(corner.copy())
        path = np.array(path)
        if np.linalg.det((path[1:] - path[0]).astype(float)) < 0:
            path[[1, 2]] = path[[2, 1]]
        tets.append(path)
    return np.array(tets)


def box_mesh(n, jitter=0.0, seed=0):
    """Tetrahedral mesh of the cube [0, n]^3 mm: n^3 unit cubes, 6 tetrahedra each.

    Returns ``nodes`` (float64 (N, 3), millimetres, node (i, j, k) at row
    (i * (n + 1) + j) * (n + 1) + k) and ``tets`` (int32 (6 n^3, 4)), every
    tetrahedron positively oriented. ``jitter`` moves interior nodes by up to
    ``jitter`` mm per coordinate (uniform, from ``seed``); the boundary stays
    flat. Raises ValueError if jitter turns a tetrahedron over.
    """
    n = int(n)
    if n < 1:
        raise ValueError("box_mesh: n must be at least 1")
    m = n + 1
    grid = np.stack(np.meshgrid(np.arange(m), np.arange(m), np.arange(m), indexing="ij"), axis=-1)
    nodes = grid.reshape(-1, 3).astype(np.float64)

    if jitter:
        rng = np.random.default_rng(seed)
        interior = np.all((nodes > 0) & (nodes < n), axis=1)
        nodes[interior] += rng.uniform(-jitter, jitter, size=(int(interior.sum()), 3))

    cubes = grid[:n, :n, :n].reshape(-1, 3)
    corners = cubes[:, None, None, :] + _cube_tets()[None]  # (cubes, 6, 4, 3)
    ids = (corners[..., 0] * m + corners[..., 1]) * m + corners[..., 2]
    tets = np.ascontiguousarray(ids.reshape(-1, 4), dtype=np.int32)

    p = nodes[tets]
    det = np.linalg.det(p[:, 1:] - p[:, :1])
    if np.any(det <= 0):
        raise ValueError("box_mesh: jitter too large, a tetrahedron lost its orientation")
    return nodes, tets
