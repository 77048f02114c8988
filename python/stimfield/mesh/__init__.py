"""Head models: data and validation, mesh files, generated meshes, topology.

``from_arrays`` and ``read_mesh`` make a validated :class:`HeadMesh`;
``write_mesh`` writes one (with fields) through meshio, with its tissue names,
tagged surfaces (``Surfaces``) and coordinate unit. The generators
(``box_mesh``, ``shells_mesh``, ``ball_mesh``) and the topology helpers
(``node_to_corner_csr``, ``outer_faces``) work on plain arrays. ``Scalp`` is the
outer surface with its smoothed normals, on which coils are placed.
"""

from .generators import ball_mesh, box_mesh, shells_mesh
from .head import HeadMesh, Surfaces, from_arrays
from .io import read_mesh, write_mesh
from .scalp import Scalp
from .topology import node_to_corner_csr, outer_faces
from .validation import MeshError

__all__ = ["HeadMesh", "MeshError", "Scalp", "Surfaces", "ball_mesh", "box_mesh", "from_arrays", "node_to_corner_csr",
           "outer_faces", "read_mesh", "shells_mesh", "write_mesh"]
