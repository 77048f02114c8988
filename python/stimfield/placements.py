"""Coil placements: where each coil of a run goes, from arrays or a CSV file.

A placement is a centre near the scalp (metres; projected onto the scalp), a
handle direction (the coil's y axis is turned towards it within the scalp's
tangent plane) and the distance of the coil origin above the scalp along the
outward normal (metres). The CSV file has a header line ``cx,cy,cz,hx,hy,hz,distance``
(columns in any order) and one placement per row.
"""

from dataclasses import dataclass
from pathlib import Path

import numpy as np

COLUMNS = ("cx", "cy", "cz", "hx", "hy", "hz", "distance")


@dataclass(frozen=True, eq=False)
class Placements:
    """``centres`` (n, 3) m, ``handles`` (n, 3) directions (any length but zero), ``distances`` (n,) m; float64.

    Rows holding non-finite numbers are kept: a run reports them as failed
    placements and goes on with the others.
    """

    centres: np.ndarray
    handles: np.ndarray
    distances: np.ndarray

    def __post_init__(self):
        centres = np.asarray(self.centres, dtype=np.float64).reshape(-1, 3)
        n = len(centres)
        handles = np.asarray(self.handles, dtype=np.float64)
        distances = np.asarray(self.distances, dtype=np.float64)
        if handles.shape != (n, 3):
            raise ValueError(f"Placements: {n} centres need handles of shape ({n}, 3), got {handles.shape}")
        if distances.ndim == 0:
            distances = np.full(n, float(distances))
        if distances.shape != (n,):
            raise ValueError(f"Placements: {n} centres need {n} distances, got shape {distances.shape}")
        for name, value in (("centres", centres), ("handles", handles), ("distances", distances)):
            object.__setattr__(self, name, np.ascontiguousarray(value))

    @classmethod
    def from_array(cls, a):
        """Placements from an (n, 7) array with the columns cx, cy, cz, hx, hy, hz, distance."""
        a = np.asarray(a, dtype=np.float64)
        if a.ndim == 1 and a.shape[0] == 7:
            a = a[None]
        if a.ndim != 2 or a.shape[1] != 7:
            raise ValueError(f"placements must be an (n, 7) array (cx, cy, cz, hx, hy, hz, distance), got {a.shape}")
        return cls(a[:, :3], a[:, 3:6], a[:, 6])

    def to_array(self):
        """The (n, 7) array of :meth:`from_array`."""
        return np.hstack([self.centres, self.handles, self.distances[:, None]])

    def to_csv(self, path):
        """Write the placements as the CSV file that :func:`read_placements` reads (17 significant digits)."""
        np.savetxt(path, self.to_array(), delimiter=",", header=",".join(COLUMNS), comments="", fmt="%.17g")

    def __len__(self):
        return len(self.centres)

    def __getitem__(self, index):
        """The placements selected by a slice or an index array, as Placements."""
        if isinstance(index, (int, np.integer)):
            index = slice(index, index + 1 if index != -1 else None)
        return Placements(self.centres[index], self.handles[index], self.distances[index])

    def finite(self):
        """bool (n,): rows whose numbers are all finite."""
        return np.isfinite(self.to_array()).all(axis=1)

    def __repr__(self):
        return f"Placements({len(self)})"


def read_placements(path):
    """The :class:`Placements` in a CSV file with the header ``cx,cy,cz,hx,hy,hz,distance`` (metres).

    Columns come in any order (others are ignored); blank lines and text after
    ``#`` are skipped. A file that is not such a table, or holds no placement,
    raises ValueError naming the file (and the line) and the problem.
    """
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"{path}: not a placements CSV file (not UTF-8 text)") from None
    lines = [(number, line.split("#", 1)[0].strip()) for number, line in enumerate(text.splitlines(), start=1)]
    lines = [(number, line) for number, line in lines if line]
    if not lines:
        raise ValueError(f"{path}: no placements: the file is empty (it needs the header {','.join(COLUMNS)} "
                         "and one row per placement)")
    header = [name.strip().lower() for name in lines[0][1].split(",")]
    twice = sorted({name for name in header if header.count(name) > 1})
    if twice:
        raise ValueError(f"{path}: the header names the columns {', '.join(twice)} more than once")
    missing = [c for c in COLUMNS if c not in header]
    if missing:
        raise ValueError(f"{path}: the header must name the columns {','.join(COLUMNS)}; missing {missing}")
    rows = [_row(path, number, line, len(header)) for number, line in lines[1:]]
    if not rows:
        raise ValueError(f"{path}: no placements: the file holds a header but no rows")
    data = np.array(rows, dtype=np.float64)
    return Placements.from_array(data[:, [header.index(c) for c in COLUMNS]])


def _row(path, number, line, n_columns):
    items = [item.strip() for item in line.split(",")]
    if len(items) != n_columns:
        raise ValueError(f"{path}, line {number}: {len(items)} values, the header names {n_columns} columns")
    try:
        return [float(item) for item in items]
    except ValueError:
        bad = next(item for item in items if not is_number(item))
        raise ValueError(f"{path}, line {number}: {bad!r} is not a number") from None


def is_number(text):
    """Whether ``text`` reads as a float."""
    try:
        float(text)
    except ValueError:
        return False
    return True


def as_placements(placements):
    """``placements`` as Placements: Placements pass through, an (n, 7) array or a CSV path is read."""
    if isinstance(placements, Placements):
        return placements
    if isinstance(placements, (str, Path)):
        return read_placements(placements)
    return Placements.from_array(placements)
