"""Plane sections and visible surfaces of a tetrahedral mesh, as 2-D polygons for drawing."""

import numpy as np

from stimfield.mesh.topology import OUTWARD_FACES

_EDGES = np.array([[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]])
_TRI_EDGES = np.array([[0, 1], [1, 2], [2, 0]])


def _crossings(d, p, edges):
    """Points where the edges of cells cross the plane d = 0: (k, e, 3) and a mask (k, e).

    A node with d = 0 counts as above the plane, so every cut gives a closed polygon.
    """
    a, b = d[:, edges[:, 0]], d[:, edges[:, 1]]
    cross = (a < 0) != (b < 0)
    s = np.divide(a, a - b, out=np.zeros_like(a), where=cross)
    pts = p[:, edges[:, 0]] + s[..., None] * (p[:, edges[:, 1]] - p[:, edges[:, 0]])
    return pts, cross


def section(nodes, tets, origin, normal, axes):
    """Polygons where the plane through ``origin`` with unit ``normal`` cuts the tetrahedra.

    Returns the indices of the cut tetrahedra and their polygons (k, 4, 2) in
    the plane coordinates ``(p - origin) . axes[0]``, ``(p - origin) . axes[1]``
    (a triangle repeats its last corner).
    """
    d = (nodes - origin) @ normal
    dt = d[tets]
    cut = np.flatnonzero((dt.min(axis=1) < 0) & (dt.max(axis=1) >= 0))
    pts, cross = _crossings(dt[cut], nodes[tets[cut]], _EDGES)
    xy = (pts - origin) @ np.asarray(axes).T  # (k, 6, 2)
    count = cross.sum(axis=1)
    centre = (xy * cross[..., None]).sum(axis=1) / count[:, None]
    angle = np.arctan2(xy[..., 1] - centre[:, None, 1], xy[..., 0] - centre[:, None, 0])
    angle[~cross] = np.inf
    order = np.argsort(angle, axis=1)[:, :4]
    order[count == 3, 3] = order[count == 3, 2]
    return cut, np.take_along_axis(xy, order[..., None], axis=1)


def section_lines(nodes, tris, origin, normal, axes):
    """Segments (k, 2, 2) where the plane cuts the triangles ``tris`` (plane coordinates as in ``section``)."""
    d = (nodes - origin) @ normal
    dt = d[tris]
    cut = (dt.min(axis=1) < 0) & (dt.max(axis=1) >= 0)
    pts, cross = _crossings(dt[cut], nodes[tris[cut]], _TRI_EDGES)
    two = cross.sum(axis=1) == 2
    order = np.argsort(~cross[two], axis=1, kind="stable")[:, :2]
    pts = np.take_along_axis(pts[two], order[..., None], axis=1)
    return (pts - origin) @ np.asarray(axes).T


def faces_with_tets(tets):
    """Every face of the mesh once: node triples (f, 3) wound outward from ``owner`` (f,), and ``other`` (f,),
    the tetrahedron on its other side or -1 on the outer boundary."""
    tets = np.asarray(tets, dtype=np.int64)
    faces = tets[:, OUTWARD_FACES].reshape(-1, 3)
    _, first, inverse, counts = np.unique(np.sort(faces, axis=1), axis=0, return_index=True, return_inverse=True,
                                          return_counts=True)
    inverse = inverse.ravel()
    tet_of = np.arange(len(faces)) // 4
    other = np.full(len(first), -1, dtype=np.int64)
    second = np.flatnonzero(np.arange(len(faces)) != first[inverse])
    other[inverse[second]] = tet_of[second]
    return faces[first], tet_of[first], other


def tissue_surface(faces, owner, other, tags, tissue):
    """Boundary faces of the tissue ``tag``, wound outward from it, and the tissue's tetrahedron of each."""
    other_tag = np.where(other >= 0, tags[np.maximum(other, 0)], np.iinfo(np.int64).min)
    mine = (tags[owner] == tissue) & (other_tag != tissue)
    theirs = (other >= 0) & (other_tag == tissue) & (tags[owner] != tissue)
    flipped = faces[theirs][:, [0, 2, 1]]
    return np.concatenate([faces[mine], flipped]), np.concatenate([owner[mine], other[theirs]])


def interfaces(faces, owner, other, tags):
    """Faces between two tissues or on the outer boundary."""
    boundary = (other < 0) | (tags[owner] != tags[np.maximum(other, 0)])
    return faces[boundary]


def visible_faces(nodes, tris, origin, axes, view):
    """Faces facing a viewer who looks along ``view``, projected on ``axes``, farthest first.

    Returns the face indices and their triangles (k, 3, 2). Drawn in this order,
    nearer faces cover farther ones.
    """
    p = nodes[tris]
    normal = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    front = np.flatnonzero(normal @ view < 0)
    depth = ((p[front] - origin) @ view).mean(axis=1)
    front = front[np.argsort(-depth, kind="stable")]
    return front, (p[front] - origin) @ np.asarray(axes).T
