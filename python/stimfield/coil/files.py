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
    """The :class:`DipoleCoil` in ``path`` (NPZ or plain text, by suffix); ValueError if it is not a coil file."""
    path = Path(path)
    if path.suffix == ".npz":
        with np.load(path, allow_pickle=False) as z:
            if "format" not in z or str(z["format"]) != FORMAT:
                raise ValueError(f"{path}: not a {FORMAT} file")
            if int(z["version"]) != VERSION:
                raise ValueError(f"{path}: {FORMAT} version {int(z['version'])}, this reader knows {VERSION}")
            return DipoleCoil(z["positions"], z["moments"])
    with open(path) as f:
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
    data = np.array(rows, dtype=np.float64).reshape(-1, 6)
    return DipoleCoil(data[:, :3], data[:, 3:])
