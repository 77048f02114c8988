import importlib
import shutil
import sys

import pytest

import stimfield


def test_constants(backend):
    m = backend.mod
    assert m.MAX_STAGE_BLOCK == 8
    assert type(m.BLOCK_SIZES) is tuple and m.BLOCK_SIZES == (1, 2, 4, 8)


def test_surface(backend):
    ext = backend.mod._solver_ext
    assert ext.__doc__ is None
    assert "_solver_ext" in ext.__name__
    # The package re-exports exactly the native module's public names.
    public = sorted(n for n in dir(ext) if not n.startswith("_"))
    assert sorted(backend.mod.__all__) == public
    assert all(getattr(backend.mod, n) is getattr(ext, n) for n in public)
    assert backend.mod.p1_gradients.__doc__.rstrip().endswith(
        "P1 basis-function gradients (n_tet, 4, 3) in 1/m and element volumes in m^3, from node "
        "coordinates in millimetres; writes into caller-allocated g/vols."
    )


def test_cuda_package_without_native_module(tmp_path, monkeypatch):
    # A package built without nvcc has no stimfield/cuda/_solver_ext.
    pkg = tmp_path / "nocuda_pkg"
    (pkg / "cuda").mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    shutil.copy(stimfield.__path__[0] + "/cuda/__init__.py", pkg / "cuda" / "__init__.py")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "nocuda_pkg", raising=False)
    with pytest.raises(ImportError, match=r"^stimfield\.cuda is unavailable: this stimfield was built "
                       r"without the CUDA toolkit \(nvcc\)$"):
        importlib.import_module("nocuda_pkg.cuda")

