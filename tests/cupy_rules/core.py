"""Device arrays with CuPy's rules, held in NumPy arrays at 256-byte boundaries."""

import numpy as np

ALIGN = 256  # bytes: CuPy's memory pool hands out blocks at this alignment
IMPLICIT = ("Implicit conversion to a NumPy array is not allowed. "
            "Please use `.get()` to construct a NumPy array explicitly.")

float32, float64, int32, int64, uint8, bool_ = np.float32, np.float64, np.int32, np.int64, np.uint8, np.bool_
dtype = np.dtype


def _alloc(shape, dt, order="C"):
    dt = np.dtype(dt)
    shape = (int(shape),) if np.isscalar(shape) else tuple(int(s) for s in shape)
    nbytes = int(np.prod(shape, dtype=np.int64)) * dt.itemsize
    raw = np.empty(nbytes + ALIGN, dtype=np.uint8)
    start = -raw.ctypes.data % ALIGN
    return raw[start:start + nbytes].view(dt).reshape(shape, order=order)


def aligned(a):
    """``a``, or an aligned copy of it when it owns its data elsewhere (views keep their offset, as on a GPU)."""
    a = np.asarray(a)
    if a.base is None and a.ctypes.data % ALIGN:
        out = _alloc(a.shape, a.dtype, "F" if a.flags.f_contiguous and not a.flags.c_contiguous else "C")
        out[...] = a
        a = out
    return a


def wrap(a):
    """A device array around the NumPy result ``a`` (see ``aligned``)."""
    a = aligned(a)
    arr = object.__new__(ndarray)
    arr._a = a
    return arr


def unwrap(x):
    return x._a if isinstance(x, ndarray) else x


def operand(x):
    """``x`` as an operand of a device operation: device arrays and scalars only, as CuPy takes."""
    if isinstance(x, ndarray):
        return x._a
    if isinstance(x, (bool, int, float, complex, np.generic)):
        return x
    raise TypeError(f"Unsupported type {type(x)}")


def _index(key):
    if isinstance(key, tuple):
        return tuple(_index(k) for k in key)
    return unwrap(key)


def _result(r):
    return wrap(r) if isinstance(r, (np.ndarray, np.generic)) else r


def _binary(op):
    def forward(self, other):
        return wrap(op(self._a, operand(other)))

    def reflected(self, other):
        return wrap(op(operand(other), self._a))

    def inplace(self, other):
        op(self._a, operand(other), out=self._a)
        return self

    return forward, reflected, inplace


class ndarray:
    """A CuPy-like device array; see the package docstring for the rules it keeps."""

    __array_priority__ = 100
    __array_ufunc__ = None  # NumPy hands a mixed operation back to this class, which refuses it
    __hash__ = None

    def __init__(self, shape, dtype=float, order="C"):
        self._a = _alloc(shape, dtype, order)

    def __array__(self, *args, **kwargs):
        raise TypeError(IMPLICIT)

    @property
    def __cuda_array_interface__(self):
        a = self._a
        return {"shape": a.shape, "typestr": a.dtype.str, "data": (a.ctypes.data, False), "version": 3,
                "strides": None if a.flags.c_contiguous else a.strides}

    shape = property(lambda self: self._a.shape)
    dtype = property(lambda self: self._a.dtype)
    ndim = property(lambda self: self._a.ndim)
    size = property(lambda self: self._a.size)
    itemsize = property(lambda self: self._a.itemsize)
    nbytes = property(lambda self: self._a.nbytes)
    strides = property(lambda self: self._a.strides)
    flags = property(lambda self: self._a.flags)
    T = property(lambda self: wrap(self._a.T))

    def get(self, stream=None, order="C", out=None):
        """A NumPy copy: the explicit transfer to the host."""
        if out is not None:
            out[...] = self._a
            return out
        return np.array(self._a, order=order)

    def set(self, arr, stream=None):
        if not isinstance(arr, np.ndarray):
            raise TypeError(f"Only numpy.ndarray can be set to cupy.ndarray, not {type(arr)}")
        self._a[...] = arr

    def __repr__(self):
        return "device" + repr(self._a)[5:]

    def __len__(self):
        return len(self._a)

    def __iter__(self):
        if self.ndim == 0:
            raise TypeError("iteration over a 0-d array")
        return (wrap(self._a[i]) for i in range(len(self._a)))

    def __getitem__(self, key):
        return wrap(self._a[_index(key)])

    def __setitem__(self, key, value):
        self._a[_index(key)] = operand(value)

    def __bool__(self):
        return bool(self._a)

    def __int__(self):
        return int(self._a)

    def __float__(self):
        return float(self._a)

    def __complex__(self):
        return complex(self._a)

    def __neg__(self):
        return wrap(-self._a)

    def __pos__(self):
        return wrap(+self._a)

    def __abs__(self):
        return wrap(abs(self._a))

    def __invert__(self):
        return wrap(~self._a)

    def __eq__(self, other):
        return wrap(self._a == operand(other))

    def __ne__(self, other):
        return wrap(self._a != operand(other))

    def __lt__(self, other):
        return wrap(self._a < operand(other))

    def __le__(self, other):
        return wrap(self._a <= operand(other))

    def __gt__(self, other):
        return wrap(self._a > operand(other))

    def __ge__(self, other):
        return wrap(self._a >= operand(other))

    __add__, __radd__, __iadd__ = _binary(np.add)
    __sub__, __rsub__, __isub__ = _binary(np.subtract)
    __mul__, __rmul__, __imul__ = _binary(np.multiply)
    __truediv__, __rtruediv__, __itruediv__ = _binary(np.true_divide)
    __floordiv__, __rfloordiv__, __ifloordiv__ = _binary(np.floor_divide)
    __mod__, __rmod__, __imod__ = _binary(np.remainder)
    __pow__, __rpow__, __ipow__ = _binary(np.power)
    __and__, __rand__, __iand__ = _binary(np.bitwise_and)
    __or__, __ror__, __ior__ = _binary(np.bitwise_or)
    __xor__, __rxor__, __ixor__ = _binary(np.bitwise_xor)
    __matmul__, __rmatmul__, _ = _binary(np.matmul)

    def astype(self, dtype, order="K", casting=None, subok=None, copy=True):
        return wrap(self._a.astype(dtype, order=order, copy=copy))

    def copy(self, order="C"):
        return wrap(self._a.copy(order=order))

    def fill(self, value):
        self._a.fill(operand(value))

    def view(self, dtype=None):
        return wrap(self._a.view(dtype))

    def reshape(self, *shape, order="C"):
        return wrap(self._a.reshape(*shape, order=order))

    def item(self):
        return self._a.item()

    def tolist(self):
        return self._a.tolist()


def _method(name):
    def method(self, *args, **kwargs):
        return _result(getattr(self._a, name)(*(operand(a) if isinstance(a, np.ndarray) else unwrap(a)
                                                 for a in args),
                                               **{k: unwrap(v) for k, v in kwargs.items()}))
    method.__name__ = name
    return method


for _name in ("ravel", "flatten", "transpose", "swapaxes", "squeeze", "sum", "mean", "max", "min", "prod", "any",
              "all", "argmax", "argmin", "cumsum", "nonzero", "diagonal", "dot", "clip", "conj", "take", "repeat",
              "sort", "argsort", "round", "var", "std"):
    setattr(ndarray, _name, _method(_name))


# Creation -----------------------------------------------------------------------------------------

def empty(shape, dtype=float, order="C"):
    return wrap(_alloc(shape, dtype, order))


def zeros(shape, dtype=float, order="C"):
    out = _alloc(shape, dtype, order)
    out[...] = 0
    return wrap(out)


def ones(shape, dtype=float, order="C"):
    out = _alloc(shape, dtype, order)
    out[...] = 1
    return wrap(out)


def full(shape, fill_value, dtype=None, order="C"):
    fill_value = operand(fill_value)
    out = _alloc(shape, np.result_type(fill_value) if dtype is None else dtype, order)
    out[...] = fill_value
    return wrap(out)


def _like(a):
    if not isinstance(a, ndarray):
        raise TypeError(f"Unsupported type {type(a)}")
    return a._a


def empty_like(a, dtype=None):
    return empty(a.shape, _like(a).dtype if dtype is None else dtype)


def zeros_like(a, dtype=None):
    return zeros(a.shape, _like(a).dtype if dtype is None else dtype)


def arange(start, stop=None, step=1, dtype=None):
    return wrap(np.arange(start, stop, step, dtype=dtype))


def array(obj, dtype=None, copy=True, order="K", ndmin=0):
    """A device copy of ``obj``: a host array or sequence (the transfer to the device), or a device array."""
    src = unwrap(obj)
    a = np.array(src, dtype=dtype, copy=True, order=order, ndmin=ndmin)
    return wrap(a)


def asarray(a, dtype=None, order=None):
    if isinstance(a, ndarray):
        return wrap(np.asarray(a._a, dtype=dtype, order=order))
    return array(a, dtype=dtype, order="K" if order is None else order)


def ascontiguousarray(a, dtype=None):
    if not isinstance(a, ndarray):
        raise TypeError(f"Argument 'a' has incorrect type (expected cupy.ndarray, got {type(a).__name__})")
    return wrap(np.ascontiguousarray(a._a, dtype=dtype))


def asnumpy(a, stream=None, order="C", out=None):
    if isinstance(a, ndarray):
        return a.get(order=order, out=out)
    return np.asarray(a, order=order)


def isscalar(x):
    return np.isscalar(x)


# Functions: device arrays and scalars only ----------------------------------------------------------

def _function(fn):
    def call(*args, **kwargs):
        return _result(fn(*(operand(a) for a in args), **{k: unwrap(v) for k, v in kwargs.items()}))
    call.__name__ = fn.__name__
    return call


def _sequence_function(fn):
    def call(arrays, *args, **kwargs):
        return _result(fn([operand(a) for a in arrays], *args, **kwargs))
    call.__name__ = fn.__name__
    return call


all = _function(np.all)
any = _function(np.any)
mean = _function(np.mean)
sum = _function(np.sum)
cumsum = _function(np.cumsum)
sqrt = _function(np.sqrt)
abs = _function(np.abs)
maximum = _function(np.maximum)
where = _function(np.where)
concatenate = _sequence_function(np.concatenate)
stack = _sequence_function(np.stack)
