"""DLPack producers: host memory presented as a CUDA device array, and empty arrays with a null data pointer.

The first lets the CUDA build's argument conversion and shape validation run
on a machine without a GPU. Nothing may launch real work on such an array.
"""

import ctypes

import numpy as np

KDL_CPU = 1
KDL_CUDA = 2

_DTYPE_CODES = {"i": 0, "u": 1, "f": 2}


class _DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", _DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", _DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class _DLManagedTensor(ctypes.Structure):
    pass


_DLManagedTensor._fields_ = [
    ("dl_tensor", _DLTensor),
    ("manager_ctx", ctypes.c_void_p),
    ("deleter", ctypes.CFUNCTYPE(None, ctypes.POINTER(_DLManagedTensor))),
]

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class CudaArray:
    """Wraps a NumPy array and exports it through DLPack with device type CUDA."""

    def __init__(self, host):
        self.host = host
        self._exports = []  # keeps every exported tensor's memory alive with this object

    @property
    def shape(self):
        return self.host.shape

    @property
    def dtype(self):
        return self.host.dtype

    def __dlpack_device__(self):
        return (KDL_CUDA, 0)

    def __dlpack__(self, stream=None, max_version=None, dl_device=None, copy=None):
        a = self.host
        ndim = a.ndim
        shape = (ctypes.c_int64 * max(ndim, 1))(*a.shape)
        strides = (ctypes.c_int64 * max(ndim, 1))(*(s // a.itemsize for s in a.strides))
        mt = _DLManagedTensor()
        t = mt.dl_tensor
        t.data = a.ctypes.data
        t.device = _DLDevice(KDL_CUDA, 0)
        t.ndim = ndim
        t.dtype = _DLDataType(_DTYPE_CODES[a.dtype.kind], a.itemsize * 8, 1)
        t.shape = ctypes.cast(shape, ctypes.POINTER(ctypes.c_int64))
        t.strides = ctypes.cast(strides, ctypes.POINTER(ctypes.c_int64))
        t.byte_offset = 0
        self._exports.append((mt, shape, strides))
        return _capsule_new(ctypes.addressof(mt), b"dltensor", None)


def as_cuda(a):
    """Presents a NumPy array (or passes anything else through) as a CUDA DLPack array."""
    return CudaArray(a) if isinstance(a, np.ndarray) else a


class _NullEmpty:
    """A zero-size one-dimensional array whose DLPack data pointer is null, as some producers export them."""

    def __init__(self, dtype, device_type):
        self.dtype = np.dtype(dtype)
        self.device_type = device_type
        self._exports = []

    def __dlpack_device__(self):
        return (self.device_type, 0)

    def __dlpack__(self, stream=None, max_version=None, dl_device=None, copy=None):
        shape = (ctypes.c_int64 * 1)(0)
        strides = (ctypes.c_int64 * 1)(1)
        mt = _DLManagedTensor()
        t = mt.dl_tensor
        t.data = None
        t.device = _DLDevice(self.device_type, 0)
        t.ndim = 1
        t.dtype = _DLDataType(_DTYPE_CODES[self.dtype.kind], self.dtype.itemsize * 8, 1)
        t.shape = ctypes.cast(shape, ctypes.POINTER(ctypes.c_int64))
        t.strides = ctypes.cast(strides, ctypes.POINTER(ctypes.c_int64))
        self._exports.append((mt, shape, strides))
        return _capsule_new(ctypes.addressof(mt), b"dltensor", None)


def empty_with_null_data(dtype, backend_name):
    """An empty array of the backend's device ("cpu" or "cuda") with a null data pointer."""
    return _NullEmpty(dtype, KDL_CPU if backend_name == "cpu" else KDL_CUDA)
