"""The two builds of the native module behind one interface.

A :class:`Backend` bundles what caller code needs to run on a build: the native
module (``ext``), the array library whose arrays that build accepts (``xp``:
NumPy or CuPy), its sparse-matrix library, allocation, host transfer, streams
and synchronisation. Caller code takes a backend and never imports a build
directly, so the same code runs on the GPU and on the CPU build::

    be = get_backend("auto")
    x = be.empty(n, "float64")
    be.ext.l1_dinv(indptr, indices, data, dinv, be.stream)
    be.synchronize()

``get_backend("cpu")``: NumPy and ``stimfield.cpu`` (whose runtime,
``stimfield.cpu.runtime``, provides streams and synchronisation).
``get_backend("cuda")``: CuPy and ``stimfield.cuda``; needs CuPy and a GPU.
``get_backend("auto")``: CUDA when CuPy and a GPU are present, otherwise CPU.
Nothing is imported until a backend is requested.
"""

import contextlib
import importlib
import time

import numpy as np

NAMES = ("cpu", "cuda", "auto")
ALIGNMENT = 16  # bytes: the widest element or row the module loads at once


def aligned_copy(a):
    """A C-contiguous copy of the NumPy array ``a`` whose data starts at a multiple of ALIGNMENT bytes."""
    raw = np.empty(a.nbytes + ALIGNMENT, dtype=np.uint8)
    start = -raw.ctypes.data % ALIGNMENT
    out = raw[start:start + a.nbytes].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


class Backend:
    """One build of the native module with its array library; see the module docstring."""

    name = ""

    def __init__(self, ext):
        self.ext = ext
        self.stream = 0  # the stream handle work goes to; 0 is the legacy default stream

    def __repr__(self):
        return f"<stimfield backend {self.name!r}>"

    # Arrays ---------------------------------------------------------------------------------

    @property
    def xp(self):
        raise NotImplementedError

    @property
    def sparse(self):
        """The SciPy-compatible sparse module for this backend's arrays."""
        raise NotImplementedError

    def asarray(self, a, dtype=None):
        """A C-contiguous array of this backend holding ``a`` (copied to the device when needed)."""
        return self.xp.ascontiguousarray(self.xp.asarray(a, dtype=dtype))

    def empty(self, shape, dtype):
        return self.xp.empty(shape, dtype=dtype)

    def zeros(self, shape, dtype):
        return self.xp.zeros(shape, dtype=dtype)

    def to_host(self, a):
        """A NumPy array with the contents of ``a``; synchronise first if work still writes ``a``."""
        raise NotImplementedError

    def csr_to_host(self, m):
        """A SciPy CSR matrix with the contents of this backend's CSR matrix ``m``."""
        import scipy.sparse as sp

        return sp.csr_matrix((self.to_host(m.data), self.to_host(m.indices), self.to_host(m.indptr)), shape=m.shape)

    # Streams ----------------------------------------------------------------------------------

    def new_stream(self, non_blocking=True):
        """Create a stream and return its handle (an int), to pass as the ``stream`` of native calls."""
        raise NotImplementedError

    def destroy_stream(self, handle):
        raise NotImplementedError

    def synchronize(self, stream=None):
        """Wait for the work queued on ``stream`` (default: this backend's ``stream``)."""
        raise NotImplementedError

    def device_synchronize(self):
        raise NotImplementedError


class CpuBackend(Backend):
    """NumPy arrays and the CPU build (``stimfield.cpu``); work runs asynchronously on host streams."""

    name = "cpu"

    def __init__(self):
        super().__init__(importlib.import_module("stimfield.cpu"))
        self.runtime = self.ext.runtime

    @property
    def xp(self):
        return np

    @property
    def sparse(self):
        import scipy.sparse

        return scipy.sparse

    def asarray(self, a, dtype=None):
        """A C-contiguous NumPy array holding ``a``, starting at a 16-byte boundary (copied when needed).

        The module refuses arrays whose data is not aligned to their element size (a view at an odd byte offset,
        an array unpickled out of a message buffer) and reads (n, 4) int32 rows as one 16-byte vector: a fresh
        allocation satisfies both, a view elsewhere is copied into one.
        """
        a = np.ascontiguousarray(np.asarray(a, dtype=dtype))
        return a if a.ctypes.data % ALIGNMENT == 0 else aligned_copy(a)

    def to_host(self, a):
        return np.asarray(a)

    def csr_to_host(self, m):
        return m

    def new_stream(self, non_blocking=True):
        return self.runtime.stream_create(non_blocking)

    def destroy_stream(self, handle):
        self.runtime.stream_destroy(handle)

    def synchronize(self, stream=None):
        self.runtime.stream_synchronize(self.stream if stream is None else stream)

    def device_synchronize(self):
        self.runtime.device_synchronize()


class CudaBackend(Backend):
    """CuPy arrays and the CUDA build (``stimfield.cuda``).

    The build is imported at construction (it needs no GPU); CuPy only when an
    array or stream operation is first used, so the object can be made where
    CuPy is absent, for argument checks of the build alone.
    """

    name = "cuda"

    def __init__(self):
        super().__init__(importlib.import_module("stimfield.cuda"))
        self._cupy = None

    @property
    def xp(self):
        if self._cupy is None:
            self._cupy = importlib.import_module("cupy")
        return self._cupy

    @property
    def sparse(self):
        return importlib.import_module("cupyx.scipy.sparse")

    def to_host(self, a):
        return self.xp.asnumpy(a)

    def new_stream(self, non_blocking=True):
        return int(self.xp.cuda.runtime.streamCreateWithFlags(1 if non_blocking else 0))

    def destroy_stream(self, handle):
        self.xp.cuda.runtime.streamDestroy(handle)

    def synchronize(self, stream=None):
        self.xp.cuda.runtime.streamSynchronize(self.stream if stream is None else stream)

    def device_synchronize(self):
        self.xp.cuda.runtime.deviceSynchronize()


class StageTimer:
    """Seconds per named stage, accumulated in ``times``; a stage that ends normally waits for the backend's stream
    first, so that the work it enqueued counts in it."""

    def __init__(self, backend, times=None):
        self.backend = backend
        self.times = {} if times is None else times

    @contextlib.contextmanager
    def stage(self, name):
        start = time.perf_counter()
        try:
            yield
            self.backend.synchronize()
        finally:
            self.times[name] = self.times.get(name, 0.0) + time.perf_counter() - start


def to_host(a):
    """``a`` as a NumPy array: host arrays pass through uncopied, CUDA device arrays come to the host.

    For code that gets arrays from either backend without knowing which, such
    as the writers of :mod:`stimfield.output`. A device array's own ``get()``
    (CuPy's explicit transfer) is used where it has one, so that any array
    library with CuPy's interface works; other CUDA arrays go through CuPy.
    """
    if hasattr(a, "__cuda_array_interface__"):
        get = getattr(a, "get", None)
        return get() if callable(get) else importlib.import_module("cupy").asnumpy(a)
    return np.asarray(a)


def gpu_present():
    """True when CuPy imports and sees at least one GPU."""
    try:
        cupy = importlib.import_module("cupy")
        return cupy.cuda.runtime.getDeviceCount() > 0
    except Exception:  # no CuPy, no driver, no device: all mean "no GPU"
        return False


def get_backend(name="auto"):
    """The backend ``name``: "cpu", "cuda" or "auto" (CUDA when CuPy and a GPU are present, else CPU).

    A Backend passes through unchanged. Raises ValueError for another name and
    RuntimeError for "cuda" without CuPy or a GPU.
    """
    if isinstance(name, Backend):
        return name
    if name not in NAMES:
        raise ValueError(f"backend must be one of {NAMES}, not {name!r}")
    if name == "cpu":
        return CpuBackend()
    if gpu_present():
        try:
            return CudaBackend()
        except ImportError:
            if name == "cuda":
                raise
            return CpuBackend()
    if name == "cuda":
        raise RuntimeError("the cuda backend needs CuPy and an NVIDIA GPU")
    return CpuBackend()
