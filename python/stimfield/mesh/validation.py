"""Checks of a head model's arrays, done once when the model is made.

What passes here is what the native entry points take on trust: node indices
inside the node array, int32 counts that do not overflow (corner ids are
4 * tetrahedron + corner), C-contiguous arrays with 16-byte aligned rows of
four int32 node indices, positively oriented, non-degenerate tetrahedra and a
positive, finite conductivity for every tissue.
"""

import numpy as np

UNITS = {"m": 1e3, "mm": 1.0}  # factor to millimetres
# A tetrahedron is degenerate when its volume is at most this fraction of the
# volume of a regular tetrahedron with its longest edge.
DEGENERATE_RATIO = 1e-9
_REGULAR_VOLUME = 1.0 / (6.0 * np.sqrt(2.0))  # regular tetrahedron of unit edge
_INT32_MAX = np.iinfo(np.int32).max
_SHOWN = 5  # items of a list that an error message names


class MeshError(ValueError):
    """A head model that the solver cannot take; the message says what and where."""


def _listing(items):
    items = [int(i) for i in items]
    shown = ", ".join(str(i) for i in items[:_SHOWN])
    return shown + (f", ... ({len(items)} in all)" if len(items) > _SHOWN else "")


def check_nodes(nodes, units):
    """Node coordinates as float64 (n, 3) millimetres; ``units`` is "m" or "mm"."""
    if units not in UNITS:
        raise MeshError(f"units must be 'm' or 'mm', not {units!r}")
    nodes = np.asarray(nodes)
    if nodes.ndim != 2 or nodes.shape[1] != 3:
        raise MeshError(f"nodes must be an (n_nodes, 3) array of coordinates, got shape {nodes.shape}")
    if not np.issubdtype(nodes.dtype, np.number) or np.issubdtype(nodes.dtype, np.complexfloating):
        raise MeshError(f"nodes must hold real numbers, got dtype {nodes.dtype}")
    nodes = np.array(nodes, dtype=np.float64) * UNITS[units]
    bad = np.flatnonzero(~np.isfinite(nodes).all(axis=1))
    if len(bad):
        raise MeshError(f"nodes {_listing(bad)} have non-finite coordinates")
    if len(nodes) > _INT32_MAX:
        raise MeshError(f"{len(nodes)} nodes exceed the int32 index range")
    return nodes


def check_tets(tets, n_nodes):
    """Tetrahedra as int64 (n_tet, 4) indices, each inside 0 .. n_nodes - 1."""
    tets = np.asarray(tets)
    if tets.ndim != 2 or tets.shape[1] != 4:
        raise MeshError(f"tets must be an (n_tet, 4) array, four node indices per tetrahedron, got shape {tets.shape}")
    if len(tets) == 0:
        raise MeshError("the mesh has no tetrahedra")
    if not np.issubdtype(tets.dtype, np.integer):
        raise MeshError(f"tets must hold integer node indices, got dtype {tets.dtype}")
    if 4 * len(tets) > _INT32_MAX:
        raise MeshError(f"{len(tets)} tetrahedra exceed the int32 corner-id range (4 per tetrahedron)")
    tets = tets.astype(np.int64)
    bad = np.flatnonzero(((tets < 0) | (tets >= n_nodes)).any(axis=1))
    if len(bad):
        raise MeshError(f"tetrahedra {_listing(bad)} have node indices outside 0 .. {n_nodes - 1}")
    return tets


def check_unused(tets, n_nodes):
    """Every node must belong to a tetrahedron: a free node gives the stiffness matrix an empty row."""
    used = np.zeros(n_nodes, dtype=bool)
    used[tets.ravel()] = True
    free = np.flatnonzero(~used)
    if len(free):
        raise MeshError(f"nodes {_listing(free)} belong to no tetrahedron; remove them")


def orient(nodes_mm, tets):
    """Tetrahedra positively oriented; returns them and how many were turned.

    Raises MeshError for degenerate tetrahedra (repeated nodes, or a volume
    at most DEGENERATE_RATIO of the regular tetrahedron on the longest edge).
    """
    p = nodes_mm[tets]
    e = p[:, 1:] - p[:, :1]
    det = np.einsum("ij,ij->i", e[:, 0], np.cross(e[:, 1], e[:, 2]))
    edges = np.concatenate([e, p[:, [2, 3, 3]] - p[:, [1, 1, 2]]], axis=1)
    longest = np.sqrt((edges**2).sum(axis=2).max(axis=1))
    repeated = (np.diff(np.sort(tets, axis=1), axis=1) == 0).any(axis=1)
    flat = np.abs(det) / 6.0 <= DEGENERATE_RATIO * _REGULAR_VOLUME * longest**3
    bad = np.flatnonzero(repeated | flat)
    if len(bad):
        raise MeshError(f"{len(bad)} degenerate tetrahedra (zero volume or a repeated node): {_listing(bad)}")
    turned = det < 0
    tets = tets.copy()
    tets[turned] = tets[turned][:, [0, 2, 1, 3]]
    return tets, int(turned.sum())


def check_tags(tags, n_tet):
    """One integer tissue tag per tetrahedron, as int32."""
    tags = np.asarray(tags)
    if tags.shape != (n_tet,):
        raise MeshError(f"tags must hold one tissue tag per tetrahedron ({n_tet},), got shape {tags.shape}")
    if not np.issubdtype(tags.dtype, np.integer):
        if not (np.issubdtype(tags.dtype, np.floating) and np.all(tags == np.round(tags))):
            raise MeshError(f"tags must be integers, got dtype {tags.dtype}")
    if len(tags) and (tags.min() < np.iinfo(np.int32).min or tags.max() > _INT32_MAX):
        raise MeshError("tags must fit in int32")
    return tags.astype(np.int32)


def check_conductivity(conductivity, tags):
    """A dict {tag: S/m} covering every tag present, each value positive and finite."""
    try:
        table = {int(k): float(v) for k, v in dict(conductivity).items()}
    except (TypeError, ValueError) as exc:
        raise MeshError(f"conductivity must map integer tags to numbers (S/m): {exc}") from None
    present = np.unique(tags)
    missing = [int(t) for t in present if int(t) not in table]
    if missing:
        raise MeshError(f"tags {_listing(missing)} have no conductivity")
    bad = [int(t) for t in present if not (np.isfinite(table[int(t)]) and table[int(t)] > 0)]
    if bad:
        raise MeshError(f"tags {_listing(bad)} need a positive, finite conductivity, got "
                        + ", ".join(str(table[t]) for t in bad[:_SHOWN]))
    return table


def int32_rows(a):
    """``a`` as a C-contiguous int32 array whose base address is 16-byte aligned (rows read as vectors)."""
    a = np.ascontiguousarray(a, dtype=np.int32)
    if a.ctypes.data % 16 == 0:
        return a
    buf = np.empty(a.nbytes + 16, dtype=np.uint8)
    start = -buf.ctypes.data % 16
    out = buf[start:start + a.nbytes].view(np.int32).reshape(a.shape)
    out[...] = a
    return out
