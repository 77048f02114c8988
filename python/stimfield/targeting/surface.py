"""The outer surface of one tissue: its boundary faces that face away from everything the tissue encloses."""

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

from ..mesh.topology import OUTWARD_FACES, face_keys


def _face_pairs(tets):
    """Every face of every tetrahedron (wound out of it), its tetrahedron and the tetrahedron across it (-1 at
    the mesh's boundary)."""
    tets = np.asarray(tets, dtype=np.int64)
    faces = tets[:, OUTWARD_FACES].reshape(-1, 3)
    owner = np.repeat(np.arange(len(tets)), 4)
    key = face_keys(faces)
    order = np.argsort(key)
    sorted_key = key[order]
    other = np.full(len(faces), -1, dtype=np.int64)
    # A face shared by order[i] and order[i + 1]; which twin comes first does not matter, the pair is symmetric.
    pair = np.flatnonzero(sorted_key[1:] == sorted_key[:-1])
    a, b = order[pair], order[pair + 1]
    other[a], other[b] = owner[b], owner[a]
    return faces, owner, other


def outer_surface(nodes_m, tets, tags, tissue):
    """Triangles (k, 3) of the outer surface of tissue ``tissue`` wound outward, and their unit normals (k, 3).

    The outer surface is the tissue's boundary towards the part of the rest of
    the mesh that reaches the mesh's own boundary (or towards the outside),
    so a shell's inner surface and the walls of cavities it encloses are left out.
    """
    faces, owner, other = _face_pairs(tets)
    inside = tags == tissue
    rest = ~inside
    # Tetrahedra outside the tissue, joined across shared faces; components touching the mesh boundary are outside.
    link = (other >= 0) & rest[owner] & rest[np.maximum(other, 0)]
    n_tet = len(tets)
    graph = coo_matrix((np.ones(int(link.sum())), (owner[link], other[link])), shape=(n_tet, n_tet))
    _, label = connected_components(graph, directed=False)
    open_labels = np.unique(label[owner[(other < 0) & rest[owner]]])
    outside = rest & np.isin(label, open_labels)
    keep = inside[owner] & ((other < 0) | outside[np.maximum(other, 0)])
    tris = faces[keep]
    p = nodes_m[tris]
    normal = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    return tris, normal / np.linalg.norm(normal, axis=1, keepdims=True)
