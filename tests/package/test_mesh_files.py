"""Input files checked and named, head models that a unit mistake or a loose part would spoil, and mesh files
written back with their names, surfaces and coordinate unit."""

import io
from dataclasses import replace

import numpy as np
import pytest

from stimfield.coil import figure_of_eight, load_coil, save_coil
from stimfield.mesh import (MeshError, Surfaces, ball_mesh, box_mesh, from_arrays, read_mesh, shells_mesh,
                            write_mesh)
from stimfield.mesh.quality import describe
from stimfield.mesh.topology import outer_faces
from stimfield.output import write_fields
from stimfield.placements import read_placements

meshio = pytest.importorskip("meshio")

SIGMA = {1: 0.3, 2: 0.5}
NAMES = {1: "brain", 2: "scalp"}
SURFACE_NAMES = {5: "skin", 6: "brain surface"}


def _head_arrays():
    """Two nested shells (radius 30 and 40 mm; tags 1 inside, 2 outside), with their tagged surfaces."""
    nodes, tets, shell = shells_mesh([30.0, 40.0], [2, 2])
    tags = shell + 1
    skin = outer_faces(tets)
    inner = outer_faces(tets[tags == 1])
    triangles = np.vstack([skin, inner]).astype(np.int32)
    surface_tags = np.repeat([5, 6], [len(skin), len(inner)]).astype(np.int32)
    return nodes, tets, tags, triangles, surface_tags


@pytest.fixture(scope="module")
def head():
    nodes, tets, tags, triangles, surface_tags = _head_arrays()
    mesh = from_arrays(nodes, tets, tags, SIGMA, units="mm").with_names(NAMES)
    return replace(mesh, surfaces=Surfaces(triangles, surface_tags, SURFACE_NAMES))


def _gmsh41(path, nodes, tets, tags, triangles, surface_tags):
    """A Gmsh 4.1 file as Gmsh writes it: one entity per physical group, physical names, surfaces before volumes."""
    blocks, physical, entity = [], [], []
    dim_tags = np.zeros((len(nodes), 2), dtype=int)
    for dim, cells, cell_tags in ((2, triangles, surface_tags), (3, tets, tags)):
        for tag in np.unique(cell_tags):
            block = cells[cell_tags == tag]
            blocks.append(("triangle" if dim == 2 else "tetra", block))
            physical.append(np.full(len(block), tag))
            entity.append(np.full(len(block), tag))
            free = dim_tags[block.ravel(), 0] == 0
            dim_tags[block.ravel()[free]] = [dim, tag]
    names = {n: np.array([t, 3]) for t, n in NAMES.items()} | {n: np.array([t, 2]) for t, n in SURFACE_NAMES.items()}
    meshio.write(path, meshio.Mesh(nodes, blocks, point_data={"gmsh:dim_tags": dim_tags},
                                   cell_data={"gmsh:physical": physical, "gmsh:geometrical": entity},
                                   field_data=names), file_format="gmsh")


# ---- files written back --------------------------------------------------------------------------------------


@pytest.mark.parametrize("units", ["mm", "m"])
def test_gmsh22_keeps_names_surfaces_and_the_unit(tmp_path, head, units):
    path = tmp_path / "head.msh"
    write_mesh(path, head, units=units)
    raw = meshio.read(path)
    assert raw.field_data[f"coordinates in {units}"][1] == 0  # a named point group that Gmsh keeps
    np.testing.assert_array_equal(raw.points, head.nodes_mm / {"mm": 1.0, "m": 1e3}[units])
    back = read_mesh(path, SIGMA, units=units)
    assert back.units == units and back.names == NAMES
    np.testing.assert_allclose(back.nodes_mm, head.nodes_mm, rtol=1e-15)
    assert np.array_equal(back.tets, head.tets) and np.array_equal(back.tags, head.tags)
    assert np.array_equal(back.surfaces.triangles, head.surfaces.triangles)
    assert np.array_equal(back.surfaces.tags, head.surfaces.tags) and back.surfaces.names == SURFACE_NAMES
    other = {"mm": "m", "m": "mm"}[units]
    with pytest.raises(MeshError, match=f"head.msh: the file states 'coordinates in {units}', read with "
                                        f"units='{other}'; pass units='{units}'"):
        read_mesh(path, SIGMA, units=other)


@pytest.mark.parametrize("suffix, file_format", [(".msh", "gmsh"), (".vtu", None)])
def test_other_formats_keep_tags_names_and_the_unit(tmp_path, head, suffix, file_format):
    path = tmp_path / f"head{suffix}"
    write_mesh(path, head, file_format=file_format)
    back = read_mesh(path, SIGMA, units="mm")
    assert np.array_equal(back.tets, head.tets) and np.array_equal(back.tags, head.tags)
    assert back.names == (NAMES if suffix == ".msh" else {})
    with pytest.raises(MeshError, match="states 'coordinates in mm'"):
        read_mesh(path, SIGMA, units="m")


def test_gmsh41_input_gives_names_and_surfaces(tmp_path):
    nodes, tets, tags, triangles, surface_tags = _head_arrays()
    path = tmp_path / "head41.msh"
    _gmsh41(path, nodes, tets, tags, triangles, surface_tags)
    mesh = read_mesh(path, SIGMA, units="mm")
    assert mesh.names == NAMES and mesh.surfaces.names == SURFACE_NAMES
    # meshio gives the nodes in the file's order: compare by position.
    assert np.array_equal(np.bincount(mesh.tags), np.bincount(tags))
    assert np.array_equal(np.bincount(mesh.surfaces.tags), np.bincount(surface_tags))
    p = mesh.nodes_mm[mesh.surfaces.triangles[mesh.surfaces.tags == 5]]
    np.testing.assert_allclose(np.linalg.norm(p, axis=2), 40.0, rtol=1e-12)
    # Written back as Gmsh 2.2 and read again: the same model.
    out = tmp_path / "again.msh"
    write_mesh(out, mesh)
    again = read_mesh(out, SIGMA, units="mm")
    assert np.array_equal(again.tets, mesh.tets) and np.array_equal(again.surfaces.triangles, mesh.surfaces.triangles)
    assert again.names == NAMES and again.surfaces.names == SURFACE_NAMES


def test_fields_overlay_the_input_and_cover_its_surfaces(tmp_path, head):
    source = tmp_path / "head.msh"
    write_mesh(source, head)
    mesh = read_mesh(source, SIGMA, units="mm")
    e = np.random.default_rng(0).standard_normal((mesh.n_tet, 3))
    out = tmp_path / "fields.msh"
    write_fields(out, mesh, element_data={"E": e})
    raw, given = meshio.read(out), meshio.read(source)
    np.testing.assert_array_equal(raw.points, given.points)  # millimetres in, millimetres out
    tet_block, tri_block = [i for i, b in enumerate(raw.cells) if b.type == "tetra"], \
        [i for i, b in enumerate(raw.cells) if b.type == "triangle"]
    np.testing.assert_array_equal(raw.cell_data["E"][tet_block[0]], e)
    # A triangle shows the field of a tetrahedron it bounds.
    tri = raw.cells[tri_block[0]].data
    on_tri = raw.cell_data["E"][tri_block[0]]
    for k in (0, len(tri) - 1):
        owners = np.flatnonzero(np.isin(mesh.tets, tri[k]).sum(axis=1) == 3)
        np.testing.assert_array_equal(on_tri[k], e[owners.min()])
    assert read_mesh(out, SIGMA, units="mm").names == NAMES


# ---- units -------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("radius, units, message", [
    (10.0, "mm", None),                          # a mouse's head, 2 cm
    (0.01, "m", None),
    (40.0, "mm", None),                          # a macaque's
    (0.095, "mm", r"is 0\.329 mm across with units='mm', too small .*a mesh in metres\? pass units='m' \(--units m\)"),
    (95.0, "m", r"is 329 m across with units='m', too large .*a mesh in millimetres\? pass units='mm' \(--units mm\)"),
    (95e3, "mm", r"is 3\.29e\+05 mm across .*too large .*check the unit of its coordinates"),
])
def test_sizes_only_a_unit_mistake_explains_are_refused(radius, units, message):
    nodes, tets = ball_mesh(1.0, 2)
    make = lambda: from_arrays(nodes * radius, tets, np.ones(len(tets), int), {1: 0.3}, units=units)  # noqa: E731
    if message is None:
        assert make().units == units
    else:
        with pytest.raises(MeshError, match=message):
            make()


# ---- loose parts, coincident nodes, repeated tetrahedra ------------------------------------------------------


def _two_blocks(gap, shared=True):
    """Two 10 mm cubes side by side along x (tags 1 and 2), ``gap`` mm apart; with ``shared`` False the second
    has its own copy of the nodes on the face they share."""
    nodes, tets = box_mesh(1)
    nodes = 10.0 * nodes
    second = nodes + [10.0 + gap, 0.0, 0.0]
    if shared and gap == 0:
        # Nodes of the second cube on x = 10 are the first cube's nodes on x = 10.
        index = np.arange(8, 16)
        on_face = second[:, 0] == 10.0
        first_face = np.flatnonzero(nodes[:, 0] == 10.0)
        index[on_face] = first_face
        keep = ~on_face
        renumber = np.cumsum(keep) - 1 + 8
        index[keep] = renumber[keep]
        all_nodes = np.vstack([nodes, second[keep]])
        all_tets = np.vstack([tets, index[tets]])
    else:
        all_nodes = np.vstack([nodes, second])
        all_tets = np.vstack([tets, tets + 8])
    return all_nodes, all_tets, np.repeat([1, 2], 6)


@pytest.mark.parametrize("gap, shared, message", [
    (0.0, True, None),
    (0.0, False, r"4 pairs of coincident nodes in tags 1, 2 .*: 4 = 8, 5 = 9, 6 = 10, 7 = 11; merge them "
                 r".*allow_disconnected"),
    (5.0, False, r"2 parts that share no node: besides the largest \(6 tetrahedra\), 6 tetrahedra of tags 2 touch "
                 r"nothing else: 6, 7, 8, 9, 10, \.\.\. \(6 in all\); remove them or pass allow_disconnected=True"),
])
def test_parts_must_touch(gap, shared, message):
    nodes, tets, tags = _two_blocks(gap, shared)
    if message is None:
        assert from_arrays(nodes, tets, tags, SIGMA, units="mm").n_tet == 12
        return
    with pytest.raises(MeshError, match=message):
        from_arrays(nodes, tets, tags, SIGMA, units="mm")
    assert from_arrays(nodes, tets, tags, SIGMA, units="mm", allow_disconnected=True).n_tet == 12


def test_repeated_tetrahedra_are_refused():
    nodes, tets, tags = _two_blocks(0.0)
    again = np.vstack([tets, tets[[3]][:, ::-1], tets[[0]][:, [1, 0, 3, 2]]])
    with pytest.raises(MeshError, match=r"2 tetrahedra repeat the four nodes of another: 12 = 3, 13 = 0; remove"):
        from_arrays(nodes, again, np.concatenate([tags, [1, 1]]), SIGMA, units="mm")


def test_info_reports_parts_coincident_nodes_and_names(tmp_path):
    nodes, tets, tags = _two_blocks(0.0, shared=False)
    path = tmp_path / "split.msh"
    names = {"brain": np.array([1, 3])}
    meshio.write(path, meshio.Mesh(nodes, [("tetra", tets)], cell_data={"gmsh:physical": [tags],
                                                                        "gmsh:geometrical": [tags]},
                                   field_data=names), file_format="gmsh22")
    text = describe(path, names={2: "skull"})
    assert "bounding box (mm): x 0 .. 20, y 0 .. 10, z 0 .. 10; 24.49 mm across" in text
    assert "connected parts: 2; coincident node pairs: 4; repeated tetrahedra: 0" in text
    table = text.split("problems:")[0].splitlines()
    rows = {line.split()[0]: line.split()[3:] for line in table if line.strip()[:1].isdigit()}
    assert rows == {"1": ["brain"], "2": ["skull"]}
    assert "4 pairs of coincident nodes" in text.split("problems:")[1]
    assert "too large" in describe(path, units="m")  # 24 m across


# ---- bad input files: one line naming the file and the problem ------------------------------------------------


def _gmsh22_bytes(tmp_path, nodes, cells, tags):
    path = tmp_path / "_source.msh"
    meshio.write(path, meshio.Mesh(nodes, cells, cell_data={"gmsh:physical": tags, "gmsh:geometrical": tags}),
                 file_format="gmsh22")
    return path.read_bytes()


def _mesh_file(content):
    def make(tmp_path, name):
        path = tmp_path / name
        path.write_bytes(content(tmp_path) if callable(content) else content)
        return path
    return make


def _good_msh(tmp_path):
    nodes, tets, tags = _two_blocks(0.0)
    return _gmsh22_bytes(tmp_path, nodes, [("tetra", tets)], [tags])


def _msh_with(tmp_path, edit_tets, tag_value=None):
    """A Gmsh 2.2 file with three surface triangles before the tetrahedra (so that element numbers differ from
    tetrahedron indices)."""
    nodes, tets, tags = _two_blocks(0.0)
    tets = edit_tets(tets)
    tags = np.resize(tags, len(tets)) if tag_value is None else np.full(len(tets), tag_value)
    tri = tets[:3, :3]
    return _gmsh22_bytes(tmp_path, nodes, [("triangle", tri), ("tetra", tets)], [np.full(3, 9), tags])


def _gmsh41_untagged(tmp_path):
    nodes, tets, _ = _two_blocks(0.0)
    path = tmp_path / "_source.msh"
    meshio.write(path, meshio.Mesh(nodes, [("tetra", tets)]), file_format="gmsh")
    return path.read_bytes()


def _npz(**arrays):
    def make(tmp_path, name):
        path = tmp_path / name
        np.savez(path, **arrays)
        return path
    return make


def _coil_bytes(cut):
    def content(tmp_path):
        path = tmp_path / "_coil.npz"
        save_coil(path, figure_of_eight(dipoles_per_wing=20))
        data = path.read_bytes()
        return data[:cut(len(data))]
    return _mesh_file(content)


def _npy_bytes(tmp_path):
    buffer = io.BytesIO()
    np.save(buffer, np.zeros((2, 3)))
    return buffer.getvalue()


_RANDOM = np.random.default_rng(7).bytes(400)
_MARK = dict(format="stimfield-coil", version=1)
_FLAT = np.array([[0, 1, 2, 3]])  # nodes 0 .. 3 of the first cube lie in the plane x = 0

BAD_FILES = [
    # name, file name, make(tmp_path, file name) -> path, read(path), message
    ("truncated .msh", "head.msh", _mesh_file(lambda p: _good_msh(p)[:-20]), "mesh",
     r"not a readable mesh file \(truncated or damaged\?\)"),
    ("half a .msh", "head.msh", _mesh_file(lambda p: _good_msh(p)[:len(_good_msh(p)) // 2]), "mesh",
     r"truncated: .*\$Nodes not closed"),
    ("text .msh", "head.msh", _mesh_file(b"hello\n"), "mesh", r"not a readable mesh file"),
    ("empty .msh", "head.msh", _mesh_file(b""), "mesh", r"not a readable mesh file"),
    ("random bytes .msh", "head.msh", _mesh_file(_RANDOM), "mesh", r"not a readable mesh file"),
    ("unknown suffix", "head.stl2", _mesh_file(lambda p: _good_msh(p)), "mesh",
     r"unknown mesh file type '\.stl2'"),
    ("no physical groups, 2.2", "head.msh", _mesh_file(lambda p: _msh_with(p, lambda t: t, 0)), "mesh",
     r"no physical groups: tag the tissues with Physical Volume in Gmsh"),
    ("no physical groups, 4.1", "head.msh", _mesh_file(_gmsh41_untagged), "mesh", r"no physical groups"),
    ("degenerate tetrahedra", "head.msh", _mesh_file(lambda p: _msh_with(p, lambda t: np.vstack([t, _FLAT]))),
     "mesh", r"1 degenerate tetrahedra \(zero volume or a repeated node\): 16 \(the file's elements, counted "
             r"from 1\)"),
    ("repeated tetrahedra", "head.msh", _mesh_file(lambda p: _msh_with(p, lambda t: np.vstack([t, t[[4]]]))),
     "mesh", r"1 tetrahedra repeat the four nodes of another: 16 = 8 \(the file's elements, counted from 1\)"),
    ("truncated coil", "coil.npz", _coil_bytes(lambda n: n // 2), "coil", r"not a readable NPZ archive"),
    ("coil missing its end", "coil.npz", _coil_bytes(lambda n: n - 30), "coil", r"not a readable NPZ archive"),
    ("random bytes coil", "coil.npz", _mesh_file(_RANDOM[:300]), "coil", r"not a readable NPZ archive"),
    ("empty coil", "coil.npz", _mesh_file(b""), "coil", r"not a readable NPZ archive"),
    ("one array as coil", "coil.npz", _mesh_file(_npy_bytes), "coil", r"a single NumPy array"),
    ("coil without moments", "coil.npz", _npz(**_MARK, positions=np.zeros((2, 3))), "coil",
     r"without the arrays moments"),
    ("coil without a version", "coil.npz", _npz(format="stimfield-coil", positions=np.zeros((2, 3))), "coil",
     r"without an integer version"),
    ("complex positions", "coil.npz", _npz(**_MARK, positions=np.zeros((2, 3)) + 1j, moments=np.ones((2, 3))),
     "coil", r"positions must hold real numbers, got dtype complex128"),
    ("positions (2, 3, 1)", "coil.npz", _npz(**_MARK, positions=np.zeros((2, 3, 1)), moments=np.ones((2, 3))),
     "coil", r"positions must be an \(n, 3\) array, got shape \(2, 3, 1\)"),
    ("text moments", "coil.npz", _npz(**_MARK, positions=np.zeros((1, 3)), moments=np.array([["a", "b", "c"]])),
     "coil", r"moments must hold real numbers"),
    ("positions and moments differ", "coil.npz", _npz(**_MARK, positions=np.zeros((2, 3)), moments=np.ones((3, 3))),
     "coil", r"2 positions but 3 moments"),
    ("no dipoles", "coil.npz", _npz(**_MARK, positions=np.zeros((0, 3)), moments=np.zeros((0, 3))), "coil",
     r"the coil has no dipoles"),
    ("no dipoles in text", "coil.txt", _mesh_file(b"# stimfield-coil 1\n# nothing\n"), "coil", r"has no dipoles"),
    ("binary coil text", "coil.txt", _mesh_file(b"\xff\xfe\x00garbage"), "coil", r"not UTF-8 text"),
    ("column twice", "placements.csv", _mesh_file(b"cx,cy,cz,hx,hy,hz,distance,cx\n0,0,0.1,0,1,0,0.005,0\n"),
     "placements", r"names the columns cx more than once"),
    ("empty placements", "placements.csv", _mesh_file(b""), "placements", r"no placements: the file is empty"),
    ("header only", "placements.csv", _mesh_file(b"cx,cy,cz,hx,hy,hz,distance\n\n"), "placements",
     r"no placements: the file holds a header but no rows"),
    ("short row", "placements.csv", _mesh_file(b"cx,cy,cz,hx,hy,hz,distance\n0,0,0.1,0,1,0\n"), "placements",
     r"line 2: 6 values, the header names 7 columns"),
    ("not a number", "placements.csv", _mesh_file(b"cx,cy,cz,hx,hy,hz,distance\n0,0,0.1,0,1j,0,0.005\n"),
     "placements", r"line 2: '1j' is not a number"),
    ("binary placements", "placements.csv", _mesh_file(b"\xff\xfe\x00\x81"), "placements", r"not UTF-8 text"),
]

READERS = {"mesh": lambda path: read_mesh(path, SIGMA | {9: 1.0, 0: 1.0}, units="mm"),
           "coil": load_coil, "placements": read_placements}


@pytest.mark.parametrize("file_name, make, reader, message", [c[1:] for c in BAD_FILES],
                         ids=[c[0] for c in BAD_FILES])
def test_bad_input_files_name_the_file_and_the_problem(tmp_path, file_name, make, reader, message):
    path = make(tmp_path, file_name)
    with pytest.raises(ValueError) as info:
        READERS[reader](path)
    text = str(info.value)
    assert text.startswith(str(path)) and "\n" not in text, text
    assert "allow_pickle" not in text
    assert pytest.importorskip("re").search(message, text), text
    if reader == "mesh":
        assert isinstance(info.value, MeshError)
