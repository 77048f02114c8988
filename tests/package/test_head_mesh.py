"""Head models from arrays and files: validation messages, orientation, units, conductivities, meshio round trip."""

import numpy as np
import pytest

from stimfield.mesh import MeshError, box_mesh, from_arrays, read_mesh, shells_mesh, write_mesh


def _cube():
    """One 10 mm cube of six tetrahedra, tag 1 on the first three, tag 2 on the rest."""
    nodes, tets = box_mesh(1)
    return dict(nodes=10.0 * nodes, tets=tets.astype(np.int64), tags=np.array([1, 1, 1, 2, 2, 2]),
                conductivity={1: 0.3, 2: 0.01}, units="mm")


def _edit(**changes):
    def make():
        m = _cube()
        for key, change in changes.items():
            m[key] = change(m[key]) if callable(change) else change
        return m
    return make


def _set(a, where, value):
    a = np.array(a, dtype=np.result_type(a, np.asarray(value)))
    a[where] = value
    return a


# Nodes 0 .. 3 of the cube all lie in the plane x = 0.
_FLAT = np.array([[0, 1, 2, 3]])

BAD = [
    ("nodes in 2-D", _edit(nodes=lambda n: n[:, :2]), r"nodes must be an \(n_nodes, 3\) array"),
    ("NaN coordinate", _edit(nodes=lambda n: _set(n, (3, 1), np.nan)), r"nodes 3 have non-finite coordinates"),
    ("unknown unit", _edit(units="cm"), r"units must be 'm' or 'mm'"),
    ("three nodes per tetrahedron", _edit(tets=lambda t: t[:, :3]), r"four node indices per tetrahedron"),
    ("no tetrahedra", _edit(tets=np.zeros((0, 4), int), tags=np.zeros(0, int)), r"no tetrahedra"),
    ("float indices", _edit(tets=lambda t: t.astype(float)), r"integer node indices"),
    ("index past the end", _edit(tets=lambda t: _set(t, (2, 3), 8)), r"tetrahedra 2 have node indices outside 0 \.\. 7"),
    ("negative index", _edit(tets=lambda t: _set(t, (4, 0), -1)), r"tetrahedra 4 have node indices outside"),
    ("node in no tetrahedron", _edit(nodes=lambda n: np.vstack([n, [[50.0, 50.0, 50.0]]])),
     r"nodes 8 belong to no tetrahedron"),
    ("repeated node", _edit(tets=lambda t: _set(t, (5, 2), t[5, 0])),
     r"1 degenerate tetrahedra \(zero volume or a repeated node\): 5$"),
    ("flat tetrahedra", _edit(tets=lambda t: np.vstack([t, _FLAT, _FLAT]), tags=np.array([1] * 8)),
     r"2 degenerate tetrahedra .*: 6, 7$"),
    ("tags too short", _edit(tags=np.array([1, 1, 1, 2, 2])), r"one tissue tag per tetrahedron \(6,\)"),
    ("fractional tags", _edit(tags=np.array([1, 1, 1, 2, 2, 2.5])), r"tags must be integers"),
    ("tag without conductivity", _edit(conductivity={1: 0.3, 3: 1.0}), r"tags 2 have no conductivity"),
    ("zero conductivity", _edit(conductivity={1: 0.0, 2: 0.01}), r"tags 1 need a positive, finite conductivity"),
    ("NaN conductivity", _edit(conductivity={1: 0.3, 2: np.nan}), r"tags 2 need a positive, finite"),
    ("not a mapping", _edit(conductivity=[0.3, 0.01]), r"conductivity must map integer tags to numbers"),
]


@pytest.mark.parametrize("make, message", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_meshes_are_refused_with_what_and_where(make, message):
    with pytest.raises(MeshError, match=message):
        from_arrays(**make())


def test_long_lists_are_cut_short_with_the_count():
    m = _cube()
    m["tets"] = np.vstack([m["tets"], np.repeat(_FLAT, 9, axis=0)])
    m["tags"] = np.ones(15, int)
    with pytest.raises(MeshError, match=r"9 degenerate tetrahedra .*: 6, 7, 8, 9, 10, \.\.\. \(9 in all\)$"):
        from_arrays(**m)


def test_turned_tetrahedra_are_oriented_and_counted():
    m = _cube()
    turned = [0, 3, 4]
    m["tets"][turned] = m["tets"][turned][:, [1, 0, 2, 3]]
    mesh = from_arrays(**m)
    assert mesh.n_reoriented == 3
    p = mesh.nodes_mm[mesh.tets]
    assert np.all(np.linalg.det(p[:, 1:] - p[:, :1]) > 0)
    # Same node sets in the same tetrahedron order.
    assert np.array_equal(np.sort(mesh.tets, axis=1), np.sort(_cube()["tets"], axis=1))


def test_valid_mesh_holds_what_the_native_calls_take():
    m = _cube()
    m.update(nodes=m["nodes"] * 1e-3, units="m", conductivity={1: 0.3, 2: 0.01, 7: 5.0})
    mesh = from_arrays(**m)
    np.testing.assert_allclose(mesh.nodes_mm, _cube()["nodes"], rtol=1e-15)
    assert mesh.tets.dtype == np.int32 and mesh.tets.flags.c_contiguous and mesh.tets.ctypes.data % 16 == 0
    assert mesh.n_reoriented == 0
    # Tags not present in the mesh may be in the table; each tetrahedron gets its tissue's value.
    assert np.array_equal(mesh.sigma, [0.3, 0.3, 0.3, 0.01, 0.01, 0.01])
    assert np.array_equal(mesh.with_conductivity({1: 2.0, 2: 4.0}).sigma, [2.0] * 3 + [4.0] * 3)


meshio = pytest.importorskip("meshio")


@pytest.mark.parametrize("suffix", [".msh", ".vtu"])
def test_file_round_trip(tmp_path, suffix):
    nodes, tets, shell = shells_mesh([10.0, 12.0], [2, 1])
    table = {11: 0.3, 12: 0.5}
    mesh = from_arrays(nodes, tets, shell + 11, table, units="mm")
    path = tmp_path / f"head{suffix}"
    write_mesh(path, mesh, units="m", cell_data={"sigma": mesh.sigma}, point_data={"r": np.linalg.norm(nodes, axis=1)})
    back = read_mesh(path, table, units="m")
    np.testing.assert_allclose(back.nodes_mm, mesh.nodes_mm, rtol=1e-15, atol=1e-13)
    assert np.array_equal(back.tets, mesh.tets) and np.array_equal(back.tags, mesh.tags)
    assert back.source_nodes is None
    raw = meshio.read(path)
    assert np.array_equal(np.concatenate(raw.cell_data["sigma"]), mesh.sigma)


def test_file_with_other_cells_and_stray_points(tmp_path):
    """A Gmsh file also holds surface triangles and points in no tetrahedron: both are left out."""
    nodes, tets = box_mesh(1)
    nodes = 10.0 * nodes
    points = np.vstack([[[90.0, 90.0, 90.0]], nodes])  # point 0 is in no tetrahedron
    cells = [("triangle", np.array([[1, 2, 3]])), ("tetra", tets + 1)]
    tags = [np.array([7]), np.full(len(tets), 3)]
    path = tmp_path / "head.msh"
    meshio.write(path, meshio.Mesh(points, cells, cell_data={"gmsh:physical": tags, "gmsh:geometrical": tags}),
                 file_format="gmsh22")
    mesh = read_mesh(path, {3: 1.0}, units="mm")
    assert np.array_equal(mesh.nodes_mm, nodes) and np.array_equal(mesh.tets, tets)
    assert np.array_equal(mesh.source_nodes, np.arange(1, 9))
    with pytest.raises(MeshError, match="no tissue tags"):
        read_mesh(path, {3: 1.0}, units="mm", tag_name="tissue")
