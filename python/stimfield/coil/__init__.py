"""Coils: models made of magnetic point dipoles, coil files, and placement on the scalp.

A :class:`DipoleCoil` holds positions (m) and moments (A m^2 per A). Generators
(``single_dipole``, ``circular_coil``, ``figure_of_eight``) build models in the
coil's own frame; ``save_coil`` / ``load_coil`` read and write the coil file
(NPZ or plain text, see ``stimfield.coil.files``); ``coil_frames`` places the
coil frame on a scalp, and ``coil.transformed(frame)`` moves the dipoles into
head coordinates. ``dadt_inputs`` gives the arrays that ``dadt_nbody`` takes.
"""

from .files import load_coil, save_coil
from .generators import circular_coil, figure_of_eight, single_dipole, winding_dipoles
from .model import DipoleCoil, dadt_inputs
from .placement import coil_frames

__all__ = ["DipoleCoil", "circular_coil", "coil_frames", "dadt_inputs", "figure_of_eight", "load_coil", "save_coil",
           "single_dipole", "winding_dipoles"]
