"""The sample head: its files, what the mesh holds (tags, names, surfaces, millimetres), the same bytes on every
run, placements that run, and refusing to overwrite."""

import numpy as np
import pytest

import stimfield as sf
from stimfield.accuracy.spheres import have_gmsh
from stimfield.cli import main
from stimfield.cli.common import parse_conductivity
from stimfield.sample import ELLIPSOIDS, FILES, SURFACE_TAG, TISSUES, conductivity

meshio = pytest.importorskip("meshio")

MESHERS = ["builtin", pytest.param("gmsh", marks=pytest.mark.skipif(not have_gmsh(), reason="Gmsh not installed"))]


@pytest.fixture(scope="module", params=MESHERS)
def sample(request, tmp_path_factory):
    return sf.write_sample_head(tmp_path_factory.mktemp(request.param), mesher=request.param)


def ellipsoid_volume(i):
    return 4.0 / 3.0 * np.pi * np.prod(ELLIPSOIDS[i][1])


def test_the_mesh_holds_five_tissues_their_surfaces_and_names_in_mm(sample):
    assert sorted(p.name for p in sample.mesh.parent.iterdir()) == sorted(FILES.values())
    head = sf.read_mesh(sample.mesh, conductivity(), units="mm")
    assert (head.n_nodes, head.n_tet) == (sample.n_nodes, sample.n_tet) and 20_000 < head.n_tet < 60_000
    # Millimetres: the scalp ellipsoid's extent; each tissue the volume between its ellipsoids (the mesh is an
    # inscribed polyhedron, a little smaller).
    np.testing.assert_allclose(head.nodes_mm.max(axis=0), ELLIPSOIDS[-1][1], rtol=0.02)
    p = head.nodes_mm[head.tets]
    volumes = np.linalg.det(p[:, 1:] - p[:, :1]) / 6.0
    for i, (tag, _, _) in enumerate(TISSUES):
        shell = ellipsoid_volume(i) - (ellipsoid_volume(i - 1) if i else 0.0)
        assert volumes[head.tags == tag].sum() == pytest.approx(shell, rel=0.05), tag

    # Conforming: every face is shared by two tetrahedra except the scalp's; the built-in mesh has no flat elements.
    faces = np.sort(head.tets[:, [[1, 2, 3], [0, 3, 2], [0, 1, 3], [0, 2, 1]]].reshape(-1, 3), axis=1)
    counts = np.unique(faces, axis=0, return_counts=True)[1]
    assert counts.max() == 2
    lengths = np.linalg.norm(p[:, [0, 0, 0, 1, 1, 2]] - p[:, [1, 2, 3, 2, 3, 3]], axis=2)
    quality = 6.0 * np.sqrt(2.0) * volumes / np.sqrt((lengths**2).mean(axis=1)) ** 3
    assert quality.min() > (0.1 if sample.mesher == "builtin" else 0.0)

    m = meshio.read(sample.mesh)
    names = {name: tuple(int(x) for x in value) for name, value in m.field_data.items()}
    assert names == {**{name: (tag, 3) for tag, name, _ in TISSUES},
                     **{f"{name}_surface": (SURFACE_TAG + tag, 2) for tag, name, _ in TISSUES}}
    tris = np.concatenate([b.data for b in m.cells if b.type == "triangle"])
    tri_tags = np.concatenate([t for b, t in zip(m.cells, m.cell_data["gmsh:physical"]) if b.type == "triangle"])
    for i, (tag, _, _) in enumerate(TISSUES):
        faces = tris[tri_tags == SURFACE_TAG + tag]
        edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
        assert np.all(np.unique(edges, axis=0, return_counts=True)[1] == 2)  # closed
        c = m.points[faces]
        enclosed = np.einsum("ij,ij->i", c[:, 0], np.cross(c[:, 1], c[:, 2])).sum() / 6.0  # > 0: wound outward
        assert enclosed == pytest.approx(ellipsoid_volume(i), rel=0.05), tag
    assert (counts == 1).sum() == (tri_tags == SURFACE_TAG + TISSUES[-1][0]).sum()


def test_the_tables_and_the_coil_read_back(sample):
    assert parse_conductivity(str(sample.conductivity)) == conductivity()
    coil = sf.load_coil(sample.coil)
    reference = sf.figure_of_eight()
    np.testing.assert_array_equal(coil.positions, reference.positions)
    np.testing.assert_array_equal(coil.moments, reference.moments)


def test_the_sample_placements_run(sample, running_backend):
    head = sf.read_mesh(sample.mesh, conductivity(), units="mm")
    model = sf.Model(head, backend=running_backend, recovery="none")
    result = model.run(sf.figure_of_eight(), sample.placements, progress=False)
    assert len(result.status) == 5 and list(result.status) == [""] * 5
    assert np.all(result.summaries["max_magnitude"] > 0.1)  # V/m at 1e6 A/s


def test_the_same_bytes_every_time(sample, tmp_path):
    again = sf.write_sample_head(tmp_path, mesher=sample.mesher)
    for key in FILES:
        assert getattr(again, key).read_bytes() == getattr(sample, key).read_bytes(), key


def test_existing_files_are_kept_unless_overwrite(tmp_path, capsys):
    assert main(["sample", str(tmp_path), "--mesher", "builtin"]) == 0
    table = tmp_path / FILES["conductivity"]
    table.write_text("1 1.0\n")
    assert main(["sample", str(tmp_path), "--mesher", "builtin"]) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert err == [f"stimfield sample: error: {tmp_path / FILES['mesh']}: exists already; overwrite it with "
                   "--overwrite (overwrite=True in Python)"]
    assert table.read_text() == "1 1.0\n"
    assert main(["sample", str(tmp_path), "--mesher", "builtin", "--overwrite"]) == 0
    assert parse_conductivity(str(table)) == conductivity()
    assert not list(tmp_path.glob(".*"))  # no temporary files left
    with pytest.raises(ValueError, match="mesher must be one of auto, gmsh, builtin"):
        sf.write_sample_head(tmp_path, mesher="tetgen")
