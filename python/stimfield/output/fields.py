"""Fields of one placement to a mesh file that Gmsh or ParaView opens (through meshio, the ``[io]`` extra)."""

from ..backend import to_host
from ..mesh.io import TAG_NAMES, write_mesh

# Point data that maps each written node back to its point in the file the head was read from.
SOURCE_NODE = "source_node"


def write_fields(path, head, element_data=None, node_data=None, *, units=None, file_format=None):
    """Write ``head`` with per-element and per-node fields to ``path`` (``.msh``, ``.vtu``, ...; by suffix).

    ``element_data`` maps names to (n_tet, ...) arrays and ``node_data`` to
    (n_nodes, ...) arrays, in the head's node and tetrahedron order (the order
    of the arrays it was made from); NumPy or CuPy arrays. The tissue tag of
    every tetrahedron is written as cell data ("gmsh:physical" in Gmsh files,
    "tissue" in others), coordinates in ``units`` ("m" or "mm"; by default the
    head's own, ``head.units``, so that the fields overlay the file it was read
    from), and the file states that unit; Gmsh files keep the head's tissue
    names and surface triangles (see :func:`stimfield.mesh.write_mesh`). Gmsh
    files are written in format 2.2 unless ``file_format`` (a meshio format
    name, e.g. "gmsh") says otherwise.

    A head read from a file with points in no tetrahedron (``head.source_nodes``
    set) is written without those points: the file holds the head's own nodes,
    reads back as the same head, and carries the point data "source_node",
    the index each node had in the original file.
    """
    element_data = _checked(element_data, head.n_tet, "element_data", "tetrahedra")
    node_data = _checked(node_data, head.n_nodes, "node_data", "nodes")
    if head.source_nodes is not None:
        if SOURCE_NODE in node_data:
            raise ValueError(f"node_data name {SOURCE_NODE!r} is taken by the node's index in the source file")
        node_data[SOURCE_NODE] = head.source_nodes
    write_mesh(path, head, units=units, cell_data=element_data, point_data=node_data, file_format=file_format)


def _checked(data, n, what, items):
    out = {}
    for name, value in (data or {}).items():
        if name in TAG_NAMES or name == "gmsh:geometrical":
            raise ValueError(f"{what} name {name!r} is taken by the tissue tag")
        a = to_host(value)
        if a.ndim == 0 or len(a) != n:
            raise ValueError(f"{what}[{name!r}] has shape {a.shape}; the head has {n} {items}: expected ({n}, ...)")
        out[name] = a
    return out
