"""stimfield: the electric field a magnetic stimulation coil induces in a tetrahedral head model.

Backends: ``stimfield.cpu`` (host arrays, runs anywhere) and ``stimfield.cuda``
(CUDA device arrays, needs an NVIDIA GPU to run work). Neither is imported here:
the names below load their module when first used, and a native build is
loaded only when a backend is made.
"""

import importlib

__version__ = "0.1.0"

# Public name -> the submodule that defines it.
_PUBLIC = {
    "get_backend": "backend",
    "HeadMesh": "mesh", "MeshError": "mesh", "Scalp": "mesh", "from_arrays": "mesh", "read_mesh": "mesh",
    "write_mesh": "mesh",
    "DipoleCoil": "coil", "single_dipole": "coil", "circular_coil": "coil", "figure_of_eight": "coil",
    "load_coil": "coil", "save_coil": "coil", "coil_frames": "coil",
    "Model": "model", "Placements": "placements", "read_placements": "placements", "RunResult": "results",
    "MomentTree": "moments",
    "write_sample_head": "sample",
    "Target": "targeting",
    "write_fields": "output", "RunWriter": "output", "RunData": "output", "load_run": "output",
}

__all__ = sorted(_PUBLIC)


def __getattr__(name):
    if name in _PUBLIC:
        value = getattr(importlib.import_module(f"{__name__}.{_PUBLIC[name]}"), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_PUBLIC))
