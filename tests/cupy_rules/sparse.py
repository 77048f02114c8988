"""``cupyx.scipy.sparse`` for the shim: CSR, CSC and COO matrices of device arrays, on SciPy.

Only the constructor forms and attributes of cupyx's matrices exist. Index
arrays are int32 and values bool, float32, float64, complex64 or complex128,
as there; a sparse-dense product comes back column-major (Fortran order), as
cuSPARSE returns it.
"""

import numpy as np
import scipy.sparse as sp

from .core import aligned, ndarray, operand, wrap

DTYPES = tuple(np.dtype(d) for d in ("?", "f4", "f8", "c8", "c16"))


def issparse(x):
    return isinstance(x, spmatrix)


def _device(x, what):
    if not isinstance(x, ndarray):
        raise ValueError(f"{what} must be a cupy.ndarray, not {type(x).__name__}")
    return x._a


def _checked(m, dtype):
    dt = m.dtype if dtype is None else np.dtype(dtype)
    if dt not in DTYPES:
        raise ValueError("Only bool, float32, float64, complex64 and complex128 are supported")
    return m if dt == m.dtype else m.astype(dt)


def _from_scipy(m):
    """The shim matrix around the SciPy matrix ``m`` (its index arrays made int32, in place)."""
    fmt = m.format if m.format in FORMATS else "csr"
    m = m.asformat(fmt)
    if fmt == "coo":
        m.row, m.col = aligned(m.row.astype(np.int32, copy=False)), aligned(m.col.astype(np.int32, copy=False))
    else:
        m.indptr = aligned(m.indptr.astype(np.int32, copy=False))
        m.indices = aligned(m.indices.astype(np.int32, copy=False))
    m.data = aligned(m.data)
    out = object.__new__(FORMATS[fmt])
    out._m = _checked(m, None)
    return out


def _construct(fmt, arg1, shape, dtype, copy):
    """A SciPy matrix of ``fmt`` from the constructor forms cupyx accepts."""
    make = getattr(sp, fmt + "_matrix")
    if isinstance(arg1, spmatrix):
        return make(arg1._m, shape=shape, dtype=dtype, copy=copy)
    if sp.issparse(arg1):  # a host matrix: the transfer to the device
        return make(arg1, shape=shape, dtype=dtype, copy=True)
    if isinstance(arg1, ndarray):
        if arg1.ndim != 2:
            raise ValueError("expected a 2-D dense array")
        return make(arg1._a, dtype=dtype)
    if isinstance(arg1, tuple) and len(arg1) == 2 and all(isinstance(s, (int, np.integer)) for s in arg1):
        return make(arg1, dtype="f8" if dtype is None else dtype)
    if isinstance(arg1, tuple) and len(arg1) == 2 and fmt != "csc" and isinstance(arg1[1], tuple):
        data = _device(arg1[0], "data")
        row, col = (_device(a, "row and col") for a in arg1[1])
        return make((data, (row, col)), shape=shape, dtype=dtype, copy=copy)
    if isinstance(arg1, tuple) and len(arg1) == 3 and fmt != "coo":
        data, indices, indptr = (_device(a, "data, indices and indptr") for a in arg1)
        return make((data, indices, indptr), shape=shape, dtype=dtype, copy=copy)
    raise ValueError("Unsupported initializer format")


class spmatrix:
    """A device sparse matrix; the attributes are cupyx's."""

    format = ""
    __array_priority__ = 101
    __array_ufunc__ = None
    _m = None

    def __init__(self, arg1, shape=None, dtype=None, copy=False):
        self._m = _from_scipy(_construct(self.format, arg1, shape, dtype, copy))._m

    def __array__(self, *args, **kwargs):
        raise TypeError("Implicit conversion to a NumPy array is not allowed; use .get() for a SciPy matrix")

    shape = property(lambda self: self._m.shape)
    dtype = property(lambda self: self._m.dtype)
    nnz = property(lambda self: self._m.nnz)
    ndim = property(lambda self: 2)
    data = property(lambda self: wrap(self._m.data), lambda self, v: setattr(self._m, "data", _device(v, "data")))
    T = property(lambda self: self.transpose())

    def get(self, stream=None):
        """A SciPy copy: the explicit transfer to the host."""
        return self._m.copy()

    def transpose(self, axes=None, copy=False):
        return _from_scipy(self._m.transpose())

    def astype(self, t):
        return _from_scipy(_checked(self._m, t).copy())

    def copy(self):
        return _from_scipy(self._m.copy())

    def toarray(self, order=None, out=None):
        return wrap(self._m.toarray(order=order))

    def tocsr(self, copy=False):
        return _from_scipy(self._m.tocsr(copy=copy))

    def tocsc(self, copy=False):
        return _from_scipy(self._m.tocsc(copy=copy))

    def tocoo(self, copy=False):
        return _from_scipy(self._m.tocoo(copy=copy))

    def diagonal(self, k=0):
        return wrap(self._m.diagonal(k))

    def sum(self, axis=None, dtype=None, out=None):
        return wrap(np.asarray(self._m.sum(axis=axis, dtype=dtype)))

    def multiply(self, other):
        return self._product(other, lambda a, b: a.multiply(b))

    def dot(self, other):
        return self @ other

    def __abs__(self):
        return _from_scipy(abs(self._m))

    def __neg__(self):
        return _from_scipy(-self._m)

    def _other(self, other):
        if isinstance(other, spmatrix):
            return other._m
        if sp.issparse(other):
            raise TypeError(f"Unsupported type {type(other)}")
        return operand(other)

    def _product(self, other, op):
        r = op(self._m, self._other(other))
        if sp.issparse(r):
            return _from_scipy(r)
        r = np.asarray(r)
        return wrap(np.asfortranarray(r) if r.ndim == 2 else r)  # cuSPARSE writes dense results column-major

    def __matmul__(self, other):
        if np.isscalar(other):
            raise ValueError("Scalar operands are not allowed, use '*' instead")
        return self._product(other, lambda a, b: a @ b)

    def __rmatmul__(self, other):
        return self._product(other, lambda a, b: b @ a)

    def __mul__(self, other):
        return self._product(other, lambda a, b: a * b if np.isscalar(b) else a @ b)

    def __rmul__(self, other):
        return self._product(other, lambda a, b: b * a if np.isscalar(b) else b @ a)

    def __truediv__(self, other):
        return _from_scipy(self._m / operand(other))

    def __add__(self, other):
        return self._product(other, lambda a, b: a + b)

    __radd__ = __add__

    def __sub__(self, other):
        return self._product(other, lambda a, b: a - b)

    def __rsub__(self, other):
        return self._product(other, lambda a, b: b - a)


class _compressed(spmatrix):
    indices = property(lambda self: wrap(self._m.indices),
                       lambda self, v: setattr(self._m, "indices", _device(v, "indices")))
    indptr = property(lambda self: wrap(self._m.indptr),
                      lambda self, v: setattr(self._m, "indptr", _device(v, "indptr")))
    has_canonical_format = property(lambda self: self._m.has_canonical_format)
    has_sorted_indices = property(lambda self: self._m.has_sorted_indices)

    def sum_duplicates(self):
        self._m.sum_duplicates()

    def sort_indices(self):
        self._m.sort_indices()

    def sorted_indices(self):
        return _from_scipy(self._m.sorted_indices())

    def eliminate_zeros(self):
        self._m.eliminate_zeros()


class csr_matrix(_compressed):
    format = "csr"


class csc_matrix(_compressed):
    format = "csc"


class coo_matrix(spmatrix):
    format = "coo"
    row = property(lambda self: wrap(self._m.row))
    col = property(lambda self: wrap(self._m.col))

    def sum_duplicates(self):
        self._m.sum_duplicates()


FORMATS = {"csr": csr_matrix, "csc": csc_matrix, "coo": coo_matrix}


def diags(diagonals, offsets=0, shape=None, format=None, dtype=None):
    diagonals = _device(diagonals, "diagonals") if isinstance(diagonals, ndarray) else \
        [_device(d, "diagonals") for d in diagonals]
    return _from_scipy(sp.diags(diagonals, offsets, shape=shape, format=format or "csr", dtype=dtype))


def identity(n, dtype="d", format=None):
    return _from_scipy(sp.identity(n, dtype=dtype, format=format or "csr"))
