"""Checks of a head model's arrays, done once when the model is made.

What passes here is what the native entry points take on trust: node indices
inside the node array, int32 counts that do not overflow (corner ids are
4 * tetrahedron + corner), C-contiguous arrays with 16-byte aligned rows of
four int32 node indices, positively oriented, non-degenerate tetrahedra and a
positive, finite conductivity for every tissue. Refused as well is what the
solver would take but answer wrongly without a word: a size that only a unit
mistake explains, repeated tetrahedra, and (unless accepted knowingly)
coincident nodes and parts that share no node with the rest.
"""

import numpy as np

UNITS = {"m": 1e3, "mm": 1.0}  # factor to millimetres
# A tetrahedron is degenerate when its volume is at most this fraction of the
# volume of a regular tetrahedron with its longest edge.
DEGENERATE_RATIO = 1e-9
_REGULAR_VOLUME = 1.0 / (6.0 * np.sqrt(2.0))  # regular tetrahedron of unit edge
_INT32_MAX = np.iinfo(np.int32).max
_SHOWN = 5  # items of a list that an error message names

# Plausible size of a head model: the diagonal of its bounding box in millimetres. A human head is about
# 150-250 mm across, a macaque's about 80 mm, a mouse's about 20 mm; a model outside these bounds is off by
# a unit factor (about 1000: metres read as millimetres or the reverse), not a smaller or larger animal.
MIN_SIZE_MM = 5.0
MAX_SIZE_MM = 5000.0
# Two nodes closer than this fraction of the model's size are coincident: the same point given twice.
COINCIDENT_RATIO = 1e-9


class MeshError(ValueError):
    """A head model that the solver cannot take; the message says what and where."""


def _listing(items):
    items = [int(i) for i in items]
    shown = ", ".join(str(i) for i in items[:_SHOWN])
    return shown + (f", ... ({len(items)} in all)" if len(items) > _SHOWN else "")


class Numbering:
    """How messages name tetrahedra and nodes: by their 0-based array index, or by a file's numbers.

    ``elements`` and ``nodes`` map each array index to the number shown (for a
    file: the 1-based position of the element in the file's element list, or of
    the node in its node list, as meshio keeps no Gmsh tags).
    """

    def __init__(self, elements=None, nodes=None):
        self.elements = None if elements is None else np.asarray(elements)
        self.nodes = None if nodes is None else np.asarray(nodes)

    def tets(self, index):
        return _listing(_ids(self.elements, index)) + _note(self.elements, "elements")

    def points(self, index):
        return _listing(_ids(self.nodes, index)) + _note(self.nodes, "nodes")

    def tet_pairs(self, pairs):
        return _pairs(_ids(self.elements, pairs)) + _note(self.elements, "elements")

    def point_pairs(self, pairs):
        return _pairs(_ids(self.nodes, pairs)) + _note(self.nodes, "nodes")


def _ids(numbers, index):
    index = np.asarray(index, dtype=np.int64)
    return index if numbers is None else numbers[index]


def _note(numbers, what):
    return "" if numbers is None else f" (the file's {what}, counted from 1)"


def _pairs(pairs):
    shown = ", ".join(f"{int(a)} = {int(b)}" for a, b in pairs[:_SHOWN])
    return shown + (f", ... ({len(pairs)} in all)" if len(pairs) > _SHOWN else "")


ARRAYS = Numbering()


def check_nodes(nodes, units, numbering=ARRAYS):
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
        raise MeshError(f"nodes {numbering.points(bad)} have non-finite coordinates")
    if len(nodes) > _INT32_MAX:
        raise MeshError(f"{len(nodes)} nodes exceed the int32 index range")
    return nodes


def check_tets(tets, n_nodes, numbering=ARRAYS):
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
        raise MeshError(f"tetrahedra {numbering.tets(bad)} have node indices outside 0 .. {n_nodes - 1}")
    return tets


def size_mm(nodes_mm):
    """The diagonal of the bounding box of the nodes, millimetres."""
    return float(np.linalg.norm(nodes_mm.max(axis=0) - nodes_mm.min(axis=0))) if len(nodes_mm) else 0.0


def check_size(nodes_mm, units):
    """A model between MIN_SIZE_MM and MAX_SIZE_MM across; anything else is a unit mistake."""
    size = size_mm(nodes_mm)
    if MIN_SIZE_MM <= size <= MAX_SIZE_MM:
        return
    given = size / UNITS[units]
    other = "m" if units == "mm" else "mm"
    if MIN_SIZE_MM <= size * UNITS[other] / UNITS[units] <= MAX_SIZE_MM:
        hint = f"a mesh in {_UNIT_WORDS[other]}? pass units='{other}' (--units {other})"
    else:
        hint = "check the unit of its coordinates"
    raise MeshError(f"the mesh is {given:.3g} {units} across with units='{units}', too "
                    f"{'small' if size < MIN_SIZE_MM else 'large'} for a head ({MIN_SIZE_MM:g} mm to "
                    f"{MAX_SIZE_MM / 1e3:g} m): {hint}")


_UNIT_WORDS = {"m": "metres", "mm": "millimetres"}


def check_unused(tets, n_nodes):
    """Every node must belong to a tetrahedron: a free node gives the stiffness matrix an empty row."""
    used = np.zeros(n_nodes, dtype=bool)
    used[tets.ravel()] = True
    free = np.flatnonzero(~used)
    if len(free):
        raise MeshError(f"nodes {_listing(free)} belong to no tetrahedron; remove them")


def orient(nodes_mm, tets, numbering=ARRAYS):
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
        raise MeshError(f"{len(bad)} degenerate tetrahedra (zero volume or a repeated node): {numbering.tets(bad)}")
    turned = det < 0
    tets = tets.copy()
    tets[turned] = tets[turned][:, [0, 2, 1, 3]]
    return tets, int(turned.sum())


def duplicate_tets(tets):
    """Pairs (i, j) of tetrahedra on the same four nodes (in any order), j < i the first of them."""
    key = np.sort(tets, axis=1)
    order = np.lexsort(key.T[::-1])  # rows sorted, ties by index: the first of each kind leads its run
    same = (key[order[1:]] == key[order[:-1]]).all(axis=1)
    run_start = np.maximum.accumulate(np.where(np.concatenate([[False], same]), 0, np.arange(len(order))))
    again = np.flatnonzero(np.concatenate([[False], same]))
    pairs = np.column_stack([order[again], order[run_start[again]]])
    return pairs[np.argsort(pairs[:, 0], kind="stable")]


def check_duplicates(tets, numbering=ARRAYS):
    """No tetrahedron twice: a repeated element adds its stiffness twice and changes the field."""
    pairs = duplicate_tets(tets)
    if len(pairs):
        raise MeshError(f"{len(pairs)} tetrahedra repeat the four nodes of another: {numbering.tet_pairs(pairs)}; "
                        "remove them")


def coincident_nodes(nodes_mm):
    """Pairs (i, j), i < j, of distinct nodes at one position: equal coordinates once rounded to a grid of
    COINCIDENT_RATIO times the size (exact copies always; nodes nearer than that almost always). j is paired
    with the first node i of its position."""
    step = COINCIDENT_RATIO * size_mm(nodes_mm)
    key = np.round(nodes_mm / step) if step > 0 else np.asarray(nodes_mm)
    order = np.lexsort(key.T[::-1])  # ties keep index order: the first node of a position leads its run
    same = np.concatenate([[False], (key[order[1:]] == key[order[:-1]]).all(axis=1)])
    lead = np.maximum.accumulate(np.where(same, 0, np.arange(len(order))))
    pairs = np.column_stack([order[lead[same]], order[same]])
    return pairs[np.lexsort((pairs[:, 1], pairs[:, 0]))]


def components(tets, n_nodes):
    """The parts of the mesh that share no node: their count and the part of every tetrahedron (0 the largest)."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    tets = np.asarray(tets, dtype=np.int64)
    rows, cols = np.repeat(tets[:, :1], 3, axis=1).ravel(), tets[:, 1:].ravel()
    graph = coo_matrix((np.ones(len(rows), dtype=np.int8), (rows, cols)), shape=(n_nodes, n_nodes))
    _, label = connected_components(graph, directed=False)
    _, part = np.unique(label[tets[:, 0]], return_inverse=True)  # nodes in no tetrahedron make no part
    part = part.ravel()
    count = int(part.max()) + 1 if len(part) else 0
    # Number the parts by size, largest first (ties by first tetrahedron), so that part 0 is the body.
    sizes = np.bincount(part, minlength=count)
    first = np.full(count, len(tets))
    np.minimum.at(first, part, np.arange(len(tets)))
    order = np.lexsort((first, -sizes))
    rank = np.empty(count, dtype=np.int64)
    rank[order] = np.arange(count)
    return count, rank[part]


def check_connected(nodes_mm, tets, tags, numbering=ARRAYS):
    """One connected body: no coincident nodes and no part that shares no node with the rest.

    A tissue given its own copy of the nodes on its boundary touches its
    neighbours only through coincident nodes and is insulated from them; a
    floating part carries no current at all. Both change the field silently.
    """
    used = np.unique(tets)
    pairs = used[coincident_nodes(nodes_mm[used])]
    if len(pairs):
        at = np.isin(tets, pairs).any(axis=1)
        meet = ", ".join(str(int(t)) for t in np.unique(tags[at]))
        raise MeshError(f"{len(pairs)} pairs of coincident nodes in tags {meet} (two nodes at one position: the "
                        f"tetrahedra there do not touch): {numbering.point_pairs(pairs)}; merge them (Gmsh: "
                        "Coherence Mesh) or pass allow_disconnected=True")
    count, part = components(tets, len(nodes_mm))
    if count > 1:
        loose = np.flatnonzero(part > 0)
        loose_tags = ", ".join(str(int(t)) for t in np.unique(tags[loose]))
        raise MeshError(f"the mesh has {count} parts that share no node: besides the largest "
                        f"({int((part == 0).sum())} tetrahedra), {len(loose)} tetrahedra of tags {loose_tags} "
                        f"touch nothing else: {numbering.tets(loose)}; remove them or pass "
                        "allow_disconnected=True")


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
