"""HDF5 run files (h5py, the ``[hdf5]`` extra).

The JSON texts are attributes of the root group. Each field is one dataset
"fields/<field>" of shape (n_placements, ...), with "written/<field>" (bool)
marking the placements written. Both are created with their storage
allocated in the file (contiguous, space claimed with ``posix_fallocate``),
so a run that cannot fit on the disk fails when its writer is made, before
any solve. A placement's array then goes straight to its place in the file
(``os.pwrite``, synced), and its ``written`` flag after it: an HDF5 library
that failed mid-write never sees the file again, a killed process leaves
every placement it completed readable, and a full disk or any other write
failure is an OSError at the failed placement. Compressed fields (chunked,
gzip) and ``finish`` go through HDF5 in a :func:`.journal.session`, which
changes the file only once it succeeded, and all at once (a reader finding
the session's undo file reads the file as it was before it).
"""

import json
import math
import os

import numpy as np

from . import journal
from .stores import ARRAY_KINDS, MAX_RATIO, RunFileError, sync_folder


def h5py():
    try:
        import h5py
    except ImportError:
        raise ImportError("HDF5 run files need h5py: pip install 'stimfield[hdf5]'") from None
    return h5py


class H5Writer:
    def __init__(self, path, layout, compress):
        h5 = h5py()
        self.path, self._undo = path, path + journal.UNDO
        self._places = {}  # field -> (chunked, offset of its data, bytes per placement, offset of its flags)
        self._fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o666)
        try:
            with journal.session(h5, self._fd, "w", self._undo) as f:
                f.attrs["stimfield_run"] = json.dumps(layout)
                n = layout["n_placements"]
                for name, spec in layout["fields"].items():
                    shape, dtype = tuple(spec["shape"]), np.dtype(spec["dtype"])
                    row = math.prod(shape) * dtype.itemsize
                    if compress and n and row:
                        data = f.create_dataset(f"fields/{name}", (n, *shape), dtype, chunks=(1, *shape),
                                                compression="gzip")
                    else:
                        data = f.create_dataset(f"fields/{name}", (n, *shape), dtype,
                                                dcpl=_allocated(h5, h5.h5d.FILL_TIME_NEVER))
                    flags = f.create_dataset(f"written/{name}", (n,), bool, fillvalue=False,
                                             dcpl=_allocated(h5, h5.h5d.FILL_TIME_ALLOC))
                    self._places[name] = (data.chunks is not None, data.id.get_offset(), row, flags.id.get_offset())
        except BaseException:
            os.close(self._fd)
            raise

    def put_field(self, name, i, a):
        chunked, offset, row, flags = self._places[name]
        if chunked:
            with journal.session(h5py(), self._fd, "r+", self._undo) as f:
                f[f"fields/{name}"][i] = a
                f[f"written/{name}"][i] = True
            return
        if row:
            _pwrite(self._fd, np.ascontiguousarray(a).reshape(-1).view(np.uint8), offset + i * row)
            journal.datasync(self._fd)  # the array is on the disk before the flag that says so
        _pwrite(self._fd, b"\x01", flags + i)

    def finish(self, target, arrays, attrs):
        h5 = h5py()
        with journal.session(h5, self._fd, "r+", self._undo) as f:
            for key, a in arrays.items():
                if a.dtype.kind == "U":
                    f.create_dataset(key, data=a.astype(object), dtype=h5.string_dtype())
                else:
                    f.create_dataset(key, data=a)
            f.attrs["attrs"] = json.dumps(attrs)
            f.attrs["finished"] = json.dumps(True)
        os.fsync(self._fd)
        self.close()
        os.replace(self.path, target)
        sync_folder(os.path.dirname(os.path.abspath(target)))

    def close(self):
        """Close the file (each placement and session was synced when written)."""
        if self._fd is not None:
            fd, self._fd = self._fd, None
            os.close(fd)


class H5Reader:
    def __init__(self, path):
        self.path = path
        self._fd = None
        if os.path.exists(path + journal.UNDO):  # its writer was killed while changing it: read it as it was
            self._fd = os.open(path, os.O_RDONLY)
            try:
                self._file = h5py().File(journal.rolled_back(self._fd, path + journal.UNDO), "r")
            except BaseException:
                self.close()
                raise
        else:
            self._file = h5py().File(path, "r")
        self._limit = MAX_RATIO * os.path.getsize(path) + (1 << 20)
        self.keys = set()
        self._file.visit(self.keys.add)

    def get(self, key, expect=None):
        ds = self._dataset(key)
        h5 = h5py()
        if h5.check_string_dtype(ds.dtype) is not None:
            self._check_size(key, ds.size * 16)
            return np.array(ds.asstr()[()], dtype=str)
        if ds.dtype.kind not in ARRAY_KINDS or ds.dtype.fields is not None or ds.dtype.subdtype is not None:
            raise RunFileError(f"{self.path!r}: {key!r} has dtype {ds.dtype}: a run file holds numbers and "
                               "strings only")
        self._check_size(key, ds.size * ds.dtype.itemsize)
        return ds[()]

    def get_json(self, key):
        value = self._file.attrs.get(key)
        if value is None:
            return None
        if not isinstance(value, str):
            raise RunFileError(f"{self.path!r}: attribute {key!r} is {type(value).__name__}, not a JSON text")
        try:
            return json.loads(value)
        except ValueError as exc:
            raise RunFileError(f"{self.path!r}: attribute {key!r} is not JSON text ({exc})") from None

    def group(self, prefix):
        group = self._file.get(prefix)
        if group is None:
            return []
        if not isinstance(group, h5py().Group):
            raise RunFileError(f"{self.path!r}: {prefix!r} is not a group")
        return sorted(group)

    def field(self, name, i, expect):
        return self._dataset(f"fields/{name}")[i]

    def written(self, name, n, expect):
        """The ``written`` flags of field ``name``, after checking its dataset against the layout's ``expect``."""
        shape, dtype = (n, *expect[0]), np.dtype(expect[1])
        data = self._dataset(f"fields/{name}")
        if data.shape != shape or data.dtype != dtype:
            raise RunFileError(f"{self.path!r}: field {name!r} is {data.shape} {data.dtype}, the layout declares "
                               f"{shape} {dtype}")
        self._check_size(f"fields/{name}", math.prod(expect[0]) * dtype.itemsize)
        flags = self._dataset(f"written/{name}")
        if flags.shape != (n,) or flags.dtype != bool:
            raise RunFileError(f"{self.path!r}: written/{name} is {flags.shape} {flags.dtype}, not ({n},) bool")
        self._check_size(f"written/{name}", n)
        return flags[()]

    def close(self):
        if getattr(self, "_file", None) is not None:
            self._file.close()
        if self._fd is not None:
            fd, self._fd = self._fd, None
            os.close(fd)

    def _dataset(self, key):
        ds = self._file.get(key)
        if not isinstance(ds, h5py().Dataset):
            raise RunFileError(f"{self.path!r}: {key!r} is {'missing' if ds is None else 'not a dataset'}")
        return ds

    def _check_size(self, key, nbytes):
        if nbytes > self._limit:
            raise RunFileError(f"{self.path!r}: {key!r} claims {nbytes} bytes, more than the file can hold")


def _allocated(h5, fill_time):
    """Dataset creation properties: storage allocated when the dataset is created, written with the fill
    value at ``fill_time`` (FILL_TIME_NEVER: the disk space is claimed when the session commits)."""
    dcpl = h5.h5p.create(h5.h5p.DATASET_CREATE)
    dcpl.set_alloc_time(h5.h5d.ALLOC_TIME_EARLY)
    dcpl.set_fill_time(fill_time)
    return dcpl


def _pwrite(fd, data, offset):
    data = memoryview(data)
    while len(data):
        written = os.pwrite(fd, data, offset)
        data, offset = data[written:], offset + written
