"""Head models from and to mesh files through meshio (the ``[io]`` extra): Gmsh .msh, .vtu and more."""

import contextlib
import io
from dataclasses import dataclass, replace
from pathlib import Path

import numpy as np

from .head import Surfaces, validated
from .validation import UNITS, MeshError, Numbering, check_tets

# Cell data that carry the tissue tag, looked for in this order when reading.
TAG_NAMES = ("gmsh:physical", "tissue")
# How a file written here states the unit of its coordinates: a field-data name
# (a physical name of a point group in Gmsh files, which Gmsh keeps and shows
# in its physical names; an entry of the FieldData that ParaView shows for
# .vtu files).
UNIT_MARK = "coordinates in {}"
_UNIT_MARKS = {UNIT_MARK.format(u): u for u in UNITS}


def _meshio():
    try:
        import meshio
    except ImportError:
        raise ImportError("reading and writing mesh files needs meshio: pip install 'stimfield[io]'") from None
    _fix_gmsh22_element_data()
    return meshio


def _fix_gmsh22_element_data():
    """meshio's Gmsh 2.2 reader splits $ElementData by the length of (type, array) pairs (2) instead of their
    arrays, so a file with element data on more than one cell block (tetrahedra and surface triangles) does not
    read. Its module gets a split that counts the cells of either kind of block."""
    try:
        from meshio.gmsh import _gmsh22
    except ImportError:
        return
    if getattr(_gmsh22.cell_data_from_raw, "_stimfield", False):
        return

    def cell_data_from_raw(cells, cell_data_raw):
        sizes = [len(c[1]) if isinstance(c, tuple) else len(c) for c in cells]
        return {name: np.split(d, np.cumsum(sizes)[:-1]) for name, d in cell_data_raw.items()}

    cell_data_from_raw._stimfield = True
    _gmsh22.cell_data_from_raw = cell_data_from_raw


@dataclass
class MeshFile:
    """What a mesh file holds, unchecked: see :func:`read_file`."""

    points: np.ndarray
    tets: np.ndarray
    tags: np.ndarray
    elements: np.ndarray
    names: dict
    surfaces: Surfaces
    units: str


def read_mesh(path, conductivity, *, units, tag_name=None, allow_disconnected=False):
    """A validated HeadMesh from a mesh file that meshio reads (Gmsh .msh 2.2 or 4.1 with physical tags, .vtu, ...).

    The tissue tag of each tetrahedron is the cell data ``tag_name``; by
    default "gmsh:physical" (Gmsh physical groups) or else "tissue" (what
    :func:`write_mesh` writes to other formats). ``units`` ("m" or "mm") is the
    unit of the file's coordinates (a file written by :func:`write_mesh` states
    its unit, and a different one is refused), and ``conductivity`` maps every
    tag to S/m. Points that no tetrahedron uses are dropped; the mesh's
    ``source_nodes`` then gives the file index of each node it keeps. The
    file's physical names of volumes become the mesh's ``names``, its tagged
    triangles (and their names) its ``surfaces``; other cells are ignored.

    Checks are those of :func:`from_arrays` (``allow_disconnected`` as there);
    every error is a MeshError that starts with the path and names elements and
    nodes by their 1-based position in the file's element and node lists.
    """
    f = read_file(path, tag_name)
    if f.units is not None and f.units != units:
        raise MeshError(f"{path}: the file states {UNIT_MARK.format(f.units)!r}, read with units={units!r}; "
                        f"pass units={f.units!r} (--units {f.units})")
    try:
        tets = check_tets(f.tets, len(f.points), Numbering(elements=f.elements))
        used = np.zeros(len(f.points), dtype=bool)
        used[tets.ravel()] = True
        source_nodes = None if used.all() else np.flatnonzero(used)
        points, kept = f.points, np.arange(len(f.points))
        if source_nodes is not None:
            new_index = np.full(len(f.points), -1, dtype=np.int64)
            new_index[source_nodes] = np.arange(len(source_nodes))
            tets, points, kept = new_index[tets], points[source_nodes], source_nodes
        numbering = Numbering(elements=f.elements, nodes=kept + 1)
        mesh = validated(points, tets, f.tags, conductivity, units, allow_disconnected, numbering)
    except MeshError as exc:
        raise MeshError(f"{path}: {exc}") from None
    surfaces = f.surfaces
    if surfaces is not None and source_nodes is not None:
        triangles = new_index[surfaces.triangles]
        inside = (triangles >= 0).all(axis=1)
        surfaces = Surfaces(triangles[inside].astype(np.int32), surfaces.tags[inside], surfaces.names)
    present = set(np.unique(mesh.tags).tolist())
    names = {tag: name for tag, name in f.names.items() if tag in present}
    return replace(mesh, source_nodes=source_nodes, names=names, surfaces=surfaces)


def read_file(path, tag_name=None):
    """The arrays of a mesh file, unchecked: a :class:`MeshFile`.

    ``points`` (n, 3); ``tets`` (m, 4) and their ``tags`` (m,); ``elements``
    the 1-based position of each tetrahedron in the file's element list;
    ``names`` {tag: name} of physical volumes; ``surfaces`` the tagged
    triangles (:class:`Surfaces`, node indices of ``points``) or None;
    ``units`` the unit the file states, or None. A file that meshio cannot read,
    without tetrahedra or without tissue tags raises MeshError naming it.
    """
    m = _read(path)
    sizes = [len(block.data) for block in m.cells]
    start = np.concatenate([[0], np.cumsum(sizes)])
    blocks = [i for i, block in enumerate(m.cells) if block.type == "tetra"]
    if not blocks:
        kinds = sorted({block.type for block in m.cells})
        raise MeshError(f"{path}: no linear tetrahedra (cell types {kinds})")
    name = _tag_name(path, m, blocks, tag_name)
    tets = np.concatenate([m.cells[i].data for i in blocks])
    tags = np.concatenate([np.asarray(m.cell_data[name][i]).ravel() for i in blocks])
    elements = np.concatenate([np.arange(start[i], start[i + 1]) + 1 for i in blocks])
    volume_names, surface_names, units = _field_names(m.field_data)
    triangles = [i for i, block in enumerate(m.cells) if block.type == "triangle"]
    surfaces = None
    if triangles:
        surfaces = Surfaces(np.concatenate([m.cells[i].data for i in triangles]).astype(np.int32),
                            np.concatenate([np.asarray(m.cell_data[name][i]).ravel() for i in triangles])
                            .astype(np.int32), surface_names)
    return MeshFile(np.asarray(m.points[:, :3], dtype=np.float64), tets, tags, elements, volume_names, surfaces,
                    units)


def read_arrays(path, tag_name=None):
    """The points (n, 3), tetrahedra (m, 4) and tissue tags (m,) of a mesh file, unchecked (see read_mesh)."""
    f = read_file(path, tag_name)
    return f.points, f.tets, f.tags


def _read(path):
    """meshio.read, every failure a one-line MeshError naming the file."""
    meshio = _meshio()
    path = Path(path)
    if not path.is_file():
        raise MeshError(f"{path}: no such file")
    messages = io.StringIO()
    try:
        with contextlib.redirect_stderr(messages), contextlib.redirect_stdout(messages):
            m = meshio.read(path)
        # meshio reads a Gmsh file cut short up to where it ends, with a warning that a section is not closed.
        cut = [line.strip() for line in messages.getvalue().splitlines() if "not closed" in line]
        if cut:
            raise MeshError(f"{path}: truncated: {' '.join(cut[0].split()).removeprefix('Warning: ')}")
        return m
    except MeshError:
        raise
    except (Exception, SystemExit) as exc:
        # meshio names a file it cannot read on stderr and exits; other failures are plain exceptions.
        if "deduce file format" in str(exc):
            raise MeshError(f"{path}: unknown mesh file type {path.suffix!r}: give a file that meshio reads "
                            "(Gmsh .msh, .vtu, .vtk, ...)") from None
        said = " ".join(messages.getvalue().split())
        if isinstance(exc, SystemExit) and " as " in said:
            detail = f"meshio cannot read it as {said.split(' as ', 1)[1].removeprefix('either of ')}"
        else:
            detail = f"{type(exc).__name__}: {' '.join(str(exc).split())}"
        raise MeshError(f"{path}: not a readable mesh file (truncated or damaged?): {detail}") from None


def _tag_name(path, m, blocks, tag_name):
    """The cell data holding the tissue tags of the tetrahedra."""
    if tag_name is not None:
        if tag_name not in m.cell_data:
            raise MeshError(f"{path}: no tissue tags: cell data {sorted(m.cell_data)} hold no {tag_name!r}; "
                            "pass another tag_name")
        return tag_name
    # Gmsh writes tag 0 to elements in no physical group (format 2.2); meshio leaves the data out (4.1).
    tagged = [n for n in TAG_NAMES if n in m.cell_data and any(np.any(m.cell_data[n][i]) for i in blocks)]
    if tagged:
        return tagged[0]
    if str(path).endswith(".msh") or "gmsh:geometrical" in m.cell_data:
        raise MeshError(f"{path}: no physical groups: tag the tissues with Physical Volume in Gmsh")
    raise MeshError(f"{path}: no tissue tags: cell data {sorted(m.cell_data)} hold none of {list(TAG_NAMES)}; "
                    "pass tag_name")


def _field_names(field_data):
    """Physical names {tag: name} of volumes and of surfaces, and the unit a file states (or None)."""
    volumes, surfaces, units = {}, {}, None
    for name, value in field_data.items():
        if name in _UNIT_MARKS:
            units = _UNIT_MARKS[name]
            continue
        value = np.asarray(value).ravel()
        if len(value) != 2 or not np.issubdtype(value.dtype, np.number):
            continue
        tag, dim = int(value[0]), int(value[1])
        if dim == 3:
            volumes[tag] = str(name)
        elif dim == 2:
            surfaces[tag] = str(name)
    return volumes, surfaces, units


def write_mesh(path, mesh, *, units=None, cell_data=None, point_data=None, file_format=None):
    """Write ``mesh`` (and optional fields) to ``path`` through meshio; the format follows the suffix.

    Coordinates go out in ``units`` ("m" or "mm"; by default the mesh's own,
    ``mesh.units``, so that the file overlays the one it was read from), and
    the file states that unit (see ``UNIT_MARK``). Gmsh files (format 2.2
    unless ``file_format`` says otherwise) get the tissue tags as physical tags,
    the tissue names as physical names, and (format 2.2) the mesh's tagged
    surface triangles after its tetrahedra; :func:`read_mesh` reads all of it
    back. Other formats and Gmsh 4.1 (whose meshio writer keeps physical tags
    only of whole blocks) get the tags as the element data "tissue". ``cell_data`` maps names to
    (n_tet, ...) arrays and ``point_data`` to (n_nodes, ...) arrays, in the
    mesh's node and tetrahedron order; on surface triangles an element field
    holds the value of the first tetrahedron that has the triangle as a face.
    """
    meshio = _meshio()
    units = mesh.units if units is None else units
    if units not in UNITS:
        raise ValueError(f"units must be 'm' or 'mm', not {units!r}")
    gmsh = str(path).endswith(".msh") or (file_format or "").startswith("gmsh")
    if gmsh and file_format is None:
        file_format = "gmsh22"  # meshio writes physical tags to Gmsh's format 2.2
    # meshio's Gmsh 4.1 writer reorders the nodes of a file with more than one cell block: surfaces go to 2.2 only.
    keep = file_format == "gmsh22" and mesh.surfaces is not None and len(mesh.surfaces.tags)
    surfaces = mesh.surfaces if keep else None
    cells = [("tetra", np.asarray(mesh.tets, dtype=np.int64))]
    tags = [mesh.tags]
    if surfaces is not None:
        cells.append(("triangle", np.asarray(surfaces.triangles, dtype=np.int64)))
        tags.append(surfaces.tags)
    data = {}
    if gmsh:
        data["gmsh:physical"] = tags
        data["gmsh:geometrical"] = tags
    if file_format != "gmsh22":
        data["tissue"] = tags
    face_tet = _face_tets(mesh.tets, surfaces.triangles) if surfaces is not None else None
    for name, value in (cell_data or {}).items():
        value = np.asarray(value)
        data[name] = [value] if face_tet is None else [value, _on_faces(value, face_tet)]
    point_data = {k: np.asarray(a) for k, a in (point_data or {}).items()}
    field_data = {}
    if gmsh:
        field_data = {name: np.array([tag, 3]) for tag, name in sorted(mesh.names.items())}
        if surfaces is not None:
            field_data.update({name: np.array([tag, 2]) for tag, name in sorted(surfaces.names.items())})
        field_data[UNIT_MARK.format(units)] = np.array([1, 0])
    if file_format in ("gmsh", "gmsh41"):
        # Gmsh opens a binary 4.1 file only with an $Entities section, which meshio writes from the nodes'
        # entities: all nodes in one volume; its physical tag 0 (none), as the tags go in "tissue".
        point_data["gmsh:dim_tags"] = np.tile([3, 1], (mesh.n_nodes, 1))
        data["gmsh:geometrical"] = [np.ones(len(mesh.tets), dtype=np.int32)]
        data["gmsh:physical"] = [np.zeros(len(mesh.tets), dtype=np.int32)]
    out = meshio.Mesh(mesh.nodes_mm / UNITS[units], cells, cell_data=data, point_data=point_data,
                      field_data=field_data)
    meshio.write(path, out, file_format=file_format)
    if (file_format or Path(path).suffix.lstrip(".")) == "vtu":
        _mark_vtu(path, units)


def _face_tets(tets, triangles):
    """For each triangle, the first tetrahedron that has it as a face, or -1."""
    tets = np.asarray(tets, dtype=np.int64)
    faces = np.sort(tets[:, [[1, 2, 3], [0, 2, 3], [0, 1, 3], [0, 1, 2]]].reshape(-1, 3), axis=1)
    keys = np.vstack([faces, np.sort(np.asarray(triangles, dtype=np.int64), axis=1)])
    _, inverse = np.unique(keys, axis=0, return_inverse=True)
    inverse = inverse.ravel()
    first = np.full(inverse.max() + 1, len(tets))
    np.minimum.at(first, inverse[:len(faces)], np.repeat(np.arange(len(tets)), 4))
    found = first[inverse[len(faces):]]
    return np.where(found < len(tets), found, -1)


def _on_faces(value, face_tet):
    """An element field's values on the surface triangles: those of their tetrahedra (NaN or 0 without one)."""
    out = value[np.maximum(face_tet, 0)].copy()
    out[face_tet < 0] = np.nan if np.issubdtype(value.dtype, np.inexact) else 0
    return out


def _mark_vtu(path, units):
    """Add the FieldData entry that states the coordinate unit to a .vtu file meshio wrote (it writes none)."""
    text = Path(path).read_text(encoding="utf-8")
    tag = "<UnstructuredGrid>"
    mark = (f'<FieldData><DataArray type="Int32" Name="{UNIT_MARK.format(units)}" NumberOfTuples="1" '
            'format="ascii">1</DataArray></FieldData>')
    if tag in text:
        Path(path).write_text(text.replace(tag, tag + mark, 1), encoding="utf-8")
