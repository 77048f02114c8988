"""The output folder of a run: files appear under their final names only when complete, the summary grows row
by row, and ``run.json`` records the run, so that an interrupted run can be resumed and a folder is never mixed.
"""

import contextlib
import csv
import hashlib
import io
import json
import os
import re
from pathlib import Path

from .common import UsageError

SUMMARY = "summary.csv"
RECORD = "run.json"
RUN_FILE = "fields.npz"
TEMP_PREFIX = ".partial-"  # a file being written; renamed to its final name when complete
# The names a run writes, removed by --overwrite (other files in the folder are left alone).
OWN_FILE = re.compile(r"(placement_\d+\.(msh|vtu|png)|summary\.csv|run\.json|fields\.npz(\.partial)?|\.partial-.*)")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def csv_line(values):
    """One CSV row as text, as the csv module writes it (``\\r\\n`` at the end)."""
    text = io.StringIO()
    csv.writer(text).writerow(values)
    return text.getvalue()


class OutFolder:
    """The ``--out`` folder: checked, made and tested for writing before any input is read."""

    def __init__(self, path):
        self.path = Path(path)

    def prepare(self, overwrite=False, resume=False):
        """Make the folder and test-write it; a non-empty folder needs ``overwrite`` (its earlier run's files
        are removed) or ``resume`` (they are kept)."""
        if self.path.exists() and not self.path.is_dir():
            raise UsageError(f"--out {self.path}: is a file, not a folder")
        self.created = not self.path.exists()
        try:
            self.path.mkdir(parents=True, exist_ok=True)
            probe = self.path / f"{TEMP_PREFIX}probe-{os.getpid()}"
            probe.write_bytes(b"")
            probe.unlink()
        except OSError as exc:
            raise UsageError(f"--out {self.path}: cannot write there ({exc.strerror or exc})") from None
        entries = sorted(p.name for p in self.path.iterdir())
        if entries and not (overwrite or resume):
            raise UsageError(f"--out {self.path} is not empty ({len(entries)} entries); give --resume to complete "
                             f"its run, --overwrite to replace its results, or another folder")
        for name in entries:
            if OWN_FILE.fullmatch(name) and (overwrite or name.startswith(TEMP_PREFIX)):
                (self.path / name).unlink()

    def remove_if_new_and_empty(self):
        """Remove the folder when :meth:`prepare` made it and nothing was written to it."""
        if getattr(self, "created", False):
            with contextlib.suppress(OSError):
                self.path.rmdir()

    def __truediv__(self, name):
        return self.path / name

    @contextlib.contextmanager
    def atomic(self, name):
        """Yield a temporary path for the file ``name`` (same folder, same suffix) and rename it to ``name``
        when the block completes; on an error or an interrupt the temporary file is removed."""
        temp = self.path / f"{TEMP_PREFIX}{name}"
        try:
            yield temp
            os.replace(temp, self.path / name)
        finally:
            with contextlib.suppress(OSError):
                temp.unlink()

    def write_text(self, name, text):
        with self.atomic(name) as temp:
            with open(temp, "w", newline="") as f:
                f.write(text)

    def read_record(self):
        """The ``run.json`` of an earlier run, or None."""
        try:
            with open(self / RECORD) as f:
                return json.load(f)
        except FileNotFoundError:
            return None
        except (OSError, ValueError) as exc:
            raise UsageError(f"--resume: {self / RECORD} cannot be read ({exc}); use --overwrite") from None

    def write_record(self, record):
        self.write_text(RECORD, _compact_lists(json.dumps(record, indent=1)) + "\n")


class SummaryLog:
    """``summary.csv``: each placement's row appended (and flushed) as it completes; :meth:`finish` rewrites the
    file with the rows in placement order, so that a resumed run ends with the same bytes as a run in one go."""

    def __init__(self, folder, columns, resume=False):
        self.folder = folder
        self.header = csv_line(columns)
        self.rows = {}  # placement index -> its line
        self.file = None
        if resume:
            self._read_earlier()

    def start(self):
        """Write the header and the rows kept so far, and open the file for appending."""
        self.folder.write_text(SUMMARY, self._text())
        self.file = open(self.folder / SUMMARY, "a", newline="")

    def _read_earlier(self):
        try:
            with open(self.folder / SUMMARY, newline="") as f:
                text = f.read()
        except FileNotFoundError:
            return
        lines = text.splitlines(keepends=True)
        if not lines:
            return
        if lines[0] != self.header:
            raise UsageError(f"--resume: {self.folder / SUMMARY} has other columns than this run writes; "
                             f"use --overwrite")
        for line in lines[1:]:
            if line.endswith("\r\n"):  # an interrupted append leaves a line without its end
                index = line.split(",", 1)[0]
                if index.isdigit():
                    self.rows[int(index)] = line

    def status(self, index):
        """The status column of placement ``index``'s row, or None when it has none."""
        line = self.rows.get(index)
        return None if line is None else next(csv.reader([line]))[1]

    def discard(self, index):
        self.rows.pop(index, None)

    def append(self, index, values):
        line = csv_line(values)
        self.rows[index] = line
        self.file.write(line)
        self.file.flush()

    def _text(self):
        return self.header + "".join(self.rows[i] for i in sorted(self.rows))

    def finish(self):
        """Close and rewrite the file in placement order."""
        if self.file is not None:
            self.file.close()
        self.folder.write_text(SUMMARY, self._text())


def _compact_lists(text):
    """JSON text with each list of numbers or strings on one line (a JSON string holds no raw line break)."""
    scalar = r'(?:"(?:[^"\\]|\\.)*"|[-+\w.]+)'

    def one_line(match):
        return re.sub(r"\s*\n\s*", "", re.sub(r",\s*\n\s*", ", ", match.group(0)))

    return re.sub(rf"\[\s*{scalar}(?:,\s*{scalar})*\s*\]", one_line, text)
