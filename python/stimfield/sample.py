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
8 mm elements, 46k tetrahedra), else from the built-in mesher (31k: a rounded
cube of tetrahedra at the centre, then layers of prisms out to each
ellipsoid). Both give the same bytes for the same arguments on every run;
Gmsh meshes may differ between Gmsh versions.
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
# The built-in mesh: a cube of 2 * 5 cells a side at the centre, half the WM's size, then three layers of prisms
# to the WM's surface and one across every further tissue: 31200 tetrahedra.
CORE_LEVELS = 5
CORE_FRACTION = 0.5
WM_LAYERS = 3
GMSH_SIZE_MM = 8.0  # Gmsh's element size: about 46k tetrahedra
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

    A cube of ``2 CORE_LEVELS`` unit cells a side, 6 tetrahedra each, rounded
    half way to a ball and scaled to ``CORE_FRACTION`` of the WM ellipsoid,
    is the WM's core. Its surface triangles are then pushed out, node by node
    along the same direction u, to ``WM_LAYERS`` layers out to the WM
    ellipsoid and to each further ellipsoid (c + a * u, c its centre, a its
    semi-axes): each triangle between two layers spans a prism of three
    tetrahedra. Prisms keep thin tissues free of the flat elements that a
    cube mapped onto thin shells gets along its edges.
    """
    from .mesh import box_mesh, outer_faces

    n = CORE_LEVELS
    nodes, tets = box_mesh(2 * n)
    p = nodes - n
    level = np.abs(p).max(axis=1)
    cube = p / np.where(level > 0, level, 1.0)[:, None]  # on the unit cube's surface
    u = p / np.where(level > 0, np.linalg.norm(p, axis=1), 1.0)[:, None]  # on the unit sphere
    t = (level / n)[:, None]
    w = 0.5 * t  # roundness: a cube at the centre, half way to a ball at the core's surface
    centre, axes = (np.array(x) for x in ELLIPSOIDS[0])
    core = centre + CORE_FRACTION * t * axes * ((1.0 - w) * cube + w * u)

    faces = outer_faces(tets)  # wound outward
    surface = np.unique(faces)
    local = np.full(len(nodes), -1)
    local[surface] = np.arange(len(surface))
    tri = local[faces]
    # Each prism splits by the order of its corners' indices, the same order on every layer, so that neighbouring
    # prisms cut their shared side along the same diagonal. An odd permutation from the outward winding to that
    # order reverses the tetrahedra, which the swap turns back.
    order = np.sort(tri, axis=1)
    odd = ~np.any([np.all(order == tri[:, r], axis=1) for r in ([0, 1, 2], [1, 2, 0], [2, 0, 1])], axis=0)
    a, b, c = order.T
    u_s = u[surface]
    outer = centre + axes * u_s
    layers = [((1.0 - j / WM_LAYERS) * core[surface] + j / WM_LAYERS * outer, 0) for j in range(1, WM_LAYERS + 1)]
    layers += [(np.asarray(cx) + np.asarray(ax) * u_s, k) for k, (cx, ax) in enumerate(ELLIPSOIDS) if k]

    all_nodes, all_tets, tissue = [core], [tets], [np.zeros(len(tets), dtype=np.int32)]
    lower, count = surface, len(core)
    for points, k in layers:
        lo, up = lower, count + np.arange(len(surface))
        prism = np.concatenate([np.stack([lo[a], lo[b], lo[c], up[c]], axis=1),
                                np.stack([lo[a], up[b], lo[b], up[c]], axis=1),
                                np.stack([lo[a], up[a], up[b], up[c]], axis=1)])
        flip = np.tile(odd, 3)
        prism[flip] = prism[flip][:, [0, 2, 1, 3]]
        all_nodes.append(points)
        all_tets.append(prism)
        tissue.append(np.full(len(prism), k, dtype=np.int32))
        lower, count = up, count + len(points)
    nodes = np.concatenate(all_nodes)
    tets = np.ascontiguousarray(np.concatenate(all_tets), dtype=np.int32)
    q = nodes[tets]
    if np.any(np.linalg.det(q[:, 1:] - q[:, :1]) <= 0):
        raise ValueError("builtin_mesh: the ellipsoids turn a tetrahedron over")
    return nodes, tets, np.concatenate(tissue)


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
