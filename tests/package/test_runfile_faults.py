"""Run files under faults: a killed writer, a full disk, and corrupt or hostile files to read."""

import contextlib
import errno
import io
import json
import os
import signal
import subprocess
import sys
import zipfile

import numpy as np
import pytest

import stimfield
from stimfield.output import RunWriter, load_run

try:
    import h5py
except ImportError:
    h5py = None
NEEDS_H5PY = pytest.mark.skipif(h5py is None, reason="h5py is not installed")

ROWS = 20000  # one placement's E: 240 kB of float32


def field(i):
    """Placement i's array: distinct bits per placement."""
    return np.random.default_rng(i).standard_normal((ROWS, 3)).astype(np.float32)


# A writer in its own process: prints each placement once written, and how it ended, as JSON lines.
WRITER = """
import json, sys, numpy as np
from stimfield.output import RunWriter
path, n, compress, finish_bytes = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4])
def field(i):
    return np.random.default_rng(i).standard_normal((%d, 3)).astype(np.float32)
def report(**what):
    print(json.dumps(what), flush=True)
stage = "create"
try:
    w = RunWriter(path, n, {"E": ((%d, 3), "float32")}, compress=compress)
    stage = "write"
    for i in range(n):
        w.write(i, "E", field(i))
        report(written=i)
    stage = "finish"
    w.finish(moments={"mean": np.ones(finish_bytes // 8)})
    report(finished=True)
except OSError as exc:
    report(stage=stage, errno=exc.errno, message=str(exc))
""" % (ROWS, ROWS)


def start_writer(path, n, compress=False, finish_bytes=8):
    package = os.path.dirname(os.path.dirname(stimfield.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package, os.environ.get("PYTHONPATH", "")]))
    return subprocess.Popen([sys.executable, "-c", WRITER, str(path), str(n), "1" if compress else "0",
                             str(finish_bytes)], stdout=subprocess.PIPE, text=True, env=env)


def check_fields(data, expect_written):
    """Every written placement's field is bit for bit the one the writer wrote."""
    E = data.fields["E"]
    written = np.flatnonzero(E.written)
    assert set(expect_written) <= set(written)
    for i in written:
        assert E[i].tobytes() == field(i).tobytes(), i
    return written


@pytest.mark.parametrize("suffix, compress", [
    (".npz", False), (".npz", True),
    pytest.param(".h5", False, marks=NEEDS_H5PY), pytest.param(".h5", True, marks=NEEDS_H5PY),
])
def test_killed_writer_leaves_every_completed_placement(tmp_path, suffix, compress):
    """SIGKILL while the writer is busy: what it reported written reads back bit for bit, nothing torn."""
    path = tmp_path / f"run{suffix}"
    writer = start_writer(path, 100, compress)
    reported = []
    for line in writer.stdout:
        reported.append(json.loads(line)["written"])
        if len(reported) == 6:
            writer.send_signal(signal.SIGKILL)  # the writer is storing the next placement by now
            break
    writer.wait()
    writer.stdout.close()
    assert writer.returncode == -signal.SIGKILL and reported == list(range(6))
    assert not path.exists()
    with load_run(path, partial=True) as data:
        assert not data.complete and data.n_placements == 100
        written = check_fields(data, reported)
        assert list(written) == list(range(len(written)))  # in order, and nothing beyond what was written


# Killed in the middle of an HDF5 session's commit, after its undo file: the first in-place write is torn.
TORN_COMMIT = """
import os, signal, sys, numpy as np
from stimfield.output import RunWriter
path, compress, armed_at = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
undo, real = path + ".partial.undo", os.pwrite
def torn_pwrite(fd, data, offset):
    if os.path.exists(undo):
        real(fd, bytes(len(data)), offset)
        os.kill(os.getpid(), signal.SIGKILL)
    return real(fd, data, offset)
w = RunWriter(path, 3, {"E": ((%d, 3), "float32")}, compress=compress)
for i in range(3):
    if armed_at == f"write {i}":
        os.pwrite = torn_pwrite
    w.write(i, "E", np.random.default_rng(i).standard_normal((%d, 3)).astype(np.float32))
os.pwrite = torn_pwrite
w.finish(moments={"mean": np.ones(1000)}, attrs={"a": 1})
""" % (ROWS, ROWS)


@NEEDS_H5PY
@pytest.mark.parametrize("compress, armed_at, kept", [(False, "finish", [0, 1, 2]), (True, "write 2", [0, 1])])
def test_hdf5_writer_killed_mid_commit_is_read_as_before_it(tmp_path, compress, armed_at, kept):
    path = tmp_path / "run.h5"
    package = os.path.dirname(os.path.dirname(stimfield.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", TORN_COMMIT, str(path), "1" if compress else "0", armed_at], env=env)
    assert done.returncode == -signal.SIGKILL
    assert (tmp_path / "run.h5.partial.undo").exists()
    with load_run(path, partial=True) as data:
        assert not data.complete and data.moments == {} and data.attrs == {}
        assert list(check_fields(data, kept)) == kept
    with RunWriter(path, 1, {}) as w:  # the next run starts afresh
        w.finish()
    assert sorted(os.listdir(tmp_path)) == ["run.h5"]


def mount_tmpfs(folder, size_mb):
    return ["mount", "-t", "tmpfs", "-o", f"size={size_mb}m", "tmpfs", str(folder)]


def mount_ext2_image(folder, size_mb):
    image = folder.with_suffix(".img")
    with open(image, "wb") as f:
        f.truncate(size_mb << 20)
    made = subprocess.run(["mkfs.ext2", "-q", "-F", str(image)], capture_output=True, text=True)
    return ["mount", "-o", "loop", str(image), str(folder)] if made.returncode == 0 else made


@contextlib.contextmanager
def small_disk(folder, size_mb=2):
    """A filesystem of ``size_mb`` MB mounted at ``folder``: tmpfs, else an ext2 image on a loop device."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small filesystem needs root")
    folder.mkdir()
    failures = []
    for make in (mount_tmpfs, mount_ext2_image):
        try:
            command = make(folder, size_mb)
            done = command if isinstance(command, subprocess.CompletedProcess) else \
                subprocess.run(command, capture_output=True, text=True)
        except OSError as exc:  # mkfs.ext2 or mount missing
            failures.append(f"{make.__name__}: {exc}")
            continue
        if done.returncode == 0:
            break
        failures.append(f"{make.__name__}: {done.stderr.strip()}")
    else:
        pytest.skip(f"cannot mount a small filesystem here ({'; '.join(failures)})")
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)])


@pytest.mark.parametrize("suffix, compress, n, finish_bytes, stage, kept", [
    (".npz", False, 20, 8, "write", "some"),  # the disk fills mid-run
    (".npz", False, 4, 1_500_000, "finish", "all"),  # packing the .npz does not fit
    pytest.param(".h5", False, 20, 8, "create", "none", marks=NEEDS_H5PY),  # the fields' storage does not fit
    pytest.param(".h5", False, 4, 1_500_000, "finish", "all", marks=NEEDS_H5PY),  # the moments do not fit
    pytest.param(".h5", True, 20, 8, "write", "some", marks=NEEDS_H5PY),  # compressed fields grow the file
])
def test_full_disk(tmp_path, suffix, compress, n, finish_bytes, stage, kept):
    """A full disk is an OSError naming the file, the process lives, the arrays before it and the previous run stay."""
    with small_disk(tmp_path / "disk") as disk:
        path = disk / f"run{suffix}"
        with RunWriter(path, 1, {"E": ((ROWS, 3), "float32")}) as w:
            w.write(0, "E", field(99))
            w.finish(attrs={"run": "previous"})
        writer = start_writer(path, n, compress, finish_bytes)
        out, _ = writer.communicate()
        assert writer.returncode == 0  # no crash
        lines = [json.loads(line) for line in out.splitlines()]
        written = [line["written"] for line in lines if "written" in line]
        end = lines[-1]
        assert end["stage"] == stage and end["errno"] == errno.ENOSPC, end
        assert f"{path}.partial" in end["message"] and "No space left" in end["message"]

        with pytest.warns(UserWarning, match="did not finish") if kept != "none" else contextlib.nullcontext(), \
                load_run(path) as data:
            assert data.attrs == {"run": "previous"} and data.fields["E"][0].tobytes() == field(99).tobytes()
        if kept == "none":
            assert not (disk / f"run{suffix}.partial").exists()
            return
        with load_run(path, partial=True) as data:
            assert not data.complete and data.moments == {}
            assert list(check_fields(data, written)) == written
        assert written == list(range(n if kept == "all" else len(written))) and 0 < len(written)


def npz_file(path, members):
    """A zip of ``members``: name -> array (stored as ``<name>.npy``) or bytes (stored under that name)."""
    with zipfile.ZipFile(path, "w") as z:
        for name, value in members.items():
            if isinstance(value, bytes):
                z.writestr(name, value)
            else:
                with z.open(name + ".npy", "w") as f:
                    np.lib.format.write_array(f, np.asarray(value), allow_pickle=True)
    return path


def layout(fields=None, n=2, version=1):
    return json.dumps({"version": version, "n_placements": n,
                       "fields": {"E": {"shape": [3], "dtype": "<f4"}} if fields is None else fields})


def npz_run(tmp_path, layout_text=None, **members):
    items = {"stimfield_run": np.array(layout() if layout_text is None else layout_text), "finished": np.array("true")}
    items.update({k.replace("__", "/"): v for k, v in members.items()})
    return npz_file(tmp_path / "run.npz", items)


def npy_bytes(a):
    f = io.BytesIO()
    np.lib.format.write_array(f, a)
    return f.getvalue()


def huge_header():
    """A .npy member claiming 10^12 float64 over a few bytes of data."""
    f = io.BytesIO()
    np.lib.format.write_array_header_1_0(f, {"descr": "<f8", "fortran_order": False, "shape": (10**12,)})
    return f.getvalue() + bytes(16)


def h5_run(tmp_path, edit):
    path = tmp_path / "run.h5"
    with RunWriter(path, 2, {"E": ((3,), "float32")}) as w:
        w.write(0, "E", np.ones(3))
        w.finish(summaries={"s": np.zeros(2)})
    with h5py.File(path, "r+") as f:
        edit(f)
    return path


def partial_folder(tmp_path, edit):
    path = tmp_path / "run.npz"
    w = RunWriter(path, 2, {"E": ((3,), "float32")})
    w.write(1, "E", np.ones(3))
    w.close()
    edit(tmp_path / "run.npz.partial")
    return path


def raw(folder, name, data):
    (folder / name).write_bytes(data)
    return folder / name


def _replace(f, key, value):
    del f[key]
    f[key] = value


CORRUPT = [
    ("empty npz", lambda t: raw(t, "run.npz", b""), "is empty"),
    ("empty h5", lambda t: raw(t, "run.h5", b""), "is empty"),
    ("random bytes", lambda t: raw(t, "run.npz", bytes(range(256))), "unreadable"),
    pytest.param("cut hdf5", lambda t: raw(t, "run.h5", b"\x89HDF\r\n\x1a\n" + bytes(100)), "unreadable",
                 marks=NEEDS_H5PY),
    ("layout not JSON", lambda t: npz_run(t, "{not json"), "not JSON text"),
    ("npy of no version", lambda t: npz_file(t / "run.npz", {"stimfield_run.npy": b"\x93NUMPY\xff\xfe"}),
     "not a valid .npy"),
    ("layout a number", lambda t: npz_run(t, layout_text=None, stimfield_run=np.array(5)), "not a JSON text"),
    ("layout a list", lambda t: npz_run(t, "[1, 2]"), "malformed run layout"),
    ("no fields", lambda t: npz_run(t, json.dumps({"version": 1, "n_placements": 2})), "malformed run layout"),
    ("version text", lambda t: npz_run(t, layout(version="1")), "version '1'"),
    ("newer version", lambda t: npz_run(t, layout(version=7)), "version 7"),
    ("negative count", lambda t: npz_run(t, layout(n=-1)), "n_placements -1"),
    ("field dtype object", lambda t: npz_run(t, layout({"E": {"shape": [3], "dtype": "|O"}})), "not a number"),
    ("field dtype bogus", lambda t: npz_run(t, layout({"E": {"shape": [3], "dtype": "bogus"}})), "not a number"),
    ("field shape negative", lambda t: npz_run(t, layout({"E": {"shape": [-3], "dtype": "<f4"}})), "field 'E'"),
    ("field spec a list", lambda t: npz_run(t, layout({"E": [3]})), "field 'E'"),
    ("field of another dtype", lambda t: npz_run(t, fields__E__0=np.zeros(3)), r"\(3,\) float64, the layout"),
    ("field of another shape", lambda t: npz_run(t, fields__E__0=np.zeros(4, "<f4")), r"\(4,\) float32, the layo"),
    ("field of no placement", lambda t: npz_run(t, fields__E__x=np.zeros(3, "<f4")), "placement 'x'"),
    ("field beyond the run", lambda t: npz_run(t, fields__E__2=np.zeros(3, "<f4")), "placement '2'"),
    ("pickled object", lambda t: npz_run(t, moments__mean=np.array([{"a": 1}], dtype=object)), "dtype object"),
    ("huge header", lambda t: npz_file(t / "run.npz", {"stimfield_run": np.array(layout()), "finished":
                                                       np.array("true"), "placements.npy": huge_header()}),
     "more than the file holds"),
    ("cut member", lambda t: npz_file(t / "run.npz", {"stimfield_run": np.array(layout()), "finished": np.array(
        "true"), "placements.npy": npy_bytes(np.zeros((2, 7)))[:-8]}), "cut short"),
    ("placements shape", lambda t: npz_run(t, placements=np.zeros((2, 6))), r"placements are \(2, 6\)"),
    ("summary rows", lambda t: npz_run(t, summaries__s=np.zeros(3)), "not one row per placement"),
    ("attrs a list", lambda t: npz_run(t, attrs=np.array("[1]")), "not an object"),
    ("finished false", lambda t: npz_run(t, finished=np.array("false")), "'finished' is False"),
    ("partial layout garbage", lambda t: partial_folder(t, lambda p: (p / "stimfield_run.json").write_bytes(
        b"\xff\xfe")), "not JSON text"),
    ("partial stray file", lambda t: partial_folder(t, lambda p: (p / "fields" / "0" / "x.npy").write_bytes(
        b"")), "unexpected file"),
    ("partial torn array", lambda t: partial_folder(t, lambda p: (p / "fields" / "0" / "1.npy").write_bytes(
        npy_bytes(np.ones(3, "<f4"))[:-2])), "cut short"),
    pytest.param("h5 layout not JSON", lambda t: h5_run(t, lambda f: f.attrs.__setitem__("stimfield_run", "{")),
                 "not JSON text", marks=NEEDS_H5PY),
    pytest.param("h5 layout a number", lambda t: h5_run(t, lambda f: f.attrs.__setitem__("stimfield_run", 3)),
                 "not a JSON text", marks=NEEDS_H5PY),
    pytest.param("h5 field dtype", lambda t: h5_run(t, lambda f: _replace(f, "fields/E", np.zeros((2, 3)))),
                 r"field 'E' is \(2, 3\) float64, the layout declares \(2, 3\) float32",
                 marks=NEEDS_H5PY),
    pytest.param("h5 field shape", lambda t: h5_run(t, lambda f: _replace(f, "fields/E", np.zeros((3, 3), "f4"))),
                 r"field 'E' is \(3, 3\) float32", marks=NEEDS_H5PY),
    pytest.param("h5 no flags", lambda t: h5_run(t, lambda f: f.__delitem__("written/E")), "'written/E' is missing",
                 marks=NEEDS_H5PY),
    pytest.param("h5 flags of ints", lambda t: h5_run(t, lambda f: _replace(f, "written/E", np.ones(2, "i4"))),
                 r"written/E is \(2,\) int32", marks=NEEDS_H5PY),
    pytest.param("h5 field a group", lambda t: h5_run(t, lambda f: (f.__delitem__("fields/E"),
                                                                    f.create_group("fields/E"))),
                 "'fields/E' is not a dataset", marks=NEEDS_H5PY),
    pytest.param("h5 compound summary", lambda t: h5_run(t, lambda f: _replace(
        f, "summaries/s", np.zeros(2, [("a", "f8"), ("b", "i4")]))), "numbers and strings only",
                 marks=NEEDS_H5PY),
    pytest.param("h5 summaries a dataset", lambda t: h5_run(t, lambda f: (f.__delitem__("summaries"), f.__setitem__(
        "summaries", np.zeros(2)))), "'summaries' is not a group", marks=NEEDS_H5PY),
    pytest.param("h5 huge summary", lambda t: h5_run(t, lambda f: (f.__delitem__("summaries/s"), f.create_dataset(
        "summaries/s", (2, 10**9), "f8", chunks=(1, 1024)))), "more than the file can hold",
                 marks=NEEDS_H5PY),
]


@pytest.mark.parametrize("case, make, match", CORRUPT)
def test_corrupt_run_file_is_a_value_error_naming_it(tmp_path, case, make, match):
    """Whatever is wrong with the file, reading it and every field it claims is one ValueError naming the file."""
    path = make(tmp_path)
    with pytest.raises(ValueError, match=match) as raised:
        with load_run(path, partial=True) as data:
            for series in data.fields.values():
                for i in np.flatnonzero(series.written):
                    series[i]
    assert str(tmp_path) in str(raised.value)
