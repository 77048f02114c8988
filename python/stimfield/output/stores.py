"""The containers of a run file: a NumPy ``.npz`` zip (written through a folder) and an HDF5 file (:mod:`.h5store`).

Both hold the same names. Arrays: "placements", "summaries/<name>",
"moments/<name>" and each placement's fields. JSON texts: "stimfield_run"
(the layout: version, placement count, field shapes and dtypes; written
first), "attrs" and "finished" (written last, by ``finish``).

An unfinished ``.npz`` run is a folder ``<run>.npz.partial``: the layout
``stimfield_run.json`` and one ``fields/<k>/<i>.npy`` per array (field k of
the layout, placement i), each written under a temporary name and renamed
when complete, so that a killed process leaves every array it completed
readable and no torn one. ``finish`` packs the folder into the ``.npz``: a
member ``<name>.npy`` per item (JSON texts as 0-d string arrays), the field
of placement i as "fields/<field>/<i>".

Readers check what they read against the layout and never read an array
larger than the file can hold (times the best compression ratio), so a
corrupt or hostile file is a :class:`RunFileError`, not a crash, a memory
blow-up or silently wrong data.
"""

import json
import math
import os
import shutil
import zipfile

import numpy as np

# A member this large needs the zip64 extension, which must be chosen before its size is known.
_ZIP64_FROM = 1 << 30
# Deflate expands at most about 1032-fold; a member claiming more is not read.
MAX_RATIO = 1100
LAYOUT_FILE = "stimfield_run.json"
FIELD_KINDS = "biufc"
ARRAY_KINDS = "biufcU"


class RunFileError(ValueError):
    """A run file that is corrupt, or not a run file; the message names the file."""


class FolderWriter:
    """The fields of an unfinished ``.npz`` run, one ``.npy`` file each in the folder ``path``."""

    def __init__(self, path, layout, compress):
        self.path, self.layout, self.compress = path, layout, compress
        self._index = {name: k for k, name in enumerate(layout["fields"])}
        os.mkdir(path)
        for k in self._index.values():
            os.makedirs(os.path.join(path, "fields", str(k)))
        _write_atomic(os.path.join(path, LAYOUT_FILE), lambda f: f.write(json.dumps(layout).encode()))

    def put_field(self, name, i, a):
        target = os.path.join(self.path, "fields", str(self._index[name]), f"{i}.npy")
        _write_atomic(target, lambda f: _write_npy(f, a))

    def finish(self, target, arrays, attrs):
        """Pack the folder and ``arrays`` into the ``.npz`` at ``target`` (replacing it), then remove the folder."""
        packing = os.path.join(self.path, "packing.npz")
        try:
            with zipfile.ZipFile(packing, "w", zipfile.ZIP_DEFLATED if self.compress else zipfile.ZIP_STORED) as z:
                _put(z, "stimfield_run", _json_array(self.layout))
                for name, k in self._index.items():
                    folder = os.path.join(self.path, "fields", str(k))
                    for i in sorted(_placement_files(folder, self.path)):
                        source = os.path.join(folder, f"{i}.npy")
                        size = os.path.getsize(source)
                        with open(source, "rb") as f, z.open(f"fields/{name}/{i}.npy", "w",
                                                             force_zip64=size >= _ZIP64_FROM) as member:
                            shutil.copyfileobj(f, member, 1 << 20)
                for key, a in arrays.items():
                    _put(z, key, a)
                _put(z, "attrs", _json_array(attrs))
                _put(z, "finished", _json_array(True))
            _sync(packing)
            os.replace(packing, target)
        except BaseException:
            _remove(packing)
            raise
        sync_folder(os.path.dirname(os.path.abspath(target)))
        shutil.rmtree(self.path, ignore_errors=True)

    def close(self):
        pass


class NpzReader:
    """A finished ``.npz`` run (or any zip: the layout check says whether it is a run file)."""

    def __init__(self, path):
        self.path = path
        self._zip = zipfile.ZipFile(path)
        self._members = {}
        for info in self._zip.infolist():
            if info.filename.endswith(".npy"):
                self._members[info.filename[:-4]] = info
        self.keys = set(self._members)

    def get(self, key, expect=None):
        info = self._members[key]
        limit = info.file_size
        if info.compress_type == zipfile.ZIP_STORED:
            limit = min(limit, info.compress_size)
        else:
            limit = min(limit, MAX_RATIO * info.compress_size + 4096)
        with self._zip.open(info) as f:
            return read_npy(f, limit, f"{self.path!r} member {info.filename!r}", expect)

    def get_json(self, key):
        return _json_text(self.get(key), self.path, key) if key in self.keys else None

    def group(self, prefix):
        return sorted(k[len(prefix) + 1:] for k in self.keys if k.startswith(prefix + "/"))

    def field(self, name, i, expect):
        return self.get(f"fields/{name}/{i}", expect)

    def written(self, name, n, expect=None):
        return _mask(self.group(f"fields/{name}"), n, self.path, name)

    def close(self):
        self._zip.close()


class FolderReader:
    """An unfinished ``.npz`` run: the folder :class:`FolderWriter` writes."""

    def __init__(self, path):
        self.path = path
        layout_file = os.path.join(path, LAYOUT_FILE)
        if not os.path.isfile(layout_file):
            raise RunFileError(f"{path!r} is a folder without {LAYOUT_FILE}: not the partial folder of a run")
        with open(layout_file, "rb") as f:
            self._layout_text = f.read(1 << 20)
        self.keys = {"stimfield_run"}

    def get(self, key, expect=None):
        raise KeyError(key)

    def get_json(self, key):
        if key != "stimfield_run":
            return None
        try:
            return json.loads(self._layout_text.decode())
        except ValueError as exc:
            raise RunFileError(f"{self.path!r}: {LAYOUT_FILE} is not JSON text ({exc})") from None

    def group(self, prefix):
        return []

    def field(self, name, i, expect):
        path = os.path.join(self._folder(name), f"{i}.npy")
        with open(path, "rb") as f:
            return read_npy(f, os.fstat(f.fileno()).st_size, repr(path), expect)

    def written(self, name, n, expect=None):
        folder = self._folder(name)
        return _mask(_placement_files(folder, self.path) if os.path.isdir(folder) else [], n, self.path, name)

    def close(self):
        pass

    def _folder(self, name):
        k = list(json.loads(self._layout_text.decode())["fields"]).index(name)
        return os.path.join(self.path, "fields", str(k))


def read_npy(f, limit, where, expect=None):
    """The array of the ``.npy`` stream ``f`` of at most ``limit`` bytes; ``expect``: its (shape, dtype), if known."""
    try:
        version = np.lib.format.read_magic(f)
        read_header = {(1, 0): np.lib.format.read_array_header_1_0,
                       (2, 0): np.lib.format.read_array_header_2_0}.get(version)
        if read_header is None:
            raise ValueError(f"npy format version {version}")
        shape, fortran, dtype = read_header(f, max_header_size=1 << 16)
    except (ValueError, EOFError, SyntaxError, TypeError) as exc:
        raise RunFileError(f"{where} is not a valid .npy array ({exc})") from None
    if dtype.hasobject or dtype.kind not in ARRAY_KINDS:
        raise RunFileError(f"{where} has dtype {dtype}: a run file holds numbers and strings only")
    if expect is not None and (shape, dtype) != (tuple(expect[0]), np.dtype(expect[1])):
        raise RunFileError(f"{where} is {shape} {dtype}, the layout declares {tuple(expect[0])} "
                           f"{np.dtype(expect[1])}")
    nbytes = math.prod(shape) * dtype.itemsize
    if nbytes > limit:
        raise RunFileError(f"{where} claims {shape} {dtype} ({nbytes} bytes), more than the file holds")
    data = bytearray(nbytes)
    got = f.readinto(data)
    if got != nbytes:
        raise RunFileError(f"{where} is cut short: {got} of {nbytes} bytes")
    return np.frombuffer(data, dtype).reshape(shape, order="F" if fortran else "C")


def reader(path):
    """The reader for the run at ``path``: a partial folder, an HDF5 or an ``.npz`` file, by content."""
    if os.path.isdir(path):
        return FolderReader(path)
    with open(path, "rb") as f:
        head = f.read(8)
    if not head:
        raise RunFileError(f"{path!r} is empty: not a run file, or one whose writer stopped at once")
    if head == b"\x89HDF\r\n\x1a\n" or os.path.exists(path + ".undo"):  # an undo file: HDF5 cut mid-commit
        from .h5store import H5Reader

        return H5Reader(path)
    return NpzReader(path)


def writer(path, layout, compress, hdf5):
    if hdf5:
        from .h5store import H5Writer

        return H5Writer(path, layout, compress)
    return FolderWriter(path, layout, compress)


def remove_partial(path):
    """Remove what an earlier unfinished run left at ``path`` (the partial folder or file)."""
    if os.path.isdir(path) and not os.path.islink(path):
        if not os.path.isfile(os.path.join(path, LAYOUT_FILE)):
            raise ValueError(f"{path!r} is a folder, not what an unfinished run left: move it away")
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)
    _remove(path + ".undo")  # an HDF5 session's undo file (see .journal)


def sync_folder(path):
    """Make the renames in folder ``path`` durable (where the system allows a folder to be synced)."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _put(z, key, a):
    with z.open(key + ".npy", "w", force_zip64=a.nbytes >= _ZIP64_FROM) as f:
        np.lib.format.write_array(f, a, allow_pickle=False)


def _write_npy(f, a):
    """``a`` as a .npy file through ``f.write`` (NumPy's own writer reports a full disk without its errno)."""
    a = np.ascontiguousarray(a)
    np.lib.format.write_array_header_1_0(f, np.lib.format.header_data_from_array_1_0(a))
    f.write(memoryview(a.reshape(-1).view(np.uint8)))


def _json_array(value):
    return np.array(json.dumps(value))


def _json_text(a, path, key):
    if a.shape != () or a.dtype.kind != "U":
        raise RunFileError(f"{path!r}: {key!r} is {a.shape} {a.dtype}, not a JSON text")
    try:
        return json.loads(a[()])
    except ValueError as exc:
        raise RunFileError(f"{path!r}: {key!r} is not JSON text ({exc})") from None


def _write_atomic(target, write):
    """Write a file through ``write(f)`` under a temporary name, sync it, and rename it to ``target``."""
    folder, name = os.path.split(target)
    temporary = os.path.join(folder, f".{name}.tmp")
    try:
        with open(temporary, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, target)
    except BaseException:
        _remove(temporary)
        raise


def _sync(path):
    with open(path, "rb+") as f:
        os.fsync(f.fileno())


def _remove(path):
    try:
        os.remove(path)
    except OSError:
        pass


def _placement_files(folder, run):
    """The placement indices of the complete ``<i>.npy`` files in ``folder`` (temporary files are skipped)."""
    out = []
    for entry in os.listdir(folder):
        if entry.startswith("."):
            continue
        stem, dot, suffix = entry.partition(".")
        if not (stem.isdecimal() and dot and suffix == "npy"):
            raise RunFileError(f"{run!r}: unexpected file {os.path.join(folder, entry)!r}")
        out.append(int(stem))
    return out


def _mask(indices, n, path, name):
    mask = np.zeros(n, dtype=bool)
    for i in indices:
        if not (isinstance(i, int) or (str(i).isdecimal() and str(int(i)) == i)) or not 0 <= int(i) < n:
            raise RunFileError(f"{path!r}: field {name!r} has an array for placement {i!r}, "
                               f"which is not one of the {n} placements")
        mask[int(i)] = True
    return mask
