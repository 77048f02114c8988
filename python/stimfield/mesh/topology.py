"""Incidence and boundary of tetrahedral (and triangle) meshes."""

import numpy as np

# Faces of a positively oriented tetrahedron, wound so that their right-hand
# normals point out of it; face i is the one opposite local corner i.
OUTWARD_FACES = np.array([[1, 2, 3], [0, 3, 2], [0, 1, 3], [0, 2, 1]], dtype=np.int64)


def stable_argsort(keys, n_keys):
    """``np.argsort(keys, kind="stable")`` of non-negative integer keys below ``n_keys``, as one plain sort of
    the distinct values key * len + position (several times faster than NumPy's stable integer sort)."""
    keys = np.asarray(keys)
    m = len(keys)
    if n_keys * m >= 1 << 62:
        return np.argsort(keys, kind="stable")
    return np.sort(keys.astype(np.int64) * m + np.arange(m)) % m


def node_to_corner_csr(tets, n_nodes=None, shuffle_seed=None):
    """Node-to-corner incidence CSR of a tetrahedral mesh (or of any cells of c nodes).

    Corner ``4 t + i`` is local corner i of tetrahedron t (``c t + i`` for
    cells of c nodes, such as the ``3 t + i`` of triangles). Segment v of the
    result lists the corners whose node is v: ``idx[ptr[v]:ptr[v + 1]]``,
    ascending, or in an order shuffled within every segment when
    ``shuffle_seed`` is given (the order every node-centric gather sums in).
    ``n_nodes`` defaults to the largest node index + 1; nodes without
    tetrahedra get empty segments. Returns int32 ``ptr`` (n_nodes + 1) and
    ``idx`` (4 n_tet, or c n_cells).
    """
    flat = np.asarray(tets, dtype=np.int64).ravel()
    if n_nodes is None:
        n_nodes = int(flat.max()) + 1 if len(flat) else 0
    if len(flat) and (flat.min() < 0 or flat.max() >= n_nodes):
        raise ValueError("node_to_corner_csr: node index out of range")
    counts = np.bincount(flat, minlength=n_nodes)
    ptr = np.zeros(n_nodes + 1, dtype=np.int64)
    np.cumsum(counts, out=ptr[1:])
    if shuffle_seed is None:
        idx = stable_argsort(flat, n_nodes)
    else:
        # Random keys break the ties between corners of one node.
        key = np.random.default_rng(shuffle_seed).random(len(flat))
        idx = np.lexsort((key, flat))
    return ptr.astype(np.int32), idx.astype(np.int32)


def face_keys(faces):
    """One int64 per face (n, 3) of node indices, equal for faces with the same three nodes in any order.

    The sorted node triple packed into one integer (the smallest, the middle as the sum less the other two,
    the largest: cheaper than sorting the rows), or for meshes of 2^21 nodes or more the rank of the sorted
    triple among all of them.
    """
    faces = np.asarray(faces, dtype=np.int64)
    n = int(faces.max()) + 1 if len(faces) else 1
    if n >= 1 << 21:
        return np.unique(np.sort(faces, axis=1), axis=0, return_inverse=True)[1].ravel().astype(np.int64)
    f0, f1, f2 = faces.T
    low, high = np.minimum(np.minimum(f0, f1), f2), np.maximum(np.maximum(f0, f1), f2)
    return (low * n + (f0 + f1 + f2 - low - high)) * n + high


def outer_faces(tets):
    """Faces that belong to exactly one tetrahedron: the outer boundary of the mesh.

    ``tets`` must be positively oriented (as a validated HeadMesh holds them).
    Returns int32 (n_faces, 3) node triples wound so that the right-hand normal
    points out of the mesh, in the order of their tetrahedra and local faces.
    """
    tets = np.asarray(tets, dtype=np.int64).reshape(-1, 4)
    faces = tets[:, OUTWARD_FACES].reshape(-1, 3)
    # A face shared by two tetrahedra sits next to its twin once the keys are sorted; the single ones are
    # then looked up (a sort and a search in the few boundary keys cost much less than a unique with its
    # inverse).
    key = face_keys(faces)
    ordered = np.sort(key)
    twin = ordered[1:] == ordered[:-1]
    lone = np.ones(len(ordered), dtype=bool)
    lone[1:] &= ~twin
    lone[:-1] &= ~twin
    single_keys = ordered[lone]
    if len(single_keys) == 0:
        return np.empty((0, 3), dtype=np.int32)
    where = np.minimum(np.searchsorted(single_keys, key), len(single_keys) - 1)
    return np.ascontiguousarray(faces[single_keys[where] == key], dtype=np.int32)
