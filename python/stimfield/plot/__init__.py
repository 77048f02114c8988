"""Pictures (matplotlib, the ``[plot]`` extra; drawn off screen with the Agg backend).

``field_figure`` / ``save_field_picture``: |E| of one placement on a
cross-section through the coil centre and on the scalp (or a tissue's outer
surface) seen from the coil, with the coil and its handle drawn.
``convergence_figure``: errors against mesh size for the accuracy report.
"""

from .convergence import convergence_figure
from .fields import field_figure, save_field_picture

__all__ = ["convergence_figure", "field_figure", "save_field_picture"]
