"""Fields to mesh files, and whole runs to run files and back."""

import subprocess
import sys
import types
import zipfile

import numpy as np
import pytest

from stimfield.mesh import box_mesh, from_arrays, read_mesh, shells_mesh
from stimfield.output import RunWriter, load_run, write_fields

try:
    import h5py  # noqa: F401
    FORMATS = [".npz", ".h5"]
except ImportError:
    FORMATS = [".npz", pytest.param(".h5", marks=pytest.mark.skip(reason="h5py is not installed"))]


@pytest.fixture
def head():
    """Two tissues; the nodes given in a shuffled order, so that any reordering on the way out shows."""
    nodes, tets, shell = shells_mesh([10.0, 12.0], [2, 1])
    order = np.random.default_rng(1).permutation(len(nodes))
    inverse = np.argsort(order)
    return from_arrays(nodes[order], inverse[tets], shell + 11, {11: 0.3, 12: 0.5}, units="mm")


@pytest.mark.parametrize("suffix, file_format, tag", [
    (".msh", None, "gmsh:physical"),   # Gmsh 2.2
    (".msh", "gmsh", "tissue"),        # Gmsh 4.1: meshio drops physical tags there
    (".vtu", None, "tissue"),
])
def test_fields_round_trip_through_meshio(tmp_path, head, suffix, file_format, tag):
    meshio = pytest.importorskip("meshio")
    e = np.random.default_rng(2).standard_normal((head.n_tet, 3)).astype(np.float32)
    en = head.nodes_mm[:, ::-1].copy()  # distinct per node, so a node permutation shows
    path = tmp_path / f"fields{suffix}"
    write_fields(path, head, element_data={"E": e, "magnE": np.linalg.norm(e, axis=1)}, node_data={"E_nodes": en},
                 file_format=file_format)

    raw = meshio.read(path)
    cell = {name: np.concatenate(blocks) for name, blocks in raw.cell_data.items()}
    np.testing.assert_array_equal(cell["E"], e)
    np.testing.assert_array_equal(cell["magnE"], np.linalg.norm(e, axis=1))
    np.testing.assert_array_equal(cell[tag], head.tags)
    np.testing.assert_array_equal(raw.point_data["E_nodes"], en)
    back = read_mesh(path, head.conductivity, units="mm")  # written in the head's own unit
    np.testing.assert_array_equal(back.nodes_mm, head.nodes_mm)
    assert np.array_equal(back.tets, head.tets) and np.array_equal(back.tags, head.tags)


def test_fields_of_a_head_whose_file_had_stray_points(tmp_path):
    """The stray points are not written; each written node says which file point it was."""
    meshio = pytest.importorskip("meshio")
    nodes, tets = box_mesh(1)
    nodes = 10.0 * nodes
    points = np.vstack([[[90.0, 90.0, 90.0]], nodes])  # point 0 is in no tetrahedron
    tags = [np.full(len(tets), 3)]
    source = tmp_path / "head.msh"
    meshio.write(source, meshio.Mesh(points, [("tetra", tets + 1)], cell_data={"gmsh:physical": tags,
                                                                              "gmsh:geometrical": tags}),
                 file_format="gmsh22")
    head = read_mesh(source, {3: 1.0}, units="mm")
    out = tmp_path / "fields.vtu"
    write_fields(out, head, node_data={"v": np.arange(head.n_nodes, dtype=np.float64)}, units="mm")
    raw = meshio.read(out)
    np.testing.assert_array_equal(raw.points, nodes)
    np.testing.assert_array_equal(raw.point_data["source_node"], np.arange(1, 9))
    np.testing.assert_array_equal(read_mesh(out, {3: 1.0}, units="mm").tets, head.tets)


@pytest.mark.parametrize("kwargs, error, match", [
    ({"element_data": {"E": np.zeros((5, 3))}}, ValueError, r"element_data\['E'\] has shape \(5, 3\)"),
    ({"node_data": {"v": np.zeros(3)}}, ValueError, r"node_data\['v'\] has shape \(3,\)"),
    ({"node_data": {"v": np.float64(1.0)}}, ValueError, r"node_data\['v'\] has shape \(\)"),
    ({"element_data": {"tissue": None}}, ValueError, "taken by the tissue tag"),
])
def test_write_fields_errors(tmp_path, head, kwargs, error, match):
    with pytest.raises(error, match=match):
        write_fields(tmp_path / "f.vtu", head, **kwargs)
    assert not (tmp_path / "f.vtu").exists()


@pytest.mark.parametrize("module, extra, write", [
    ("meshio", "io", lambda path, head: write_fields(path / "f.vtu", head)),
    ("h5py", "hdf5", lambda path, head: RunWriter(path / "run.h5", 1)),
])
def test_missing_extra_is_named(tmp_path, head, monkeypatch, module, extra, write):
    monkeypatch.setitem(sys.modules, module, None)  # makes the import fail
    with pytest.raises(ImportError, match=rf"stimfield\[{extra}\]"):
        write(tmp_path, head)


N_TET = 6
FIELDS = {"E": ((N_TET, 3), "float32"), "magnE": (N_TET, "float32")}


def run_contents(n=3):
    rng = np.random.default_rng(3)
    e = rng.standard_normal((n, N_TET, 3)).astype(np.float32)
    placements = np.hstack([rng.standard_normal((n, 6)), np.full((n, 1), 0.004)])
    summaries = {"max_magnitude": rng.random((n, 2)), "iterations": np.arange(n) + 10,
                 "status": np.array(["", "did not converge", ""][:n])}
    moments = {"mean": rng.random(N_TET), "std": rng.random(N_TET)}
    attrs = {"tags": np.array([11, 12]), "didt": 1e6, "recovery": "hpr", "target": None}
    return e, placements, summaries, moments, attrs


@pytest.mark.parametrize("compress", [False, True])
@pytest.mark.parametrize("suffix", FORMATS)
def test_run_file_round_trip(tmp_path, suffix, compress):
    e, placements, summaries, moments, attrs = run_contents()
    path = tmp_path / f"run{suffix}"
    with RunWriter(path, 3, FIELDS, compress=compress) as w:
        for i in (2, 0):  # out of order; placement 1 failed and has no fields
            w.write(i, "E", e[i])
            w.write(i, "magnE", np.linalg.norm(e[i], axis=1).astype(np.float64))  # cast to the declared float32
        w.finish(placements=placements, summaries=summaries, moments=moments, attrs=attrs)
    assert not (tmp_path / f"run{suffix}.partial").exists()
    assert zipfile.is_zipfile(path) == (suffix == ".npz")

    with load_run(path) as data:
        assert data.complete and data.n_placements == 3
        np.testing.assert_array_equal(data.placements, placements)
        assert sorted(data.summaries) == sorted(summaries) and sorted(data.moments) == sorted(moments)
        for name, value in {**summaries, **moments}.items():
            got = data.summaries.get(name, data.moments.get(name))
            assert got.dtype.kind == value.dtype.kind and np.array_equal(got, value), name
        assert data.attrs == {"tags": [11, 12], "didt": 1e6, "recovery": "hpr", "target": None}
        E, magnE = data.fields["E"], data.fields["magnE"]
        assert E.shape == (N_TET, 3) and E.dtype == np.float32 and len(E) == 3
        assert list(E.written) == [True, False, True]
        for i in (0, 2):
            assert E[i].dtype == np.float32 and np.array_equal(E[i], e[i])
            np.testing.assert_array_equal(magnE[i], np.linalg.norm(e[i], axis=1).astype(np.float32))
        with pytest.raises(KeyError, match="placement 1 was not written"):
            E[1]
        with pytest.raises(IndexError):
            E[3]


@pytest.mark.parametrize("suffix", FORMATS)
def test_run_file_field_dtypes(tmp_path, suffix):
    """Fields of any number dtype and byte order, and of size zero, come back with their bits."""
    rng = np.random.default_rng(4)
    fields = {"c": ((2, 3), "complex64"), "b": ((5,), ">f8"), "t": ((4,), "bool"), "i": ((3,), "<i2"),
              "z": ((0, 3), "float32")}
    arrays = {"c": (rng.standard_normal((2, 3)) + 1j * rng.standard_normal((2, 3))).astype(np.complex64),
              "b": rng.standard_normal(5).astype(">f8"), "t": np.array([True, False, False, True]),
              "i": np.array([-2, 7, 30000], "<i2"), "z": np.zeros((0, 3), np.float32)}
    with RunWriter(tmp_path / f"run{suffix}", 2, fields) as w:
        for name, a in arrays.items():
            w.write(1, name, a)
        w.finish()
    with load_run(tmp_path / f"run{suffix}") as data:
        for name, a in arrays.items():
            got = data.fields[name][1]
            assert got.dtype == a.dtype and got.shape == a.shape and got.tobytes() == a.tobytes(), name
            assert list(data.fields[name].written) == [False, True]


def test_npz_run_file_is_plain_numpy(tmp_path):
    e, placements, summaries, moments, attrs = run_contents()
    path = tmp_path / "run.npz"
    placed = types.SimpleNamespace(centres=placements[:, :3], handles=placements[:, 3:6], distances=placements[:, 6])
    status = summaries["status"]
    summaries["status"] = status.astype(object)  # strings held as objects are stored as strings
    with RunWriter(path, 3, FIELDS) as w:
        w.write(1, "E", e[1])
        w.finish(placements=placed, summaries=summaries, moments=moments)
    with np.load(path) as npz:
        np.testing.assert_array_equal(npz["placements"], placements)
        np.testing.assert_array_equal(npz["summaries/status"], status)
        np.testing.assert_array_equal(npz["fields/E/1"], e[1])
        np.testing.assert_array_equal(npz["moments/mean"], moments["mean"])


@pytest.mark.parametrize("suffix", FORMATS)
def test_unfinished_run_keeps_the_previous_run(tmp_path, suffix):
    """A run that stops early leaves the previous finished run at its path and its own .partial beside it."""
    e = run_contents()[0]
    path = tmp_path / f"run{suffix}"
    with RunWriter(path, 1, FIELDS) as w:
        w.write(0, "E", e[2])
        w.finish(attrs={"run": "previous"})
    with pytest.raises(RuntimeError, match="solver exploded"):
        with RunWriter(path, 3, FIELDS) as w:
            w.write(0, "E", e[0])
            raise RuntimeError("solver exploded")
    with pytest.warns(UserWarning, match="newer run .* did not finish"), load_run(path) as data:
        assert data.complete and data.attrs == {"run": "previous"} and data.n_placements == 1
        np.testing.assert_array_equal(data.fields["E"][0], e[2])
    with load_run(path, partial=True) as data:
        assert not data.complete and list(data.fields["E"].written) == [True, False, False]
        np.testing.assert_array_equal(data.fields["E"][0], e[0])
        assert data.placements is None and data.summaries == {} and data.attrs == {}

    path.unlink()
    with pytest.raises(ValueError, match="did not finish"):
        load_run(path)
    with RunWriter(path, 1, FIELDS) as w:  # the next run replaces the unfinished one
        w.finish()
    assert not (tmp_path / f"run{suffix}.partial").exists()
    with load_run(path, partial=True) as data:
        assert data.complete and not data.fields["E"].written.any()


def test_run_file_with_zero_placements(tmp_path):
    with RunWriter(tmp_path / "run.npz", 0, FIELDS) as w:
        w.finish(placements=np.zeros((0, 7)), summaries={"iterations": np.zeros(0, int)})
    with load_run(tmp_path / "run.npz") as data:
        assert data.n_placements == 0 and len(data.fields["E"]) == 0 and data.placements.shape == (0, 7)


def _write_after_finish(w):
    w.finish()
    w.write(0, "E", np.zeros((N_TET, 3)))


def _finish_twice(w):
    w.finish()
    w.finish()


@pytest.mark.parametrize("misuse, error, match", [
    (lambda w: w.write(0, "E", np.zeros((N_TET + 1, 3))), ValueError, r"has shape \(7, 3\), declared \(6, 3\)"),
    (lambda w: w.write(0, "E", np.zeros((3, N_TET))), ValueError, "has shape"),
    (lambda w: w.write(0, "E", np.zeros((N_TET, 3), complex)), TypeError, "dtype complex128"),
    (lambda w: w.write(2, "E", np.zeros((N_TET, 3))), IndexError, "index 2 out of range"),
    (lambda w: w.write(-1, "E", np.zeros((N_TET, 3))), IndexError, "index -1 out of range"),
    (lambda w: w.write(0, "B", np.zeros((N_TET, 3))), KeyError, "no field 'B'"),
    (lambda w: [w.write(0, "magnE", np.zeros(N_TET)) for _ in range(2)], ValueError, "already written"),
    (_write_after_finish, RuntimeError, "was finished"),
    (_finish_twice, RuntimeError, "was finished"),
    (lambda w: w.finish(placements=np.zeros((3, 7))), ValueError, r"expected \(2, 7\)"),
    (lambda w: w.finish(summaries={"iterations": np.zeros(3)}), ValueError, "one row per placement"),
    (lambda w: w.finish(summaries={"a/b": np.zeros(2)}), ValueError, "without '/'"),
    (lambda w: w.finish(attrs={"head": object()}), TypeError, "not JSON"),
    (lambda w: w.finish(summaries={"frames": np.array([None, 1])}), TypeError, "not objects"),
])
@pytest.mark.parametrize("suffix", FORMATS)
def test_run_writer_misuse(tmp_path, suffix, misuse, error, match):
    w = RunWriter(tmp_path / f"run{suffix}", 2, FIELDS)
    try:
        with pytest.raises(error, match=match):
            misuse(w)
    finally:
        w.close()


@pytest.mark.parametrize("make, match", [
    (lambda p: RunWriter(p.with_suffix(".txt"), 1), "suffix must be one of"),
    (lambda p: RunWriter(p, -1), "n_placements must be >= 0"),
    (lambda p: RunWriter(p, 1, {"a/b": ((1,), "f4")}), "without '/'"),
    (lambda p: (np.savez(p, x=np.zeros(2)), load_run(p)), "not a stimfield run file"),
    (lambda p: (p.write_bytes(b"PK\x03\x04 cut short"), load_run(p)), "unreadable"),
    (lambda p: RunWriter(p, 1, {"E": ((1,), "U3")}), "a number dtype"),
    (lambda p: RunWriter(p, 1, {"E": ((1,), "O")}), "a number dtype"),
    (lambda p: (p.with_suffix(".npz.partial").mkdir(), RunWriter(p, 1)), "is a folder, not what an unfinished"),
])
def test_run_file_errors(tmp_path, make, match):
    with pytest.raises(ValueError, match=match):
        make(tmp_path / "run.npz")


@pytest.mark.parametrize("suffix", FORMATS)
def test_run_writer_takes_device_arrays(tmp_path, suffix, monkeypatch):
    """A CUDA device array (anything with __cuda_array_interface__) comes to the host through CuPy."""

    class DeviceArray:
        def __init__(self, host):
            self.host = host
            self.__cuda_array_interface__ = {"shape": host.shape, "typestr": host.dtype.str, "version": 3}

    monkeypatch.setitem(sys.modules, "cupy", types.SimpleNamespace(asnumpy=lambda a: a.host.copy()))
    e = run_contents()[0]
    path = tmp_path / f"run{suffix}"
    with RunWriter(path, 1, FIELDS) as w:
        w.write(0, "E", DeviceArray(e[0]))
        w.finish(moments={"mean": DeviceArray(e[0, :, 0].astype(np.float64))})
    with load_run(path) as data:
        np.testing.assert_array_equal(data.fields["E"][0], e[0])
        np.testing.assert_array_equal(data.moments["mean"], e[0, :, 0])
