"""Pictures: section and surface geometry on a cube whose answers are exact, and the PNGs' pixel sizes."""

import struct

import numpy as np
import pytest

from stimfield.mesh import box_mesh, from_arrays
from stimfield.plot import geometry

pytest.importorskip("matplotlib")


def _area(polys):
    x, y = polys[..., 0], polys[..., 1]
    return 0.5 * np.abs(np.sum(x * np.roll(y, -1, axis=1) - np.roll(x, -1, axis=1) * y, axis=1))


@pytest.mark.parametrize("origin, normal", [
    ((1.5, 1.5, 1.5), (0.0, 0.0, 1.0)),        # between node layers: triangles and quadrilaterals
    ((1.0, 1.0, 1.0), (0.0, 0.0, 1.0)),        # through a node layer: no double cover
    ((1.5, 1.5, 1.5), (1.0, 1.0, 0.0)),        # a diagonal plane
])
def test_section_polygons_tile_the_cut(origin, normal):
    nodes, tets = box_mesh(3)
    normal = np.array(normal) / np.linalg.norm(normal)
    u = np.cross(normal, [0.0, 1.0, 1.0] if normal[2] == 0 else [1.0, 0.0, 0.0])
    u /= np.linalg.norm(u)
    _, polys = geometry.section(nodes, tets, np.array(origin), normal, (u, np.cross(normal, u)))
    expected = 9.0 if normal[2] == 1.0 else 3.0 * 3.0 * np.sqrt(2.0)
    assert _area(polys).sum() == pytest.approx(expected)


def test_visible_surface_covers_the_view_once():
    nodes, tets = box_mesh(2)
    faces, owner, other = geometry.faces_with_tets(tets)
    outer = faces[other < 0]
    view = np.array([0.0, 0.0, -1.0])  # looking down onto the top face z = 2
    front, tris = geometry.visible_faces(nodes, outer, np.zeros(3), (np.eye(3)[0], np.eye(3)[1]), view)
    assert _area(tris).sum() == pytest.approx(4.0)
    assert np.all(nodes[outer[front]][..., 2] == 2.0)


def test_tissue_surface_is_the_boundary_of_the_tag():
    nodes, tets = box_mesh(2)
    centre = nodes[tets].mean(axis=1)
    tags = np.where(centre[:, 2] < 1.0, 1, 2)  # lower half tag 1
    faces, owner, other = geometry.faces_with_tets(tets)
    tris, tet_of = geometry.tissue_surface(faces, owner, other, tags, 1)
    p = nodes[tris]
    area = 0.5 * np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1)
    assert area.sum() == pytest.approx(2 * 4 + 4 * 2)  # top and bottom 2 x 2, four sides 2 x 1
    assert np.all(tags[tet_of] == 1)
    # Wound outward from the tissue: the normals point away from the lower box's centre.
    normal = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    assert np.all(np.sum(normal * (p.mean(axis=1) - [1.0, 1.0, 0.5]), axis=1) > 0)


def _png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


def test_field_picture_is_written_with_its_size(tmp_path):
    from stimfield.coil import figure_of_eight
    from stimfield.plot import save_field_picture

    nodes, tets = box_mesh(4)
    head = from_arrays(nodes - 2.0, tets, np.ones(len(tets), int), {1: 0.3}, units="mm")
    frame = np.eye(4)
    frame[:3, 2] = [0.0, 0.0, -1.0]  # z into the head from above ...
    frame[:3, 0] = [-1.0, 0.0, 0.0]  # ... a right-handed frame
    frame[:3, 3] = [0.0, 0.0, 0.004]
    coil = figure_of_eight(radius=0.002, dipoles_per_wing=10).transformed(frame)
    path = save_field_picture(tmp_path / "field.png", head, np.arange(len(tets), dtype=float), frame, coil,
                              title="test")
    assert _png_size(path) == (1200, 550)


def test_convergence_picture_is_written(tmp_path):
    from stimfield.plot import convergence_figure

    rows = [{"coil": c, "field": f, "h_mm": h, "l2": 0.1 * h**p} for c in ("dipole", "figure8")
            for f, p in (("element", 1), ("hpr", 2)) for h in (1.0, 0.5)]
    convergence_figure(rows, {("dipole", "hpr"): 2.0}).savefig(tmp_path / "c.png")
    assert _png_size(tmp_path / "c.png") == (1100, 450)


@pytest.mark.parametrize("tissue", [None, 1])
def test_each_panel_is_scaled_to_what_it_shows_and_names_the_tissues(tissue):
    from stimfield.plot.fields import FieldPictures

    nodes, tets = box_mesh(4)
    centre = nodes[tets].mean(axis=1) - 2.0
    inner = np.all(np.abs(centre) < 1.0, axis=1)
    head = from_arrays(nodes - 2.0, tets, np.where(inner, 1, 2), {1: 0.3, 2: 0.4}, units="mm")
    head = head.with_names({1: "core", 2: "shell"})
    magnitude = np.where(inner, 1.0 + centre[:, 2], 10.0)  # the outer tissue is far stronger
    frame = np.eye(4)
    frame[:3, 2] = [0.0, 0.0, -1.0]
    frame[:3, 0] = [-1.0, 0.0, 0.0]
    frame[:3, 3] = [0.0, 0.0, 0.004]
    fig = FieldPictures(head).figure(magnitude, frame, tissue=tissue)
    section, surface = fig.axes[:2]
    # The section holds both tissues; its scale is the core's largest value (the core is all in view).
    assert section.collections[0].get_clim() == (0.0, magnitude[inner].max())
    assert surface.collections[0].get_clim() == (0.0, 10.0 if tissue is None else magnitude[inner].max())
    assert {"core", "shell"} <= {t.get_text() for t in section.texts}
    assert ("core" if tissue else "shell") in surface.get_title()
