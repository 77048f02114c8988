"""``cupy.linalg``: the one function the package uses."""

import numpy as np

from .core import ndarray, unwrap, wrap


def norm(x, ord=None, axis=None, keepdims=False):
    if not isinstance(x, ndarray):
        raise TypeError(f"Unsupported type {type(x)}")
    return wrap(np.asarray(np.linalg.norm(unwrap(x), ord=ord, axis=axis, keepdims=keepdims)))
