"""The cupy_rules shim keeps CuPy's rules, so that the caller code that passes on it keeps them too."""

import numpy as np
import pytest

import cupy_rules as xp
from cupy_rules import sparse
from cupy_rules.core import ALIGN


def _device():
    return xp.arange(6, dtype=np.float64)


HOST = np.arange(6, dtype=np.float64)
EYE = sparse.identity(6)


@pytest.mark.parametrize("misuse, error", [
    (lambda d: np.asarray(d), TypeError),
    (lambda d: np.concatenate([d]), TypeError),
    (lambda d: d + HOST, TypeError),
    (lambda d: HOST * d, TypeError),
    (lambda d: d < HOST, TypeError),
    (lambda d: d.__setitem__(slice(None), HOST), TypeError),
    (lambda d: xp.maximum(d, HOST), TypeError),
    (lambda d: xp.ascontiguousarray(HOST), TypeError),
    (lambda d: xp.linalg.norm(HOST), TypeError),
    (lambda d: EYE @ HOST, TypeError),
    (lambda d: sparse.csr_matrix((HOST, np.arange(6, dtype=np.int32), np.arange(7, dtype=np.int32))), ValueError),
    (lambda d: sparse.csr_matrix(np.eye(6)), ValueError),
    (lambda d: sparse.csr_matrix((d.astype(np.int32), d.astype(np.int32), xp.arange(7))), ValueError),
    (lambda d: xp.asfarray, AttributeError),
    (lambda d: sparse.lil_matrix, AttributeError),
    (lambda d: EYE.getrow, AttributeError),
], ids=["np.asarray", "numpy function", "add host", "host multiplies", "compare host", "set from host",
        "function of host", "ascontiguousarray of host", "norm of host", "sparse times host",
        "sparse from host arrays", "sparse from host dense", "integer sparse values", "name NumPy only",
        "sparse format", "sparse attribute"])
def test_host_arrays_and_foreign_names_are_refused(misuse, error):
    with pytest.raises(error):
        misuse(_device())


def test_transfers_are_explicit_copies():
    host = np.arange(4.0)
    d = xp.asarray(host)
    host[0] = 9.0
    assert d.get().tolist() == [0.0, 1.0, 2.0, 3.0]
    back = xp.asnumpy(d)
    back[1] = 9.0
    assert float(d[1]) == 1.0
    assert xp.empty(3, np.float32).__cuda_array_interface__["data"][0] % ALIGN == 0


def test_sparse_matrices_hold_int32_indices_and_dense_products_are_column_major():
    m = sparse.csr_matrix(xp.asarray(np.array([[2.0, -1.0, 0.0], [-1.0, 2.0, -1.0], [0.0, -1.0, 2.0]])))
    assert m.indices.dtype == np.int32 and m.indptr.dtype == np.int32
    assert m.T.format == "csc"
    block = m @ xp.ones((3, 2))
    assert block.flags.f_contiguous and not block.flags.c_contiguous
    np.testing.assert_array_equal(block.get(), [[1.0, 1.0], [0.0, 0.0], [1.0, 1.0]])
    assert (m @ xp.ones(3)).flags.c_contiguous


def test_the_module_takes_device_arrays_only(rules_backend):
    be = rules_backend
    m = sparse.csr_matrix(xp.asarray(np.array([[4.0, -1.0], [-1.0, 4.0]], dtype=np.float32)))
    dinv = be.empty(2, np.float32)
    with pytest.raises(TypeError, match="l1_dinv: a host NumPy array"):
        be.ext.l1_dinv(m.indptr, m.indices, m.data.get(), dinv, be.stream)
    be.ext.l1_dinv(m.indptr, m.indices, m.data, dinv, be.stream)
    be.synchronize()
    np.testing.assert_array_equal(be.to_host(dinv), np.float32([0.2, 0.2]))
    vcycle = be.ext.NativeVCycle()
    with pytest.raises(TypeError, match="NativeVCycle.set_coarse: a host NumPy array"):
        vcycle.set_coarse(np.eye(2, dtype=np.float32))
