"""Head models from and to mesh files through meshio (the ``[io]`` extra): Gmsh .msh, .vtu and more."""

from dataclasses import replace

import numpy as np

from .head import from_arrays
from .validation import UNITS, MeshError, check_tets

# Cell data that carry the tissue tag, looked for in this order when reading.
TAG_NAMES = ("gmsh:physical", "tissue")


def _meshio():
    try:
        import meshio
    except ImportError:
        raise ImportError("reading and writing mesh files needs meshio: pip install 'stimfield[io]'") from None
    return meshio


def read_mesh(path, conductivity, *, units, tag_name=None):
    """A validated HeadMesh from a mesh file that meshio reads (Gmsh .msh with physical tags, .vtu, ...).

    The tetrahedra of the file are used, other cells (the triangles and lines
    of a Gmsh file) are ignored. The tissue tag of each tetrahedron is the cell
    data ``tag_name``; by default "gmsh:physical" (Gmsh physical groups) or
    else "tissue" (what :func:`write_mesh` writes to other formats).
    ``units`` ("m" or "mm") is the unit of the file's coordinates, and
    ``conductivity`` maps every tag to S/m. Points that no tetrahedron uses are
    dropped; the mesh's ``source_nodes`` then gives the file index of each
    node it keeps. Checks and errors are those of :func:`from_arrays`.
    """
    points, tets, tags = read_arrays(path, tag_name)
    tets = check_tets(tets, len(points))
    used = np.zeros(len(points), dtype=bool)
    used[tets.ravel()] = True
    source_nodes = None if used.all() else np.flatnonzero(used)
    if source_nodes is not None:
        new_index = np.full(len(points), -1, dtype=np.int64)
        new_index[source_nodes] = np.arange(len(source_nodes))
        tets, points = new_index[tets], points[source_nodes]
    mesh = from_arrays(points, tets, tags, conductivity, units=units)
    return replace(mesh, source_nodes=source_nodes)


def read_arrays(path, tag_name=None):
    """The points (n, 3), tetrahedra (m, 4) and tissue tags (m,) of a mesh file, unchecked (see read_mesh)."""
    m = _meshio().read(path)
    blocks = [i for i, block in enumerate(m.cells) if block.type == "tetra"]
    if not blocks:
        kinds = sorted({block.type for block in m.cells})
        raise MeshError(f"{path}: no linear tetrahedra (cell types {kinds})")
    names = [tag_name] if tag_name is not None else [n for n in TAG_NAMES if n in m.cell_data]
    if not names or names[0] not in m.cell_data:
        raise MeshError(f"{path}: no tissue tags: cell data {sorted(m.cell_data)} hold none of "
                        f"{[tag_name] if tag_name else list(TAG_NAMES)}; pass tag_name")
    tets = np.concatenate([m.cells[i].data for i in blocks])
    tags = np.concatenate([np.asarray(m.cell_data[names[0]][i]).ravel() for i in blocks])
    return m.points[:, :3], tets, tags


def write_mesh(path, mesh, *, units, cell_data=None, point_data=None, file_format=None):
    """Write ``mesh`` (and optional fields) to ``path`` through meshio; the format follows the suffix.

    Coordinates go out in ``units`` ("m" or "mm"); the tissue tags as
    "gmsh:physical" (and "gmsh:geometrical") to Gmsh files (format 2.2 unless
    ``file_format`` says otherwise), as "tissue" to others and to Gmsh 4.1
    (whose meshio writer drops physical tags), so that :func:`read_mesh`
    reads them back. ``cell_data`` maps names
    to (n_tet, ...) arrays and ``point_data`` to (n_nodes, ...) arrays, in the
    mesh's node and tetrahedron order.
    """
    meshio = _meshio()
    if units not in UNITS:
        raise ValueError(f"units must be 'm' or 'mm', not {units!r}")
    scale = 1.0 / UNITS[units]
    gmsh = str(path).endswith(".msh") or (file_format or "").startswith("gmsh")
    if gmsh and file_format is None:
        file_format = "gmsh22"  # meshio writes physical tags to Gmsh's format 2.2
    cells = {"gmsh:physical": [mesh.tags], "gmsh:geometrical": [mesh.tags]} if gmsh else {}
    if file_format != "gmsh22":
        # meshio's other Gmsh writers drop the physical tags: the tag also goes out as element data.
        cells["tissue"] = [mesh.tags]
    for name, value in (cell_data or {}).items():
        cells[name] = [np.asarray(value)]
    out = meshio.Mesh(mesh.nodes_mm * scale, [("tetra", np.asarray(mesh.tets, dtype=np.int64))], cell_data=cells,
                      point_data={k: np.asarray(a) for k, a in (point_data or {}).items()})
    meshio.write(path, out, file_format=file_format)
