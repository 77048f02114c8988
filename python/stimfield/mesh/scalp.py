"""The scalp: the outer boundary of a head model with smoothed outward normals, where coils are placed."""

import numpy as np

from ..backend import get_backend
from .topology import node_to_corner_csr, outer_faces


class Scalp:
    """Outer boundary triangles of a head model and their smoothed unit normals.

    ``tris``: int32 (n_tri, 3) mesh node indices, wound outward. ``normals``:
    float64 (n_tri, 3) unit outward normals, smoothed over the neighbouring
    triangles by the native ``skin_normals``. ``a``, ``b``, ``c`` (the
    triangles' vertices, metres) and ``tnorm`` are the same data as arrays of
    the backend, ready for ``place_transforms``.
    """

    def __init__(self, mesh, backend="auto"):
        be = self.backend = get_backend(backend)
        self.tris = outer_faces(mesh.tets)
        ptr, idx = node_to_corner_csr(self.tris, mesh.n_nodes)
        tnorm = be.empty((len(self.tris), 3), "float64")
        # The native call synchronises the stream before it returns.
        be.ext.skin_normals(be.asarray(mesh.nodes_mm, "float64"), be.asarray(self.tris), be.asarray(ptr),
                            be.asarray(idx), tnorm, be.stream)
        self.tnorm = tnorm
        self.normals = be.to_host(tnorm)
        corners = mesh.nodes_m[self.tris]
        self.a, self.b, self.c = (be.asarray(corners[:, i], "float64") for i in range(3))

    def __len__(self):
        return len(self.tris)

    def __repr__(self):
        return f"<Scalp {len(self)} triangles on {self.backend.name}>"
