"""A whole run in one file: placements, summaries, moments, attributes and, optionally, every placement's fields.

:class:`RunWriter` streams the fields to disk as each placement arrives and
writes the rest at :meth:`RunWriter.finish`; :func:`load_run` reads either
format back into the same :class:`RunData`, fields on demand.
"""

import contextlib
import json
import operator
import os
import warnings

import numpy as np

from ..backend import to_host
from . import stores
from .stores import RunFileError

VERSION = 1
SUFFIXES = (".npz", ".h5", ".hdf5")
PARTIAL = ".partial"


class RunWriter:
    """Writes one run to ``path``: ``.npz`` (NumPy) or ``.h5``/``.hdf5`` (h5py, the ``[hdf5]`` extra).

    ``fields`` declares the arrays kept per placement, ``{name: (shape, dtype)}``,
    e.g. ``{"E": ((n_tet, 3), "float32"), "magnE": ((n_tet,), "float32")}``.
    :meth:`write` stores one placement's array as soon as it is given, so a
    run of any length needs memory for one array at a time; placements
    need not come in order, and a placement may be left out (a failed one).
    :meth:`finish` adds the placements, summaries, moments and attributes.

    The run is written to ``path + ".partial"`` (a folder of ``.npy`` files
    for a ``.npz``, the HDF5 file itself otherwise), which :meth:`finish`
    moves over ``path`` in one rename. So ``path`` only ever holds a
    finished run: the previous run's file stays there until the new run
    finishes. A run that stopped early (an exception in the ``with`` block,
    :meth:`close` without finishing, a killed process) leaves the
    ``.partial``, with every placement's array completed before it stopped;
    ``load_run(..., partial=True)`` reads it. A full disk is an OSError
    naming the file: for HDF5 when the writer is made (the fields' storage
    is claimed then), else at the first array that does not fit, the
    arrays before it kept. Leaving the ``with`` block without an exception
    finishes the file.

    Arrays may be NumPy or CuPy (copied to the host); a NumPy array of the
    declared dtype is written as it is, without a copy.
    """

    def __init__(self, path, n_placements, fields=None, *, compress=False):
        self.path = os.fspath(path)
        if not self.path.endswith(SUFFIXES):
            raise ValueError(f"run file {self.path!r}: the suffix must be one of {SUFFIXES}")
        self.n_placements = operator.index(n_placements)
        if self.n_placements < 0:
            raise ValueError(f"n_placements must be >= 0, not {self.n_placements}")
        self.fields = {}
        for name, (shape, dtype) in (fields or {}).items():
            _check_name(name, "field")
            shape, dtype = tuple(operator.index(d) for d in np.atleast_1d(shape)), np.dtype(dtype)
            if dtype.kind not in stores.FIELD_KINDS or min(shape, default=0) < 0:
                raise ValueError(f"field {name!r} is declared {shape} {dtype}: a shape of sizes >= 0 and a "
                                 "number dtype")
            self.fields[name] = (shape, dtype)
        layout = {"version": VERSION, "n_placements": self.n_placements,
                  "fields": {k: {"shape": list(s), "dtype": d.str} for k, (s, d) in self.fields.items()}}
        self._written = {name: np.zeros(self.n_placements, dtype=bool) for name in self.fields}
        hdf5 = not self.path.endswith(".npz")
        partial = self.path + PARTIAL
        stores.remove_partial(partial)  # what an earlier run left unfinished
        try:
            self._store = stores.writer(partial, layout, compress, hdf5)
        except OSError as exc:
            with contextlib.suppress(OSError):
                stores.remove_partial(partial)
            raise _named(exc, partial, "creating the run file") from exc
        self._state = "open"

    def write(self, i, name, array):
        """Store placement ``i``'s array of field ``name`` (the declared shape; a dtype that casts to the declared one)."""
        self._check_open()
        if name not in self.fields:
            raise KeyError(f"no field {name!r} was declared; the fields are {sorted(self.fields)}")
        i = operator.index(i)
        if not 0 <= i < self.n_placements:
            raise IndexError(f"placement index {i} out of range for a run of {self.n_placements} placements")
        if self._written[name][i]:
            raise ValueError(f"field {name!r} of placement {i} was already written")
        shape, dtype = self.fields[name]
        a = to_host(array)
        if a.shape != shape:
            raise ValueError(f"field {name!r} of placement {i} has shape {a.shape}, declared {shape}")
        if not np.can_cast(a.dtype, dtype, "same_kind"):
            raise TypeError(f"field {name!r} of placement {i} has dtype {a.dtype}, declared {dtype}")
        try:
            self._store.put_field(name, i, a.astype(dtype, copy=False))
        except OSError as exc:
            raise _named(exc, self.path + PARTIAL, f"writing field {name!r} of placement {i}") from exc
        self._written[name][i] = True

    def finish(self, placements=None, summaries=None, moments=None, attrs=None):
        """Write the rest of the run, close the file and move it to ``path``.

        ``placements``: a Placements (centres, handles, distances) or an
        (n_placements, 7) array ``cx, cy, cz, hx, hy, hz, distance``.
        ``summaries``: {name: array} with one row per placement (numbers or
        strings, such as a status per placement). ``moments``: {name: array},
        e.g. the mean and spread of |E| per element. ``attrs``: {name: value}
        of JSON values (NumPy scalars and arrays become numbers and lists).
        Everything is checked before anything is written; a failure to write
        (an OSError, such as a full disk) leaves the ``.partial`` as it was
        and the file at ``path`` untouched.
        """
        self._check_open()
        n = self.n_placements
        arrays = {}
        if placements is not None:
            arrays["placements"] = _placement_rows(placements, n)
        for name, value in (summaries or {}).items():
            _check_name(name, "summary")
            a = to_host(value)
            if a.ndim == 0 or len(a) != n:
                raise ValueError(f"summary {name!r} has shape {a.shape}; expected one row per placement ({n}, ...)")
            arrays[f"summaries/{name}"] = a
        for name, value in (moments or {}).items():
            _check_name(name, "moment")
            arrays[f"moments/{name}"] = to_host(value)
        attrs = json.loads(json.dumps(attrs or {}, default=_json_value))
        for key, a in arrays.items():
            if a.dtype == object and all(isinstance(x, str) for x in a.flat):
                arrays[key] = a = a.astype(str)
            if a.dtype.kind not in "biufcU":
                raise TypeError(f"{key} has dtype {a.dtype}: numbers or strings are stored, not objects")
        self._state = "closed"  # a failure below leaves the partial run
        try:
            self._store.finish(self.path, arrays, attrs)
        except OSError as exc:
            raise _named(exc, self.path + PARTIAL, "finishing the run file") from exc
        finally:
            self._store.close()
        self._state = "finished"

    def close(self):
        """Close without finishing (the ``.partial`` file stays); nothing happens once finished or closed."""
        if self._state == "open":
            self._state = "closed"
            self._store.close()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None and self._state == "open":
            self.finish()
        else:
            self.close()

    def _check_open(self):
        if self._state != "open":
            raise RuntimeError(f"run file {self.path!r} was {self._state}: nothing more can be written")


class FieldSeries:
    """One field of every placement of a run file, read placement by placement: ``series[i]``.

    ``shape`` and ``dtype`` are those of one placement's array; ``written[i]``
    tells whether placement i's array is in the file (indexing one that is
    not raises KeyError).
    """

    def __init__(self, path, store, name, n, shape, dtype):
        self._path, self._store, self.name, self.shape, self.dtype = path, store, name, tuple(shape), np.dtype(dtype)
        self.written = store.written(name, n, (self.shape, self.dtype))

    def __len__(self):
        return len(self.written)

    def __getitem__(self, i):
        i = operator.index(i)
        if not 0 <= i < len(self):
            raise IndexError(f"placement index {i} out of range for a run of {len(self)} placements")
        if not self.written[i]:
            raise KeyError(f"field {self.name!r} of placement {i} was not written")
        with _reading(self._path):
            a = self._store.field(self.name, i, (self.shape, self.dtype))
        if a.shape != self.shape or a.dtype != self.dtype:
            raise RunFileError(f"{self._path!r}: field {self.name!r} of placement {i} is {a.shape} {a.dtype}, "
                               f"the layout declares {self.shape} {self.dtype}")
        return a

    def __repr__(self):
        return f"<field {self.name!r}: {self.written.sum()} of {len(self)} placements, {self.shape} {self.dtype}>"


class RunData:
    """A run file as read by :func:`load_run`.

    ``n_placements``; ``placements``: (n, 7) float64 ``cx, cy, cz, hx, hy, hz,
    distance`` or None; ``summaries`` and ``moments``: {name: array};
    ``attrs``: {name: value}; ``fields``: {name: :class:`FieldSeries`}, read
    from the file when indexed, so keep the RunData open (or use it as a
    context manager) while reading them; ``complete``: False for a run that
    was not finished (read with ``partial=True``).
    """

    def __init__(self, path, store, layout, complete):
        self.path, self._store, self.complete = path, store, complete
        n = self.n_placements = layout["n_placements"]
        self.placements = store.get("placements") if "placements" in store.keys else None
        if self.placements is not None and (self.placements.shape != (n, 7) or self.placements.dtype.kind != "f"):
            raise RunFileError(f"{path!r}: placements are {self.placements.shape} {self.placements.dtype}, "
                               f"not ({n}, 7) floats")
        self.summaries = {k: store.get(f"summaries/{k}") for k in store.group("summaries")}
        for name, a in self.summaries.items():
            if a.ndim == 0 or len(a) != n:
                raise RunFileError(f"{path!r}: summary {name!r} has shape {a.shape}, not one row per placement")
        self.moments = {k: store.get(f"moments/{k}") for k in store.group("moments")}
        self.attrs = store.get_json("attrs") or {}
        if not isinstance(self.attrs, dict):
            raise RunFileError(f"{path!r}: the attributes are a JSON {type(self.attrs).__name__}, not an object")
        self.fields = {name: FieldSeries(path, store, name, n, spec["shape"], spec["dtype"])
                       for name, spec in layout["fields"].items()}

    def close(self):
        self._store.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "" if self.complete else ", unfinished"
        return (f"<run file {self.path!r}: {self.n_placements} placements, summaries {sorted(self.summaries)}, "
                f"moments {sorted(self.moments)}, fields {sorted(self.fields)}{state}>")


def load_run(path, *, partial=False):
    """Read a run file written by :class:`RunWriter` (either format; fields are read on demand).

    A finished run at ``path`` is read as it is. ``partial=True`` reads the
    unfinished run ``path + ".partial"`` instead where there is one
    (``complete`` False: the fields completed so far), else the finished
    run. Without ``partial=True``, a path with only an unfinished run
    raises, and one with both reads the finished run with a warning that a
    newer run did not finish. A file that is not a run file, or a corrupt
    one, is a ValueError naming the file and what is wrong.
    """
    path = os.fspath(path)
    unfinished = os.path.lexists(path + PARTIAL)
    if unfinished and (partial or not os.path.lexists(path)):
        if not partial:
            raise ValueError(f"the run writing {path!r} did not finish; {path + PARTIAL!r} holds what it wrote: "
                             "load_run(..., partial=True) reads it")
        path += PARTIAL
    elif unfinished:
        warnings.warn(f"{path + PARTIAL!r}: a newer run writing {path!r} did not finish; reading the finished "
                      "run (load_run(..., partial=True) reads the unfinished one)", stacklevel=2)
    if not os.path.lexists(path):
        raise FileNotFoundError(f"no run file {path!r}")
    store = None
    try:
        with _reading(path):
            store = stores.reader(path)
            layout = _checked_layout(store.get_json("stimfield_run"), path)
            complete = store.get_json("finished")
            if complete not in (None, True):
                raise RunFileError(f"{path!r}: 'finished' is {complete!r}, not true")
            if not complete and not partial:
                raise RunFileError(f"{path!r} is an unfinished run file: load_run(..., partial=True) reads what "
                                   "it holds")
            return RunData(path, store, layout, bool(complete))
    except BaseException:
        if store is not None:
            store.close()
        raise


def _checked_layout(layout, path):
    """The layout of the run file at ``path``, checked: version, placement count, field shapes and dtypes."""
    if layout is None:
        raise RunFileError(f"{path!r} is not a stimfield run file")

    def bad(what):
        return RunFileError(f"{path!r}: malformed run layout: {what}")

    if not isinstance(layout, dict) or not isinstance(layout.get("fields"), dict):
        raise bad("not an object with 'version', 'n_placements' and 'fields'")
    version, n = layout.get("version"), layout.get("n_placements")
    if type(version) is not int or version < 1:
        raise bad(f"version {version!r}")
    if version > VERSION:
        raise RunFileError(f"{path!r} is a run file of version {version}; this stimfield reads "
                           f"version {VERSION} and older")
    if type(n) is not int or n < 0:
        raise bad(f"n_placements {n!r}")
    for name, spec in layout["fields"].items():
        shape, dtype = (spec.get("shape"), spec.get("dtype")) if isinstance(spec, dict) else (None, None)
        if not name or "/" in name or not isinstance(shape, list) \
                or not all(type(d) is int and d >= 0 for d in shape):
            raise bad(f"field {name!r}: {spec!r}")
        try:
            dtype = np.dtype(dtype) if isinstance(dtype, str) else None
        except TypeError:
            dtype = None
        if dtype is None or dtype.kind not in stores.FIELD_KINDS or dtype.fields is not None \
                or dtype.subdtype is not None:
            raise bad(f"field {name!r} has dtype {spec.get('dtype')!r}, not a number dtype")
    return layout


@contextlib.contextmanager
def _reading(path):
    """Errors reading the run file ``path`` become a RunFileError naming it."""
    try:
        yield
    except RunFileError:
        raise
    except Exception as exc:
        raise RunFileError(f"{path!r} is unreadable ({type(exc).__name__}: {exc}): not a run file, or a corrupt "
                           "one") from exc


def _named(exc, path, doing):
    """``exc`` (an OSError) again, naming the run file and what was being done."""
    return OSError(exc.errno, f"{exc.strerror or exc} ({doing})", path)


def _placement_rows(placements, n):
    if all(hasattr(placements, k) for k in ("centres", "handles", "distances")):
        rows = np.column_stack([to_host(placements.centres), to_host(placements.handles),
                                to_host(placements.distances)])
    else:
        rows = to_host(placements)
    rows = np.asarray(rows, dtype=np.float64)
    if rows.shape != (n, 7):
        raise ValueError(f"placements have shape {rows.shape}; expected ({n}, 7): cx, cy, cz, hx, hy, hz, distance")
    return rows


def _check_name(name, what):
    if not isinstance(name, str) or not name or "/" in name:
        raise ValueError(f"{what} name {name!r}: a non-empty string without '/'")


def _json_value(value):
    if isinstance(value, (np.ndarray, np.generic)):
        return value.tolist()
    raise TypeError(f"attribute value {value!r} of type {type(value).__name__} is not JSON")
