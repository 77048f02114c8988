"""The CPU build presented as the CUDA build: device arrays in, host NumPy arrays refused.

Every array argument (alone or in a list) must be a device array of the shim,
whose NumPy buffer the CPU build then receives; a NumPy array raises TypeError,
as the CUDA build's conversion does for host memory. Classes of the module come
back as proxies whose methods follow the same rule.
"""

import numpy as np

from .core import ndarray


def _arg(v, where):
    if isinstance(v, ndarray):
        return v._a
    if isinstance(v, np.ndarray):
        raise TypeError(f"{where}: a host NumPy array where the CUDA build takes device arrays")
    if isinstance(v, (list, tuple)):
        return type(v)(_arg(x, where) for x in v)
    if isinstance(v, Proxy):
        return v.native
    return v


def _call(fn, where):
    def call(*args, **kwargs):
        return fn(*(_arg(a, where) for a in args), **{k: _arg(v, where) for k, v in kwargs.items()})
    call.__name__ = where
    return call


class Proxy:
    """An object of one of the module's classes, behind the device-array rule."""

    def __init__(self, native, name):
        self.native = native
        self._name = name

    def __getattr__(self, attr):
        value = getattr(self.native, attr)
        return _call(value, f"{self._name}.{attr}") if callable(value) else value


class NativeModule:
    """The module ``ext`` (the CPU build) behind the device-array rule."""

    def __init__(self, ext):
        self._ext = ext

    def __getattr__(self, name):
        value = getattr(self._ext, name)
        if isinstance(value, type):
            return lambda *args, **kwargs: Proxy(_call(value, name)(*args, **kwargs), name)
        return _call(value, name) if callable(value) else value
