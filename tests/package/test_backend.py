"""Backend selection and the operations caller code runs through."""

import sys
import types

import numpy as np
import pytest

from stimfield import backend as backend_module
from stimfield.backend import Backend, get_backend, gpu_present


def test_l1_dinv_through_the_backend(running_backend):
    be = running_backend
    # Rows [4, -1, -1] and [-4, 1] (diagonal first) and an empty row, as in the l1 scaling's worked cases.
    indptr = be.asarray([0, 3, 5, 5], dtype=np.int32)
    indices = be.asarray([0, 1, 2, 1, 0], dtype=np.int32)
    data = be.asarray([4, -1, -1, -4, 1], dtype=np.float32)
    dinv = be.empty(3, np.float32)
    stream = be.new_stream()
    try:
        be.ext.l1_dinv(indptr, indices, data, dinv, stream)
        be.synchronize(stream)
    finally:
        be.destroy_stream(stream)
    np.testing.assert_array_equal(be.to_host(dinv), np.float32([1 / 6, -1 / 5, 1]))


def test_names():
    assert get_backend("cpu").name == "cpu"
    be = get_backend("cpu")
    assert get_backend(be) is be
    with pytest.raises(ValueError, match="backend must be one of"):
        get_backend("gpu")
    if gpu_present():
        assert get_backend("auto").name == "cuda"
    else:
        assert get_backend("auto").name == "cpu"
        with pytest.raises((RuntimeError, ImportError)):
            get_backend("cuda")



def _no_device():
    raise RuntimeError("cudaErrorNoDevice")


@pytest.mark.parametrize("device_count, cuda_build, expected", [
    (lambda: 1, True, "cuda"),
    (lambda: 0, True, "cpu"),        # CuPy without a GPU
    (_no_device, True, "cpu"),       # CuPy without a driver
    (None, True, "cpu"),             # no CuPy
    (lambda: 1, False, "cpu"),       # a GPU, but stimfield built without nvcc
])
def test_auto_picks_cuda_only_with_cupy_a_gpu_and_the_build(monkeypatch, device_count, cuda_build, expected):
    cupy = None if device_count is None else types.SimpleNamespace(
        cuda=types.SimpleNamespace(runtime=types.SimpleNamespace(getDeviceCount=device_count)))
    monkeypatch.setitem(sys.modules, "cupy", cupy)

    class FakeCuda(Backend):
        name = "cuda"

        def __init__(self):
            if not cuda_build:
                raise ImportError("stimfield.cuda is unavailable")

    monkeypatch.setattr(backend_module, "CudaBackend", FakeCuda)
    assert get_backend("auto").name == expected
