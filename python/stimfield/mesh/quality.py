"""What a head mesh holds, how good its elements are and what would stop a simulation (``stimfield info``)."""

import numpy as np

from . import validation as v
from .io import read_file
from .topology import OUTWARD_FACES, outer_faces

# Shape quality q = 6 sqrt(2) V / l_rms^3: 1 for the regular tetrahedron, 0 for a flat one.
_Q_SCALE = 6.0 * np.sqrt(2.0)
POOR_QUALITY = 0.1  # elements below this are counted as poor
_EDGES = np.array([[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]])


def mesh_figures(nodes_mm, tets, tags, units="mm"):
    """A dict of figures and a list ``problems`` (messages of the checks a simulation would fail).

    ``units`` is the unit the coordinates were given in: the size check's
    message and the bounding box ("bounds", (2, 3)) are in it.
    """
    out = {"nodes": len(nodes_mm), "tetrahedra": len(tets), "problems": []}
    try:
        nodes_mm = v.check_nodes(nodes_mm, "mm")
        tets = v.check_tets(tets, len(nodes_mm))
        tags = v.check_tags(tags, len(tets))
    except v.MeshError as exc:
        out["problems"].append(str(exc))
        return out
    out["bounds"] = np.array([nodes_mm.min(axis=0), nodes_mm.max(axis=0)]) / v.UNITS[units]
    try:
        v.check_size(nodes_mm, units)
    except v.MeshError as exc:
        out["problems"].append(str(exc))
    used = np.zeros(len(nodes_mm), dtype=bool)
    used[tets.ravel()] = True
    out["unused_nodes"] = int((~used).sum())

    p = nodes_mm[tets]
    e = p[:, 1:] - p[:, :1]
    signed = np.einsum("ij,ij->i", e[:, 0], np.cross(e[:, 1], e[:, 2])) / 6.0
    vol = np.abs(signed)
    lengths = np.linalg.norm(p[:, _EDGES[:, 1]] - p[:, _EDGES[:, 0]], axis=2)
    quality = _Q_SCALE * vol / np.sqrt((lengths**2).mean(axis=1)) ** 3
    out["negatively_oriented"] = int((signed < 0).sum())
    out["edge_mm"] = (float(lengths.min()), float(np.median(lengths)), float(lengths.max()))
    out["quality"] = (float(quality.min()), float(np.percentile(quality, 1)), float(np.median(quality)))
    out["poor"] = int((quality < POOR_QUALITY).sum())
    out["tags"] = {int(t): (int((tags == t).sum()), float(vol[tags == t].sum())) for t in np.unique(tags)}

    out["components"], part = v.components(tets, len(nodes_mm))
    out["coincident_nodes"] = len(v.coincident_nodes(nodes_mm[used]))  # pairs
    out["duplicate_tetrahedra"] = len(v.duplicate_tets(tets))
    for check in (lambda: v.check_duplicates(tets), lambda: v.check_connected(nodes_mm, tets, tags)):
        try:
            check()
        except v.MeshError as exc:
            out["problems"].append(str(exc))
    try:
        oriented, _ = v.orient(nodes_mm, tets)
    except v.MeshError as exc:
        out["problems"].append(str(exc))
        oriented = np.where((signed < 0)[:, None], tets[:, [0, 2, 1, 3]], tets)
    shared = _overshared_faces(oriented)
    if shared:
        out["problems"].append(f"{shared} faces belong to more than two tetrahedra (overlapping elements)")
    scalp = outer_faces(oriented)
    q = nodes_mm[scalp]
    out["scalp_triangles"] = len(scalp)
    out["scalp_area_mm2"] = float(0.5 * np.linalg.norm(np.cross(q[:, 1] - q[:, 0], q[:, 2] - q[:, 0]), axis=1).sum())
    return out


def _overshared_faces(tets):
    key = np.sort(tets[:, OUTWARD_FACES].reshape(-1, 3), axis=1)
    _, counts = np.unique(key, axis=0, return_counts=True)
    return int((counts > 2).sum())


def describe(path, units="mm", tag_name=None, names=None):
    """The ``stimfield info`` text for a mesh file.

    Tissue names are the file's physical names, overridden by ``names``
    ({tag: name}); lengths and the bounding box are in ``units``, the unit of
    the file's coordinates.
    """
    f = read_file(path, tag_name)
    table = dict(f.names)
    table.update({int(t): str(n) for t, n in (names or {}).items()})
    figures = mesh_figures(f.points * v.UNITS[units], f.tets, f.tags, units)
    lines = [f"{path}: {figures['nodes']} nodes, {figures['tetrahedra']} tetrahedra"]
    if f.units is not None and f.units != units:
        figures["problems"].insert(0, f"the file states coordinates in {f.units}; read with units={units!r}")
    if "tags" in figures:
        lines.extend(_figure_lines(figures, table, units, f.surfaces))
    if figures["problems"]:
        lines.append("  problems:")
        lines.extend(f"    {p}" for p in figures["problems"])
    else:
        lines.append("  problems: none found")
    return "\n".join(lines)


def _figure_lines(f, names, units, surfaces):
    lo, hi = f["bounds"]
    extent = ", ".join(f"{axis} {a:.4g} .. {b:.4g}" for axis, a, b in zip("xyz", lo, hi))
    lines = [f"  bounding box ({units}): {extent}; {np.linalg.norm(hi - lo):.4g} {units} across"]
    if f["unused_nodes"]:
        lines.append(f"  {f['unused_nodes']} points belong to no tetrahedron (dropped when the mesh is read)")
    total = sum(vol for _, vol in f["tags"].values())
    lines.append(f"  tissue tags: {len(f['tags'])}")
    lines.append("     tag  tetrahedra   volume (cm^3)  name")
    for tag, (count, vol) in f["tags"].items():
        lines.append(f"  {tag:6d}  {count:10d}   {vol / 1e3:13.2f}  {names.get(tag, '')}".rstrip())
    lines.append(f"   total  {f['tetrahedra']:10d}   {total / 1e3:13.2f}")
    if surfaces is not None:
        tags = ", ".join(f"{t} ({surfaces.names[t]})" if t in surfaces.names else str(t)
                         for t in np.unique(surfaces.tags).tolist())
        lines.append(f"  tagged surface triangles: {len(surfaces.tags)}, tags {tags}")
    lines.append(f"  connected parts: {f['components']}; coincident node pairs: {f['coincident_nodes']}; "
                 f"repeated tetrahedra: {f['duplicate_tetrahedra']}")
    lines.append(f"  outer surface (scalp): {f['scalp_triangles']} triangles, {f['scalp_area_mm2'] / 100:.1f} cm^2")
    lo, mid, hi = f["edge_mm"]
    lines.append(f"  edge length: min {lo:.3g} mm, median {mid:.3g} mm, max {hi:.3g} mm")
    qmin, q1, qmed = f["quality"]
    lines.append(f"  shape quality (1 = regular, 0 = flat): min {qmin:.3f}, 1st percentile {q1:.3f}, "
                 f"median {qmed:.3f}; {f['poor']} elements below {POOR_QUALITY}")
    if f["negatively_oriented"]:
        lines.append(f"  {f['negatively_oriented']} tetrahedra are negatively oriented (turned over when read)")
    return lines
