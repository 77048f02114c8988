"""Targeting by reciprocity: the target quantity of any coil placement from one solve per target direction.

:class:`Target` selects the tetrahedra and directions and runs the reciprocal
solve; ``target.field(coil, placements)`` scores placements;
:func:`optimize` (``Model.optimize``) searches centres and handle angles on
the scalp. See docs/targeting.md.
"""

from .search import Optimization, optimize
from .target import Target

__all__ = ["Optimization", "Target", "optimize"]
