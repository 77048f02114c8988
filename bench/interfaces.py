"""Field errors at conductivity interfaces: a non-symmetric conductor against a reference 8x finer in volume.

The layered sphere's exact field is tangential, so it never jumps across an
interface. Here it does: an ellipsoidal scalp holds an off-centre ellipsoidal
skull holding an off-centre ellipsoidal brain (Gmsh), conductivities 0.465,
0.01 and 0.275 S/m, with the figure-of-eight coil above. Each mesh is solved
as it is and after uniform refinement (every tetrahedron split into eight),
which discretises the same polyhedral domain. Each field is compared with the
same kind of field on the refined mesh: the element field with the volume mean
of its eight children, a recovered field (a value at the barycentre) with the
mean over the four inner children, whose barycentres average to the parent's.
Errors (relative L2 over the brain) are reported separately for the brain's
outer 6 mm (at the brain-skull interface) and its inside, for the element
field, the SPR and HPR fields with patches across tissues and with
one-tissue patches, and HPR with fits across the interfaces.

    python bench/interfaces.py --sizes 12 8 --csv interfaces.csv

The output (and the CSV, one row per mesh, region and field) names the Gmsh
version and the element sizes; each field's column names its patch layout.
"""

import argparse
import csv
import time

import numpy as np

from stimfield import example
from stimfield.accuracy.report import NAMES
from stimfield.accuracy.spheres import gmsh_regions, gmsh_version
from stimfield.accuracy.study import FIELDS, RECOVERIES
from stimfield.mesh import from_arrays
from stimfield.model import Model
from stimfield.placements import Placements

# (centre, semi-axes) in mm, outside in; tags 3 (scalp), 2 (skull), 1 (brain).
SHELLS = (((0.0, 0.0, 0.0), (95.0, 85.0, 80.0)), ((2.0, 0.0, -3.0), (88.0, 78.0, 73.0)),
          ((5.0, 3.0, -5.0), (80.0, 70.0, 65.0)))
CONDUCTIVITY = {1: 0.275, 2: 0.01, 3: 0.465}
BAND_MM = 6.0  # the brain's outer band, where the interface errors are measured
DIDT = 1e6


def ellipsoids_mesh(size_mm):
    """Nested ellipsoids meshed by Gmsh: nodes (mm), tets, tags (1 = brain)."""
    def add(occ):
        solids = []
        for (cx, cy, cz), (a, b, c) in SHELLS:
            v = occ.addSphere(cx, cy, cz, 1.0)
            occ.dilate([(3, v)], cx, cy, cz, a, b, c)
            solids.append(v)
        return solids

    solid = [4.0 / 3.0 * np.pi * np.prod(axes) for _, axes in SHELLS] + [0.0]
    nodes, tets, region = gmsh_regions(add, -np.diff(solid), size_mm)  # regions outside in
    return nodes, tets, 3 - region


# Red refinement: the four corner tetrahedra and the inner octahedron split along its diagonal 4-9 (local ids:
# 0-3 corners, 4 = mid(0,1), 5 = mid(0,2), 6 = mid(0,3), 7 = mid(1,2), 8 = mid(1,3), 9 = mid(2,3)).
_MIDS = np.array([[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]])
_CHILDREN = np.array([[0, 4, 5, 6], [4, 1, 7, 8], [5, 7, 2, 9], [6, 8, 9, 3],
                      [4, 5, 6, 9], [4, 5, 7, 9], [4, 6, 8, 9], [4, 7, 8, 9]])


def refine(nodes, tets):
    """Every tetrahedron split into eight (children of t are 8 t .. 8 t + 7); edge midpoints shared."""
    edges = np.sort(tets[:, _MIDS].reshape(-1, 2), axis=1)
    unique, inverse = np.unique(edges, axis=0, return_inverse=True)
    mid_ids = len(nodes) + inverse.reshape(-1, 6)
    new_nodes = np.concatenate([nodes, nodes[unique].mean(axis=1)])
    local = np.concatenate([tets, mid_ids], axis=1)  # (m, 10)
    return new_nodes, local[:, _CHILDREN].reshape(-1, 4)


def near_brain_surface(nodes, tets, band_mm=BAND_MM):
    """bool per tetrahedron: its barycentre lies within ``band_mm`` inside the brain ellipsoid's surface
    (distance measured along the ellipsoid's scaled radius)."""
    centre, axes = SHELLS[-1]
    p = nodes[tets].mean(axis=1) - np.asarray(centre)
    rho = np.sqrt(np.sum((p / np.asarray(axes)) ** 2, axis=1))
    return (1.0 - rho) * np.linalg.norm(p, axis=1) / np.maximum(rho, 1e-12) < band_mm


def fields_of(head, coil, placement, fields, tolerance):
    """{field: (n_tet, 3) float64 of the one placement} for each recovery, the matrix and solver shared."""
    base = Model(head, backend="cpu", recovery="none", tolerance=tolerance)
    out = {}
    for name in fields:
        result = base.with_recovery(*RECOVERIES[name]).run(coil, placement, didt=DIDT, progress=False)
        if result.status[0]:
            raise RuntimeError(result.status[0])
        out[name] = np.asarray(result.element_field(0), dtype=np.float64)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=float, nargs="+", default=[10.0, 7.0], help="coarse element sizes, mm")
    parser.add_argument("--tolerance", type=float, default=1e-10)
    parser.add_argument("--fields", nargs="+", choices=FIELDS, default=list(FIELDS))
    parser.add_argument("--csv", default=None, metavar="PATH", help="also write the errors to this CSV file")
    args = parser.parse_args()
    fields = args.fields
    coil = example.make_coil("fig8")
    top = Placements([[0.0, 0.0, 0.08]], [[0.0, 1.0, 0.0]], 0.0075)
    sizes = sorted(args.sizes, reverse=True)
    version = gmsh_version()
    print(f"nested ellipsoids (brain 0.275, skull 0.01, scalp 0.465 S/m) meshed by Gmsh {version} at "
          f"{', '.join(f'{s:g}' for s in sizes)} mm, figure-of-eight 7.5 mm above the top; relative L2 error (%) "
          f"over the brain against the same field on the mesh refined once")
    header = f"{'mesh':>22} {'region':>10} " + " ".join(f"{NAMES[f]:>14}" for f in fields)
    table = []
    for size in sizes:
        start = time.perf_counter()
        nodes, tets, tags = ellipsoids_mesh(size)
        head = from_arrays(nodes, tets, tags, CONDUCTIVITY, units="mm")
        fine_nodes, fine_tets = refine(head.nodes_mm, head.tets)
        fine = from_arrays(fine_nodes, fine_tets, np.repeat(head.tags, 8), CONDUCTIVITY, units="mm")
        coarse = fields_of(head, coil, top, fields, args.tolerance)
        refined = fields_of(fine, coil, top, fields, args.tolerance)
        p = fine.nodes_mm[fine.tets]
        vol = np.abs(np.linalg.det(p[:, 1:] - p[:, :1])).reshape(-1, 8) / 6.0
        weight = vol.sum(axis=1)
        reference = {}
        for f, e in refined.items():
            e = e.reshape(-1, 8, 3)
            if f == "element":  # the element field is a mean over the element: the children's volume mean
                reference[f] = np.einsum("tc,tcj->tj", vol, e) / weight[:, None]
            else:  # a value at the barycentre: the mean over the four inner children (their barycentres' mean)
                reference[f] = e[:, 4:].mean(axis=1)
        near = near_brain_surface(head.nodes_mm, head.tets)
        brain = head.tags == 1
        print(f"\n{head.n_tet} tetrahedra (reference {fine.n_tet}), {int((brain & near).sum())} brain elements in "
              f"the outer {BAND_MM:g} mm, {int((brain & ~near).sum())} inside; {time.perf_counter() - start:.0f} s")
        print(header)
        for region, mask in (("interface", brain & near), ("inside", brain & ~near), ("brain", brain)):
            errors = []
            for f in fields:
                diff = np.sum(weight[mask] * np.sum((coarse[f][mask] - reference[f][mask]) ** 2, axis=1))
                norm = np.sum(weight[mask] * np.sum(reference[f][mask] ** 2, axis=1))
                errors.append(100 * np.sqrt(diff / norm))
                table.append({"gmsh": version, "size_mm": size, "n_tet": head.n_tet, "n_tet_reference": fine.n_tet,
                              "region": region, "field": f, "l2_percent": round(errors[-1], 4)})
            print(f"{f'{size:g} mm':>22} {region:>10} " + " ".join(f"{e:14.2f}" for e in errors), flush=True)
        if args.csv:  # after every mesh, so that a long run keeps what it has measured
            with open(args.csv, "w", newline="") as f:
                writer = csv.DictWriter(f, fieldnames=list(table[0]))
                writer.writeheader()
                writer.writerows(table)


if __name__ == "__main__":
    main()
