"""The CPU build of the native module: same surface as ``stimfield.cuda``, on host arrays.

Work is enqueued on streams and runs asynchronously, as on a GPU; use
``runtime.stream_synchronize`` or ``runtime.device_synchronize`` before reading
outputs.
"""

from . import _solver_ext, runtime
from ._solver_ext import *  # noqa: F401,F403

__all__ = [name for name in dir(_solver_ext) if not name.startswith("_")]
