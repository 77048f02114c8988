"""The CUDA build of the native module: same surface as ``stimfield.cpu``, on CUDA device arrays.

Importing needs no GPU; argument conversion and validation work without one.
"""

import importlib.util

if importlib.util.find_spec(__name__ + "._solver_ext") is None:
    raise ImportError("stimfield.cuda is unavailable: this stimfield was built without the CUDA toolkit (nvcc)")

from . import _solver_ext  # noqa: E402
from ._solver_ext import *  # noqa: E402,F401,F403

__all__ = [name for name in dir(_solver_ext) if not name.startswith("_")]
