import os

import pytest

from dlpack_cuda import as_cuda
from stimfield.backend import CpuBackend, CudaBackend, get_backend


class BuildUnderTest:
    """A stimfield backend plus how tests hand NumPy arrays to its build.

    ``mod`` is the native module; ``wrap`` turns a NumPy array into one this build
    accepts, ``foreign`` into one of the other device. Everything else (``xp``,
    ``synchronize``, ...) comes from the backend.
    """

    def __init__(self, backend, wrap, foreign):
        self.backend = backend
        self.name = backend.name
        self.mod = backend.ext
        self.wrap = wrap
        self.foreign = foreign

    def __getattr__(self, attr):
        return getattr(self.backend, attr)


def _load(name):
    if name == "cpu":
        return BuildUnderTest(CpuBackend(), lambda a: a, as_cuda)
    try:
        be = CudaBackend()
    except ImportError as exc:
        if os.environ.get("STIMFIELD_REQUIRE_CUDA") == "1":
            raise
        pytest.skip(f"no CUDA build: {exc}")
    return BuildUnderTest(be, as_cuda, lambda a: a)


@pytest.fixture(params=["cpu", "cuda"])
def backend(request):
    """Each build in turn; the CUDA build only converts and validates here, it never runs work."""
    return _load(request.param)


@pytest.fixture(params=["cpu", "cuda"])
def running_backend(request):
    """Each build that can run work here: the CPU build, and the CUDA build only with CuPy and a GPU."""
    if request.param == "cpu":
        return CpuBackend()
    try:
        return get_backend("cuda")
    except (ImportError, RuntimeError) as exc:
        pytest.skip(f"cannot run the CUDA build here: {exc}")


@pytest.fixture
def cpu():
    return CpuBackend().ext


@pytest.fixture
def rules_backend():
    """The CUDA backend's caller code on ``cupy_rules`` (CuPy's rules on NumPy, the CPU build behind them): the
    GPU path of the package, run on any machine."""
    from cupy_rules.backend import RulesBackend

    return RulesBackend()
