"""The stimfield coil file: a coil's point dipoles, as NPZ or as plain text.

A coil is a list of magnetic point dipoles in the coil's own frame (see
``stimfield.coil.generators``): positions in metres and moments in A m^2 per
ampere of coil current, float64.

NPZ (``.npz``, NumPy's zip of arrays):

    format     the string "stimfield-coil"
    version    1
    positions  float64 (n, 3), metres
    moments    float64 (n, 3), A m^2 per A

Plain text (any other suffix, ``.txt`` by convention): the first line is
``# stimfield-coil 1``; further lines starting with ``#`` are comments; every
other non-blank line is one dipole, six numbers separated by white space:
``x y z mx my mz`` in the units above. Written with 17 significant digits, so
that a coil reads back bit for bit.
"""

import zipfile
import zlib
from pathlib import Path

import numpy as np

from .model import DipoleCoil

FORMAT = "stimfield-coil"
VERSION = 1
_MAGIC = f"# {FORMAT} {VERSION}"


def save_coil(path, coil):
    """Write ``coil`` to ``path``: NPZ when the name ends in .npz, plain text otherwise."""
    path = Path(path)
    if path.suffix == ".npz":
        np.savez(path, format=FORMAT, version=VERSION, positions=coil.positions, moments=coil.moments)
        return
    with open(path, "w") as f:
        f.write(f"{_MAGIC}\n# {len(coil)} dipoles: x y z (m)  mx my mz (A m^2 per A)\n")
        np.savetxt(f, np.hstack([coil.positions, coil.moments]), fmt="%.17g")


def load_coil(path):
    """The :class:`DipoleCoil` in ``path`` (NPZ or plain text, by suffix).

    A file that is not a readable coil file of this version, or whose dipoles
    are not (n, 3) arrays of finite real numbers with n at least 1, raises
    ValueError naming the file and the problem; OSError (missing file, ...) as
    the system gives it. Nothing is unpickled.
    """
    path = Path(path)
    positions, moments = _read_npz(path) if path.suffix == ".npz" else _read_text(path)
    positions = _dipole_array(path, "positions", positions)
    moments = _dipole_array(path, "moments", moments)
    if len(positions) != len(moments):
        raise ValueError(f"{path}: {len(positions)} positions but {len(moments)} moments")
    if len(positions) == 0:
        raise ValueError(f"{path}: the coil has no dipoles")
    return DipoleCoil(positions, moments)


# What a damaged or foreign NPZ raises in np.load or on reading an array (no pickles: object arrays are refused).
_NPZ_ERRORS = (ValueError, EOFError, zipfile.BadZipFile, zlib.error, TypeError, KeyError, OSError)


def _read_npz(path):
    try:
        z = np.load(path, allow_pickle=False)
    except (FileNotFoundError, IsADirectoryError, PermissionError):
        raise
    except _NPZ_ERRORS:
        raise ValueError(f"{path}: not a {FORMAT} file (not a readable NPZ archive: truncated or damaged?)") from None
    if not isinstance(z, np.lib.npyio.NpzFile):
        raise ValueError(f"{path}: not a {FORMAT} file (a single NumPy array, not an NPZ archive)")
    with z:
        try:
            if "format" not in z.files or str(z["format"]) != FORMAT:
                raise ValueError(f"{path}: not a {FORMAT} file (no format entry '{FORMAT}')")
            version = z["version"] if "version" in z.files else None
            if version is None or version.shape != () or not np.issubdtype(version.dtype, np.integer):
                raise ValueError(f"{path}: {FORMAT} file without an integer version")
            if int(version) != VERSION:
                raise ValueError(f"{path}: {FORMAT} version {int(version)}, this reader knows {VERSION}")
            missing = [name for name in ("positions", "moments") if name not in z.files]
            if missing:
                raise ValueError(f"{path}: {FORMAT} file without the arrays {', '.join(missing)}")
            return z["positions"], z["moments"]
        except ValueError as exc:
            if str(exc).startswith(f"{path}: "):
                raise
            raise ValueError(f"{path}: an array of the NPZ archive cannot be read (truncated, damaged or "
                             "holding Python objects)") from None
        except _NPZ_ERRORS:
            raise ValueError(f"{path}: an array of the NPZ archive cannot be read (truncated or damaged?)") from None


def _read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            first = f.readline().strip()
            if first.split()[:2] != _MAGIC.split()[:2]:
                raise ValueError(f"{path}: not a {FORMAT} file (its first line must be '{_MAGIC}')")
            if first != _MAGIC:
                raise ValueError(f"{path}: {first[2:]}, this reader knows {FORMAT} {VERSION}")
            rows = []
            for number, line in enumerate(f, start=2):
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                try:
                    values = [float(x) for x in line.split()]
                except ValueError:
                    values = []
                if len(values) != 6:
                    raise ValueError(f"{path}, line {number}: a dipole is six numbers, x y z mx my mz")
                rows.append(values)
    except UnicodeDecodeError:
        raise ValueError(f"{path}: not a {FORMAT} file (not UTF-8 text; a coil in NPZ must be named .npz)") from None
    data = np.array(rows, dtype=np.float64).reshape(-1, 6)
    return data[:, :3], data[:, 3:]


def _dipole_array(path, name, a):
    """``a`` as float64 (n, 3), or ValueError naming the file when it is not n rows of three finite real numbers."""
    a = np.asarray(a)
    if a.dtype.kind not in "iuf":
        raise ValueError(f"{path}: {name} must hold real numbers, got dtype {a.dtype}")
    if a.ndim != 2 or a.shape[1] != 3:
        raise ValueError(f"{path}: {name} must be an (n, 3) array, got shape {a.shape}")
    a = a.astype(np.float64)
    bad = np.flatnonzero(~np.isfinite(a).all(axis=1))
    if len(bad):
        raise ValueError(f"{path}: {name} must be finite; dipole {int(bad[0]) + 1} of {len(a)} is not")
    return a
