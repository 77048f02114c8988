import importlib
import os

import pytest

from dlpack_cuda import as_cuda


class Backend:
    """One build of _solver_ext and how to hand it arrays."""

    def __init__(self, name, mod, wrap, foreign):
        self.name = name
        self.mod = mod
        self.wrap = wrap  # NumPy array -> an array this build accepts
        self.foreign = foreign  # NumPy array -> an array of the other device


def _load(name):
    if name == "cpu":
        return Backend("cpu", importlib.import_module("stimfield.cpu"), lambda a: a, as_cuda)
    try:
        mod = importlib.import_module("stimfield.cuda")
    except ImportError as exc:
        if os.environ.get("STIMFIELD_REQUIRE_CUDA") == "1":
            raise
        pytest.skip(f"no CUDA build: {exc}")
    return Backend("cuda", mod, as_cuda, lambda a: a)


@pytest.fixture(params=["cpu", "cuda"])
def backend(request):
    """Each build in turn; the CUDA build only converts and validates here, it never runs work."""
    return _load(request.param)


@pytest.fixture
def cpu():
    return importlib.import_module("stimfield.cpu")

