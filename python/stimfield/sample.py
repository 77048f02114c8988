"""A small sample head: nested off-centre ellipsoids of five tissues, with the files a run needs.

:func:`write_sample_head` writes to a folder:

- ``head.msh``: Gmsh format 2.2 (ASCII), coordinates in millimetres, x
  towards the right ear, y towards the nose, z up. Tetrahedra tagged by
  tissue (1 WM, 2 GM, 3 CSF, 4 Bone, 5 Scalp, the usual head-model
  numbering), the outer surface of each tissue as triangles tagged 1000 +
  its tag (1001 .. 1005), and the names of both in ``$PhysicalNames``.
- ``tissues.csv``: the conductivity table, ``tag,conductivity`` (S/m) with a
  header line and the tissue names as ``#`` comments.
- ``placements.csv``: five placements over the scalp (metres), handles along it.
- ``fig8.txt``: a figure-of-eight coil (the :func:`stimfield.figure_of_eight`
  defaults) in the plain-text coil format.

The mesh comes from Gmsh when it is installed (an unstructured mesh of about
8 mm elements), else from the built-in mesher (a cube split into tetrahedra
and mapped onto the ellipsoids, shell by shell). Both give the same bytes for
the same arguments on every run; Gmsh meshes may differ between Gmsh versions.
"""

import errno
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

# tag, name, conductivity (S/m), inside out.
TISSUES = ((1, "WM", 0.126), (2, "GM", 0.275), (3, "CSF", 1.654), (4, "Bone", 0.010), (5, "Scalp", 0.465))
SURFACE_TAG = 1000  # the outer surface of tissue t is tagged SURFACE_TAG + t
# The outer surface of each tissue, inside out: centre and semi-axes (x, y, z), mm. The centres move up and back
# from the scalp's inwards, so layers are thicker at the base and the front than at the top and the back.
ELLIPSOIDS = (
    ((0.0, -3.0, 7.0), (59.0, 74.0, 66.0)),
    ((0.0, -2.0, 5.0), (63.0, 79.0, 71.0)),
    ((0.0, -2.0, 4.0), (66.0, 82.0, 74.0)),
    ((0.0, -1.0, 2.0), (72.0, 89.0, 81.0)),
    ((0.0, 0.0, 0.0), (78.0, 96.0, 88.0)),
)
BUILTIN_LAYERS = (5, 1, 1, 1, 1)  # element layers across each tissue: 34992 tetrahedra
GMSH_SIZE_MM = 8.0
# name, direction from the scalp's centre (polar angle from +z, azimuth from +x; degrees), the direction the
# handle points towards before it is laid along the scalp.
PLACEMENTS = (
    ("vertex", (0.0, 0.0), (0.0, 1.0, 0.0)),
    ("left motor", (40.0, 180.0), (-1.0, -1.0, 0.0)),
    ("right motor", (40.0, 0.0), (1.0, -1.0, 0.0)),
    ("left frontal", (50.0, 130.0), (0.0, 1.0, 0.0)),
    ("occipital", (70.0, -90.0), (0.0, 0.0, 1.0)),
)
DISTANCE_M = 0.005  # coil above the scalp: hair and the coil's casing
MESHERS = ("auto", "gmsh", "builtin")
FILES = {"mesh": "head.msh", "conductivity": "tissues.csv", "placements": "placements.csv", "coil": "fig8.txt"}


@dataclass(frozen=True)
class SampleHead:
    """The files :func:`write_sample_head` wrote (paths) and how the mesh was made."""

    mesh: Path
    conductivity: Path
    placements: Path
    coil: Path
    mesher: str
    n_nodes: int
    n_tet: int


def conductivity():
    """{tag: S/m} of the sample's tissues."""
    return {tag: sigma for tag, _, sigma in TISSUES}


def names():
    """{tag: name} of the sample's tissues and surfaces."""
    table = {tag: name for tag, name, _ in TISSUES}
    table.update({SURFACE_TAG + tag: f"{name}_surface" for tag, name, _ in TISSUES})
    return table


def write_sample_head(folder, mesher="auto", overwrite=False):
    """Write the sample head's files (see the module) to ``folder``, made if missing; returns a :class:`SampleHead`.

    ``mesher``: "gmsh", "builtin" or "auto" (Gmsh when it is installed). An
    existing file of the sample is replaced only with ``overwrite``. Each
    file is written under a temporary name and renamed when complete.
    """
    if mesher not in MESHERS:
        raise ValueError(f"mesher must be one of {', '.join(MESHERS)}, not {mesher!r}")
    folder = Path(folder)
    paths = {key: folder / name for key, name in FILES.items()}
    if not overwrite:
        for path in paths.values():
            if path.exists():
                raise FileExistsError(errno.EEXIST, "exists already; overwrite it with --overwrite "
                                      "(overwrite=True in Python)", str(path))
    if mesher == "auto":
        from .accuracy.spheres import have_gmsh

        mesher = "gmsh" if have_gmsh() else "builtin"
    nodes, tets, tissue = gmsh_mesh() if mesher == "gmsh" else builtin_mesh()
    folder.mkdir(parents=True, exist_ok=True)
    _replace(paths["mesh"], lambda tmp: _write_msh(tmp, nodes, tets, tissue))
    _replace(paths["conductivity"], _write_table)
    _replace(paths["placements"], _write_placements)
    _replace(paths["coil"], _write_coil)
    return SampleHead(**paths, mesher=mesher, n_nodes=len(nodes), n_tet=len(tets))


def builtin_mesh():
    """The built-in mesh: nodes (mm), positively oriented int32 tets, tissue index per tet (0 = WM).

    ``shells_mesh`` with shell radii equal to the layer counts gives nodes
    whose distance from the origin is their cube level l; each node then
    moves to c(l) + a(l) * u, u its direction, with the centre c and the
    semi-axes a interpolated linearly in l between the ellipsoids (a(0) = 0).
    Every shell boundary lands on its ellipsoid.
    """
    from .mesh import shells_mesh

    levels = np.cumsum(BUILTIN_LAYERS).astype(np.float64)
    nodes, tets, tissue = shells_mesh(levels, BUILTIN_LAYERS)
    level = np.linalg.norm(nodes, axis=1)
    u = np.divide(nodes, level[:, None], out=np.zeros_like(nodes), where=level[:, None] > 0)
    knots = np.concatenate([[0.0], levels])
    centres = np.array([ELLIPSOIDS[0][0]] + [c for c, _ in ELLIPSOIDS])
    axes = np.array([(0.0, 0.0, 0.0)] + [a for _, a in ELLIPSOIDS])
    c = np.stack([np.interp(level, knots, centres[:, k]) for k in range(3)], axis=1)
    a = np.stack([np.interp(level, knots, axes[:, k]) for k in range(3)], axis=1)
    nodes = c + a * u
    q = nodes[tets]
    if np.any(np.linalg.det(q[:, 1:] - q[:, :1]) <= 0):
        raise ValueError("builtin_mesh: the ellipsoids turn a tetrahedron over")
    return nodes, tets, tissue


def gmsh_mesh():
    """The ellipsoids meshed by Gmsh (elements of about ``GMSH_SIZE_MM``): nodes (mm), tets, tissue index per tet."""
    from .accuracy.spheres import gmsh_regions

    def add_solids(occ):
        solids = []
        for centre, axes in ELLIPSOIDS:
            s = occ.addSphere(0.0, 0.0, 0.0, 1.0)
            occ.dilate([(3, s)], 0.0, 0.0, 0.0, *axes)
            occ.translate([(3, s)], *centre)
            solids.append(s)
        return solids

    volumes = 4.0 / 3.0 * np.pi * np.diff(np.concatenate([[0.0], [np.prod(a) for _, a in ELLIPSOIDS]]))
    return gmsh_regions(add_solids, volumes, GMSH_SIZE_MM)


def surfaces(tets, tissue):
    """The outer surface of each tissue (of the tissues up to it, nested inside out): int32 triangles (k, 3)
    wound outward and their tags ``SURFACE_TAG`` + tissue tag."""
    from .mesh import outer_faces

    tris, tags = [], []
    for i, (tag, _, _) in enumerate(TISSUES):
        faces = outer_faces(tets[tissue <= i])
        tris.append(faces)
        tags.append(np.full(len(faces), SURFACE_TAG + tag, dtype=np.int32))
    return np.concatenate(tris), np.concatenate(tags)


def _write_msh(path, nodes, tets, tissue):
    try:
        import meshio
    except ImportError:
        raise ImportError("writing the sample mesh needs meshio: pip install 'stimfield[io]'") from None
    tris, tri_tags = surfaces(tets, tissue)
    tet_tags = np.array([t for t, _, _ in TISSUES], dtype=np.int32)[tissue]
    field_data = {name: np.array([tag, 3 if tag < SURFACE_TAG else 2]) for tag, name in names().items()}
    mesh = meshio.Mesh(nodes, [("triangle", tris.astype(np.int64)), ("tetra", tets.astype(np.int64))],
                       cell_data={"gmsh:physical": [tri_tags, tet_tags], "gmsh:geometrical": [tri_tags, tet_tags]},
                       field_data=field_data)
    meshio.write(path, mesh, file_format="gmsh22", binary=False)


def _write_table(path):
    with open(path, "w") as f:
        f.write("tag,conductivity\n")
        for tag, name, sigma in TISSUES:
            f.write(f"{tag},{sigma:g}  # {name}, S/m\n")


def _write_placements(path):
    """Centres on the scalp ellipsoid (0.1 mm), handles laid along it: the handle's direction minus its part
    along the ellipsoid's normal."""
    centre, axes = (np.array(x) for x in ELLIPSOIDS[-1])
    rows = []
    for _, (polar, azimuth), handle in PLACEMENTS:
        t, p = np.radians(polar), np.radians(azimuth)
        u = np.array([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)])
        point = centre + axes * u
        normal = u / axes
        normal /= np.linalg.norm(normal)
        along = np.array(handle) - np.dot(handle, normal) * normal
        along /= np.linalg.norm(along)
        rows.append([*np.round(point * 1e-3, 4), *np.round(along, 4), DISTANCE_M])
    with open(path, "w") as f:
        f.write("cx,cy,cz,hx,hy,hz,distance\n")
        for row in rows:
            f.write(",".join(f"{x + 0.0:g}" for x in row) + "\n")  # + 0.0: no "-0"


def _write_coil(path):
    from .coil import figure_of_eight, save_coil

    save_coil(path, figure_of_eight())


def _replace(path, write):
    """``write(tmp)`` to a temporary name beside ``path``, renamed to ``path`` once complete."""
    tmp = path.with_name(f".{path.name}.partial")
    try:
        write(tmp)
        os.replace(tmp, path)
    finally:
        if tmp.exists():
            tmp.unlink()
