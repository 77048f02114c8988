"""An array library with CuPy's rules on NumPy, and the CPU build behind it as a "CUDA" build.

It lets the caller layer's CUDA path (the code that a :class:`stimfield.backend.CudaBackend`
runs) execute on a machine without a GPU, with the mistakes a real GPU run would
punish turned into errors:

- device arrays (:class:`ndarray`) refuse implicit conversion to NumPy (``__array__``
  raises TypeError); ``.get()`` and ``asnumpy`` convert explicitly;
- operations refuse NumPy array operands (scalars, NumPy's included, are fine);
  NumPy's functions and ufuncs refuse device arrays (stricter than CuPy, which
  takes them through ``__array_function__``: code for both backends calls the
  backend's ``xp``);
- only names CuPy has exist, in the array module and in the sparse module
  (:mod:`cupy_rules.sparse`, after ``cupyx.scipy.sparse``), whose sparse-dense
  products come back column-major, as cuSPARSE's do;
- the native module (:mod:`cupy_rules.native`) refuses host NumPy arrays, as the
  CUDA build does, and hands the CPU build the buffers of device arrays.

Allocations start at 256-byte boundaries, as CuPy's memory pool's do.
"""

from . import cuda, linalg  # noqa: F401
from .core import (  # noqa: F401
    all, any, arange, array, asarray, ascontiguousarray, asnumpy, concatenate, cumsum, empty, full, isscalar,
    mean, ndarray, ones, sqrt, stack, zeros, zeros_like, empty_like, where, maximum, abs, sum, float32, float64,
    int32, int64, uint8, bool_, dtype,
)
