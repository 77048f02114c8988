"""What a head mesh holds, how good its elements are and what would stop a simulation (``stimfield info``)."""

import numpy as np

from . import validation as v
from .io import read_arrays
from .topology import OUTWARD_FACES, outer_faces

# Shape quality q = 6 sqrt(2) V / l_rms^3: 1 for the regular tetrahedron, 0 for a flat one.
_Q_SCALE = 6.0 * np.sqrt(2.0)
POOR_QUALITY = 0.1  # elements below this are counted as poor
_EDGES = np.array([[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]])


def mesh_figures(nodes_mm, tets, tags):
    """A dict of figures and a list ``problems`` (messages of the checks a simulation would fail)."""
    out = {"nodes": len(nodes_mm), "tetrahedra": len(tets), "problems": []}
    try:
        nodes_mm = v.check_nodes(nodes_mm, "mm")
        tets = v.check_tets(tets, len(nodes_mm))
        tags = v.check_tags(tags, len(tets))
    except v.MeshError as exc:
        out["problems"].append(str(exc))
        return out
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
    """The ``stimfield info`` text for a mesh file."""
    points, tets, tags = read_arrays(path, tag_name)
    f = mesh_figures(np.asarray(points, dtype=np.float64) * v.UNITS[units], tets, tags)
    lines = [f"{path}: {f['nodes']} nodes, {f['tetrahedra']} tetrahedra"]
    if "tags" in f:
        if f["unused_nodes"]:
            lines.append(f"  {f['unused_nodes']} points belong to no tetrahedron (dropped when the mesh is read)")
        total = sum(vol for _, vol in f["tags"].values())
        lines.append(f"  tissue tags: {len(f['tags'])}")
        lines.append("     tag  tetrahedra   volume (cm^3)")
        for tag, (count, vol) in f["tags"].items():
            lines.append(f"  {tag:6d}  {count:10d}   {vol / 1e3:13.2f}")
        lines.append(f"   total  {f['tetrahedra']:10d}   {total / 1e3:13.2f}")
        lines.append(f"  outer surface (scalp): {f['scalp_triangles']} triangles, {f['scalp_area_mm2'] / 100:.1f} cm^2")
        lo, mid, hi = f["edge_mm"]
        lines.append(f"  edge length: min {lo:.3g} mm, median {mid:.3g} mm, max {hi:.3g} mm")
        qmin, q1, qmed = f["quality"]
        lines.append(f"  shape quality (1 = regular, 0 = flat): min {qmin:.3f}, 1st percentile {q1:.3f}, "
                     f"median {qmed:.3f}; {f['poor']} elements below {POOR_QUALITY}")
        if f["negatively_oriented"]:
            lines.append(f"  {f['negatively_oriented']} tetrahedra are negatively oriented (turned over when read)")
    if f["problems"]:
        lines.append("  problems:")
        lines.extend(f"    {p}" for p in f["problems"])
    else:
        lines.append("  problems: none found")
    return "\n".join(lines)
