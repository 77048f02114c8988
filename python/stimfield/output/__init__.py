"""Results to files: one placement's fields to a mesh file, a whole run to one run file.

``write_fields`` writes a head with element and node fields through meshio
(Gmsh ``.msh``, ``.vtu``: files Gmsh and ParaView open). ``RunWriter`` streams
a run (placements, summaries, moments, attributes and, optionally, every
placement's fields) to one ``.npz`` or HDF5 file; ``load_run`` reads it back.
"""

from .fields import write_fields
from .runfile import FieldSeries, RunData, RunWriter, load_run

__all__ = ["FieldSeries", "RunData", "RunWriter", "load_run", "write_fields"]
