"""The head model: a validated tetrahedral mesh with a tissue tag and a conductivity per tetrahedron."""

from dataclasses import dataclass, field, replace
from typing import NamedTuple

import numpy as np

from . import validation as v


class Surfaces(NamedTuple):
    """Tagged surface triangles of a head model (a Gmsh file's physical surfaces): kept to be written back.

    ``triangles`` int32 (n, 3) node indices of the head, ``tags`` int32 (n,)
    physical tag per triangle, ``names`` {tag: name} of the tags that have one.
    """

    triangles: np.ndarray
    tags: np.ndarray
    names: dict


@dataclass(frozen=True, eq=False)
class HeadMesh:
    """A validated head model; make it with :func:`from_arrays` or :func:`stimfield.mesh.read_mesh`.

    ``nodes_mm``: float64 (n_nodes, 3), millimetres (the unit of the native
    entry points). ``tets``: int32 (n_tet, 4), C-contiguous, 16-byte aligned,
    every tetrahedron positively oriented. ``tags``: int32 (n_tet,) tissue tag
    per tetrahedron. ``conductivity``: {tag: S/m} for every tag present.
    ``n_reoriented``: how many tetrahedra of the input were turned over
    (two corners swapped) to orient them positively. Node and tetrahedron order
    are the caller's. ``source_nodes``: for a mesh read from a file that had
    points in no tetrahedron, the file index of each node kept (else None).
    ``units``: the unit of the coordinates the mesh was given in ("mm" or
    "m"); files written from it use the same unit, so that fields overlay the
    input. ``names``: {tag: tissue name} for the tags that have one (from a
    file's physical names or :meth:`with_names`). ``surfaces``: the tagged
    surface triangles of the file the mesh was read from (:class:`Surfaces`), or
    None; they take no part in a simulation and are written back with it.
    """

    nodes_mm: np.ndarray
    tets: np.ndarray
    tags: np.ndarray
    conductivity: dict
    n_reoriented: int = 0
    source_nodes: np.ndarray = None
    units: str = "mm"
    names: dict = field(default_factory=dict)
    surfaces: Surfaces = None
    _sigma: np.ndarray = field(default=None, repr=False)

    @property
    def nodes_m(self):
        return self.nodes_mm * 1e-3

    @property
    def n_nodes(self):
        return len(self.nodes_mm)

    @property
    def n_tet(self):
        return len(self.tets)

    @property
    def sigma(self):
        """Conductivity of every tetrahedron, float64 (n_tet,), S/m."""
        if self._sigma is None:
            keys = np.array(sorted(self.conductivity), dtype=np.int64)
            values = np.array([self.conductivity[k] for k in keys])
            object.__setattr__(self, "_sigma", values[np.searchsorted(keys, self.tags)])
        return self._sigma

    def with_conductivity(self, conductivity):
        """The same mesh with another {tag: S/m} table (checked against the tags)."""
        return replace(self, conductivity=v.check_conductivity(conductivity, self.tags), _sigma=None)

    def with_names(self, names):
        """The same mesh with the tissue names ``names`` ({tag: name}) added to (and overriding) its own."""
        table = dict(self.names)
        for tag, name in dict(names).items():
            table[int(tag)] = str(name)
        return replace(self, names=table)

    def tissue_name(self, tag):
        """The name of tissue ``tag``, or "tag <n>" when it has none."""
        return self.names.get(int(tag)) or f"tag {int(tag)}"

    def __repr__(self):
        return (f"HeadMesh({self.n_nodes} nodes, {self.n_tet} tetrahedra, tags {sorted(self.conductivity)}"
                f"{f', {self.n_reoriented} reoriented' if self.n_reoriented else ''})")


def from_arrays(nodes, tets, tags, conductivity, *, units, allow_disconnected=False):
    """A validated :class:`HeadMesh` from arrays.

    ``nodes`` (n_nodes, 3) in ``units`` ("m" or "mm", no default: say which);
    ``tets`` (n_tet, 4) node indices; ``tags`` (n_tet,) integer tissue tag per
    tetrahedron; ``conductivity`` a mapping {tag: S/m} covering every tag.
    Negatively oriented tetrahedra are turned over (counted in
    ``n_reoriented``); everything else that is wrong raises
    :class:`~stimfield.mesh.MeshError` naming how many items and which:
    shapes, indices out of range, a size that only a unit mistake explains
    (less than 5 mm or more than 5 m across), nodes in no tetrahedron,
    degenerate or repeated tetrahedra, tags without a positive conductivity,
    and (unless ``allow_disconnected``) coincident nodes or parts that share
    no node with the rest.
    """
    return validated(nodes, tets, tags, conductivity, units, allow_disconnected)


def validated(nodes, tets, tags, conductivity, units, allow_disconnected, numbering=v.ARRAYS):
    """:func:`from_arrays`, naming tetrahedra and nodes in messages by ``numbering``."""
    nodes_mm = v.check_nodes(nodes, units, numbering)
    v.check_size(nodes_mm, units)
    tets = v.check_tets(tets, len(nodes_mm), numbering)
    tags = v.check_tags(tags, len(tets))
    table = v.check_conductivity(conductivity, tags)
    v.check_unused(tets, len(nodes_mm))
    tets, n_turned = v.orient(nodes_mm, tets, numbering)
    v.check_duplicates(tets, numbering)
    if not allow_disconnected:
        v.check_connected(nodes_mm, tets, tags, numbering)
    return HeadMesh(nodes_mm, v.int32_rows(tets), tags, table, n_turned, units=units)
