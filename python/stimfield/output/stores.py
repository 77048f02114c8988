"""The two containers of a run file: a NumPy ``.npz`` zip and an HDF5 file (h5py, the ``[hdf5]`` extra).

Both hold the same names. Arrays: "placements", "summaries/<name>",
"moments/<name>" and each placement's fields. JSON texts: "stimfield_run"
(the layout: version, placement count, field shapes and dtypes; written
first), "attrs" and "finished" (written last, by ``finish``).

In the ``.npz`` every item is a member ``<name>.npy`` (JSON texts as 0-d
string arrays), and the field of placement i is "fields/<field>/<i>"; members
are appended one by one, so nothing is held back in memory. In HDF5 the JSON
texts are attributes of the root group and each field is one dataset
"fields/<field>" of shape (n_placements, ...), with "written/<field>" marking
the rows written; the file is flushed after each row, so that what a crashed
run wrote stays readable.
"""

import json
import zipfile

import numpy as np

# A member this large needs the zip64 extension, which must be chosen before its size is known.
_ZIP64_FROM = 1 << 30


def h5py():
    try:
        import h5py
    except ImportError:
        raise ImportError("HDF5 run files need h5py: pip install 'stimfield[hdf5]'") from None
    return h5py


class NpzWriter:
    def __init__(self, path, layout, compress):
        self._zip = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED)
        self.put_json("stimfield_run", layout)

    def put(self, key, a):
        with self._zip.open(key + ".npy", "w", force_zip64=a.nbytes >= _ZIP64_FROM) as f:
            np.lib.format.write_array(f, a, allow_pickle=False)

    def put_field(self, name, i, a):
        self.put(f"fields/{name}/{i}", a)

    def put_json(self, key, value):
        self.put(key, np.array(json.dumps(value)))

    def close(self):
        self._zip.close()


class NpzReader:
    def __init__(self, path):
        self._npz = np.load(path, allow_pickle=False)
        self.keys = set(self._npz.files)

    def get(self, key):
        return self._npz[key]

    def get_json(self, key):
        return json.loads(self._npz[key][()]) if key in self.keys else None

    def group(self, prefix):
        return sorted(k[len(prefix) + 1:] for k in self.keys if k.startswith(prefix + "/"))

    def field(self, name, i):
        return self._npz[f"fields/{name}/{i}"]

    def written(self, name, n):
        mask = np.zeros(n, dtype=bool)
        mask[[int(i) for i in self.group(f"fields/{name}")]] = True
        return mask

    def close(self):
        self._npz.close()


class H5Writer:
    def __init__(self, path, layout, compress):
        self._file = h5py().File(path, "w")
        self.put_json("stimfield_run", layout)
        n = layout["n_placements"]
        for name, spec in layout["fields"].items():
            shape, dtype = tuple(spec["shape"]), np.dtype(spec["dtype"])
            fill = np.nan if dtype.kind in "fc" else 0
            chunks = (1, *shape) if n and all(shape) else None
            self._file.create_dataset(f"fields/{name}", (n, *shape), dtype, chunks=chunks, fillvalue=fill,
                                      compression="gzip" if compress and chunks else None)
            self._file.create_dataset(f"written/{name}", (n,), bool, fillvalue=False)
        self._file.flush()

    def put(self, key, a):
        if a.dtype.kind == "U":
            a = a.astype(object)
            self._file.create_dataset(key, data=a, dtype=h5py().string_dtype())
        else:
            self._file.create_dataset(key, data=a)

    def put_field(self, name, i, a):
        self._file[f"fields/{name}"][i] = a
        self._file[f"written/{name}"][i] = True
        self._file.flush()  # so that a crash leaves the placements written so far readable

    def put_json(self, key, value):
        self._file.attrs[key] = json.dumps(value)

    def close(self):
        self._file.close()


class H5Reader:
    def __init__(self, path):
        self._file = h5py().File(path, "r")
        self.keys = set()
        self._file.visit(self.keys.add)

    def get(self, key):
        ds = self._file[key]
        if h5py().check_string_dtype(ds.dtype) is not None:
            return np.array(ds.asstr()[()], dtype=str)
        return ds[()]

    def get_json(self, key):
        value = self._file.attrs.get(key)
        return None if value is None else json.loads(value)

    def group(self, prefix):
        return sorted(self._file[prefix]) if prefix in self._file else []

    def field(self, name, i):
        return self._file[f"fields/{name}"][i]

    def written(self, name, n):
        return self._file[f"written/{name}"][()]

    def close(self):
        self._file.close()


def writer(path, layout, compress, hdf5):
    return (H5Writer if hdf5 else NpzWriter)(path, layout, compress)


def reader(path):
    """The reader for the file at ``path``, by its content (an unfinished file has the suffix ".partial")."""
    with open(path, "rb") as f:
        hdf5 = f.read(8) == b"\x89HDF\r\n\x1a\n"
    return H5Reader(path) if hdf5 else NpzReader(path)
