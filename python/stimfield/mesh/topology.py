"""Incidence and boundary of tetrahedral (and triangle) meshes."""

import numpy as np

# Faces of a positively oriented tetrahedron, wound so that their right-hand
# normals point out of it; face i is the one opposite local corner i.
OUTWARD_FACES = np.array([[1, 2, 3], [0, 3, 2], [0, 1, 3], [0, 2, 1]], dtype=np.int64)


def stable_argsort(keys, n_keys):
    """``np.argsort(keys, kind="stable")`` of non-negative integer keys below ``n_keys``, as one plain sort of
    the distinct values key * 2^b + position, 2^b >= len (several times faster than NumPy's stable integer
    sort; the positions come back by a mask, not a division)."""
    keys = np.asarray(keys)
    m = len(keys)
    bits = max(m - 1, 1).bit_length()
    if int(n_keys) << bits >= 1 << 62:
        return np.argsort(keys, kind="stable")
    combined = keys.astype(np.int64) << bits
    combined += np.arange(m)
    combined.sort()
    combined &= (1 << bits) - 1
    return combined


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


def _omitted_face_keys(s, n):
    """The face keys (n_tet, 4) of tetrahedra with the ascending node columns ``s`` (four arrays; ``n`` nodes):
    column k is the face without node k, whose other three nodes already ascend (the keys of :func:`face_keys`)."""
    s0, s1, s2, s3 = s
    if n >= 1 << 21:
        triples = np.stack([s1, s2, s3, s0, s2, s3, s0, s1, s3, s0, s1, s2], axis=1).reshape(-1, 3)
        return face_keys(triples).reshape(-1, 4)
    key = np.empty((len(s0), 4), dtype=np.int64)
    low = s0 * n
    key[:, 0] = (s1 * n + s2) * n + s3
    key[:, 1] = (low + s2) * n + s3
    low += s1
    low *= n
    key[:, 2] = low + s3
    key[:, 3] = low + s2
    return key


def _members(keys, table):
    """Whether each of ``keys`` (int64, non-negative) is among ``table`` (ascending, distinct, few): a bit table
    of their hashes lets through about 3 % more than the members, and a search in ``table`` decides those."""
    bits = max(10, len(table).bit_length() + 5)

    def hashed(k):
        return (k.view(np.uint64) * np.uint64(0x9E3779B97F4A7C15)) >> np.uint64(64 - bits)

    seen = np.zeros(1 << bits, dtype=bool)
    seen[hashed(table)] = True
    maybe = np.flatnonzero(seen[hashed(keys)])
    where = np.minimum(np.searchsorted(table, keys[maybe]), len(table) - 1)
    out = np.zeros(len(keys), dtype=bool)
    out[maybe[table[where] == keys[maybe]]] = True
    return out


def _ranks(tets):
    """Each node's position among its tetrahedron's nodes in ascending order (ties by local corner), (n_tet, 4),
    and the four columns of those nodes in that order: by comparisons of the columns, much cheaper than sorting
    every four-node row."""
    c = [np.ascontiguousarray(tets[:, k]) for k in range(4)]
    rank = np.empty(tets.shape, dtype=np.int8)
    for i in range(4):
        r = np.zeros(len(tets), dtype=np.int8)
        for j in range(4):
            if j != i:
                r += c[j] <= c[i] if j < i else c[j] < c[i]
        rank[:, i] = r
    lo1, hi1 = np.minimum(c[0], c[1]), np.maximum(c[0], c[1])
    lo2, hi2 = np.minimum(c[2], c[3]), np.maximum(c[2], c[3])
    mid1, mid2 = np.maximum(lo1, lo2), np.minimum(hi1, hi2)
    return rank, [np.minimum(lo1, lo2), np.minimum(mid1, mid2), np.maximum(mid1, mid2), np.maximum(hi1, hi2)]


def outer_faces(tets):
    """Faces that belong to exactly one tetrahedron: the outer boundary of the mesh.

    ``tets`` must be positively oriented (as a validated HeadMesh holds them).
    Returns int32 (n_faces, 3) node triples wound so that the right-hand normal
    points out of the mesh, in the order of their tetrahedra and local faces.
    """
    tets = np.asarray(tets, dtype=np.int64).reshape(-1, 4)
    if len(tets) == 0:
        return np.empty((0, 3), dtype=np.int32)
    # With each tetrahedron's nodes ascending, a face's key is that of the three left when one is omitted. A face
    # shared by two tetrahedra sits next to its twin once the keys are sorted; the single ones are then looked up.
    rank, ascending = _ranks(tets)
    key = _omitted_face_keys(ascending, int(ascending[3].max()) + 1)
    ordered = np.sort(key, axis=None)
    twin = ordered[1:] == ordered[:-1]
    lone = np.ones(len(ordered), dtype=bool)
    lone[1:] &= ~twin
    lone[:-1] &= ~twin
    single_keys = ordered[lone]
    if len(single_keys) == 0:
        return np.empty((0, 3), dtype=np.int32)
    # The face opposite local corner i omits the node at ascending position rank[:, i].
    outer = np.take_along_axis(_members(key.ravel(), single_keys).reshape(-1, 4), rank, axis=1)
    t, face = np.nonzero(outer)
    return np.ascontiguousarray(np.take_along_axis(tets[t], OUTWARD_FACES[face], axis=1), dtype=np.int32)
