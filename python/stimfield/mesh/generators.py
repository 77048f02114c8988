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


def _level_radius(radii, layers):
    """Piecewise-linear map from cube level (0 .. sum(layers)) to radius, through (0, 0) and the shell radii."""
    levels = np.concatenate([[0], np.cumsum(layers)])
    return levels, np.concatenate([[0.0], radii])


def shells_mesh(radii, layers=4):
    """Tetrahedral mesh of concentric spherical shells around the origin (millimetres).

    ``radii`` are the ascending outer radii of the shells; ``layers`` is the
    number of element layers across each shell (an int for all, or one per
    shell). The cube [-L, L]^3 (L = total layers) is split into unit cubes of
    6 tetrahedra each and mapped onto the ball radially: the surface of every
    cube level max(|x|, |y|, |z|) = l becomes the sphere of radius r(l), r
    piecewise linear through r(0) = 0 and r(end of shell i) = radii[i]. Every
    shell boundary is thus a closed surface of mesh faces.

    Returns ``nodes`` (float64 (N, 3)), ``tets`` (int32 (M, 4), positively
    oriented) and ``shell`` (int32 (M,), 0 for the innermost shell). Raises
    ValueError for non-ascending radii, fewer than one layer, or a layer
    choice that turns a tetrahedron over.
    """
    radii = np.atleast_1d(np.asarray(radii, dtype=np.float64))
    layers = np.broadcast_to(np.asarray(layers, dtype=np.int64), radii.shape)
    if radii.ndim != 1 or len(radii) == 0 or radii[0] <= 0 or np.any(np.diff(radii) <= 0):
        raise ValueError("shells_mesh: radii must be positive and ascending")
    if np.any(layers < 1):
        raise ValueError("shells_mesh: every shell needs at least one layer")
    half = int(layers.sum())
    n = 2 * half
    nodes, tets = box_mesh(n)
    p = nodes - half
    level = np.abs(p).max(axis=1)
    levels, level_r = _level_radius(radii, layers)
    r = np.interp(level, levels, level_r)
    norm = np.linalg.norm(p, axis=1)
    scale = np.divide(r, norm, out=np.zeros_like(r), where=norm > 0)
    nodes = p * scale[:, None]

    # A unit cube spans one level band (l - 1, l], l the largest corner level.
    band = level[tets].max(axis=1)
    shell = np.searchsorted(levels[1:], band, side="left").astype(np.int32)

    q = nodes[tets]
    det = np.linalg.det(q[:, 1:] - q[:, :1])
    if np.any(det <= 0):
        raise ValueError("shells_mesh: these layers turn a tetrahedron over")
    return nodes, tets, shell


def ball_mesh(radius=1.0, layers=4):
    """Tetrahedral mesh of the ball of ``radius`` mm: ``shells_mesh`` with one shell.

    Returns ``nodes`` (float64 (N, 3)) and ``tets`` (int32 (M, 4)).
    """
    nodes, tets, _ = shells_mesh([radius], layers)
    return nodes, tets
