"""The CUDA backend's caller code on the shim: :class:`RulesBackend`."""

import importlib

import cupy_rules
from cupy_rules import sparse
from cupy_rules.native import NativeModule
from stimfield.backend import Backend, CudaBackend


class RulesBackend(CudaBackend):
    """A :class:`stimfield.backend.CudaBackend` whose CuPy is the shim and whose build is the CPU one behind it.

    Everything but the array library, the sparse module and the module is the CUDA
    backend's own code (transfers, streams, synchronisation).
    """

    def __init__(self):
        Backend.__init__(self, NativeModule(importlib.import_module("stimfield.cpu")))
        self._cupy = cupy_rules

    @property
    def sparse(self):
        return sparse
