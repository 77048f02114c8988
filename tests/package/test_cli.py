"""The command line: help with examples, conductivity tables, coil and info commands, one-line errors."""

import os
import subprocess
import sys

import numpy as np
import pytest

from stimfield.cli import build_parser, main
from stimfield.cli.common import UsageError, parse_conductivity
from stimfield.coil import load_coil
from stimfield.mesh import box_mesh, from_arrays, shells_mesh, write_mesh

pytest.importorskip("meshio")

COMMANDS = [["simulate"], ["coil"], ["coil", "dipole"], ["coil", "circle"], ["coil", "figure8"], ["info"],
            ["validate"], ["sample"], ["optimize"]]


@pytest.mark.parametrize("command", COMMANDS, ids=" ".join)
def test_help_of_every_command_shows_an_example(command, capsys):
    with pytest.raises(SystemExit) as stop:
        build_parser().parse_args(command + ["--help"])
    assert stop.value.code == 0
    out = capsys.readouterr().out
    assert "example:" in out and f"stimfield {command[0]} " in out.split("example:")[1]


@pytest.fixture(scope="module")
def sphere_file(tmp_path_factory):
    """Four-shell sphere of radius 95 mm, tags 1 .. 4, as a Gmsh file."""
    nodes, tets, shell = shells_mesh([80.0, 83.0, 88.0, 95.0], [3, 1, 1, 1])
    head = from_arrays(nodes, tets, shell + 1, {1: 0.275, 2: 1.654, 3: 0.01, 4: 0.465}, units="mm")
    path = tmp_path_factory.mktemp("mesh") / "sphere.msh"
    write_mesh(path, head, units="mm")
    return str(path)


CONDUCTIVITY_TEXTS = [
    ("list", None, "1:0.275,2:1.654", {1: 0.275, 2: 1.654}),
    ("list with =", None, "1=0.275, 2=1e-2", {1: 0.275, 2: 0.01}),
    ("file with header and comments", "tag,conductivity\n1, 0.275  # brain\n\n# skull\n2,0.01\n", None,
     {1: 0.275, 2: 0.01}),
    ("file of white-space pairs", "1 0.275\n2\t0.01\n", None, {1: 0.275, 2: 0.01}),
]


@pytest.mark.parametrize("name, file_text, text, expected", CONDUCTIVITY_TEXTS, ids=[c[0] for c in CONDUCTIVITY_TEXTS])
def test_conductivity_tables(name, file_text, text, expected, tmp_path):
    if file_text is not None:
        text = str(tmp_path / "sigma.csv")
        (tmp_path / "sigma.csv").write_text(file_text)
    assert parse_conductivity(text) == expected


BAD_CONDUCTIVITIES = [
    ("negative", "1:0.275,2:-1", "tag 2 needs a positive conductivity"),
    ("not a number", "1:0.275,2:high", "is not 'tag conductivity'"),
    ("twice", "1:0.275,1:0.3", "tag 1 is given twice"),
    ("missing file", "sigma.csv", "no such file"),
    ("bad line in a file", "FILE:tag,sigma\n1,0.3\n2,0.1,4\n", "line 3"),
]


@pytest.mark.parametrize("name, text, message", BAD_CONDUCTIVITIES, ids=[c[0] for c in BAD_CONDUCTIVITIES])
def test_bad_conductivity_tables(name, text, message, tmp_path):
    if text.startswith("FILE:"):
        (tmp_path / "sigma.csv").write_text(text[5:])
        text = str(tmp_path / "sigma.csv")
    with pytest.raises(UsageError, match=message):
        parse_conductivity(text)


@pytest.mark.parametrize("kind, extra, count", [("dipole", [], 1), ("circle", ["--dipoles", "50"], 50),
                                                 ("figure8", ["--dipoles-per-wing", "30"], 60)])
def test_coil_command_writes_the_coil_and_its_field(kind, extra, count, tmp_path, capsys):
    path = tmp_path / "coil.txt"
    assert main(["coil", kind, *extra, "-o", str(path)]) == 0
    out = capsys.readouterr().out
    assert load_coil(path).positions.shape == (count, 3)
    assert f"{count} dipoles" in out and "uT per A" in out and "V/m" in out


def test_coil_field_is_the_dipole_field(capsys, tmp_path):
    # A unit moment along z, 20 mm away on its axis: B = mu0/4pi 2 m / d^3 = 25000 uT per A.
    main(["coil", "dipole", "-o", str(tmp_path / "d.npz")])
    assert "B = (0, 0, 2.5e+04) uT per A" in capsys.readouterr().out


def test_info_reports_tags_volumes_and_surface(sphere_file, capsys):
    assert main(["info", sphere_file]) == 0
    out = capsys.readouterr().out
    volumes = {int(line.split()[0]): float(line.split()[2]) for line in out.splitlines()
               if line.strip()[:1].isdigit() and len(line.split()) == 3}
    assert sorted(volumes) == [1, 2, 3, 4]
    # Polyhedral shells lie inside their spheres: volumes a little below the exact ones (cm^3).
    exact = 4 / 3 * np.pi * np.diff(np.array([0.0, 80.0, 83.0, 88.0, 95.0]) ** 3) / 1e3
    assert np.allclose([volumes[t] for t in range(1, 5)], exact, rtol=0.15)
    assert "problems: none found" in out and "scalp" in out


def test_info_lists_problems(tmp_path, capsys):
    import meshio

    nodes, tets = box_mesh(2)
    tets = tets.copy()
    tets[5] = [tets[5][0], tets[5][0], tets[5][1], tets[5][2]]  # a repeated node
    path = tmp_path / "bad.vtu"
    meshio.write(path, meshio.Mesh(nodes, [("tetra", tets)], cell_data={"tissue": [np.ones(len(tets), int)]}))
    assert main(["info", str(path)]) == 0
    assert "1 degenerate tetrahedra" in capsys.readouterr().out


def _simulate_args(mesh, tmp_path, conductivity="1:0.275,2:1.654,3:0.01,4:0.465"):
    coil = tmp_path / "coil.npz"
    if not coil.exists():
        main(["coil", "figure8", "--dipoles-per-wing", "20", "-o", str(coil)])
    placements = tmp_path / "placements.csv"
    placements.write_text("cx,cy,cz,hx,hy,hz,distance\n0,0,0.095,0,1,0,0.005\n0.02,0.03,0.09,1,0,0,0.005\n")
    return ["simulate", mesh, "--conductivity", conductivity, "--coil", str(coil), "--placements",
            str(placements), "--out", str(tmp_path / "run"), "--no-progress"]


def _option(args, option, value):
    return _replace(args, args.index(option) + 1, value)


def _placements(p, text):
    (p / "few.csv").write_text(text)
    return str(p / "few.csv")


def _blocked_out(a, p):
    """--out under a regular file (no one can make a folder there), with a mesh that cannot be read."""
    (p / "file").write_text("")
    (p / "garbage.msh").write_text("not a mesh")
    return _option(_replace(a, 1, str(p / "garbage.msh")), "--out", str(p / "file" / "run"))


USER_ERRORS = [
    ("missing mesh", lambda a, p: _replace(a, 1, str(p / "nope.msh")), "mesh .*nope.msh: no such file"),
    ("missing coil", lambda a, p: _option(a, "--coil", str(p / "nope.npz")), "coil file .*no such file"),
    ("bad conductivity table", lambda a, p: _replace(a, 3, "1:0.275,2:x"), "item 2: '2 x' is not 'tag conductivity'"),
    ("tag without conductivity", lambda a, p: _replace(a, 3, "1:0.275,2:1.654,3:0.01"),
     "tags 4 have no conductivity.*stimfield info"),
    ("unknown tag", lambda a, p: _replace(a, 3, "1:0.275,2:1.654,3:0.01,4:0.465,7:0.1"),
     "names tags 7 that .* does not have \\(its tags: 1, 2, 3, 4\\)"),
    ("no workers", lambda a, p: a + ["--workers", "0"], "--workers 0: give at least one worker"),
    ("zero dI/dt", lambda a, p: a + ["--didt", "0"], "--didt 0: give a finite, non-zero"),
    ("infinite dI/dt", lambda a, p: a + ["--didt", "inf"], "--didt inf: give a finite, non-zero"),
    ("tolerance above 1", lambda a, p: a + ["--tolerance", "2"], "--tolerance 2: give a relative residual"),
    ("target of two numbers", lambda a, p: a + ["--target", "0,0.01"], "--target 0,0.01: give a point as X,Y,Z"),
    ("target outside the head", lambda a, p: a + ["--target", "0,0,0.5"], "--target 0,0,0.5: .* lies outside"),
    ("names of a missing tag", lambda a, p: a + ["--names", "1:brain,7:eye"], "--names names tags 7 that"),
    ("names without a tag", lambda a, p: a + ["--names", "brain:1"], "--names, item 1: 'brain 1' is not 'tag name'"),
    ("tissue the mesh lacks", lambda a, p: a + ["--tissue", "9"], "--tissue 9: .* has no such tag"),
    ("placements: header only", lambda a, p: _option(a, "--placements", _placements(p, ",".join("cx cy cz hx hy hz "
                                                     "distance".split()) + "\n")), "few.csv: no placements"),
    ("placements: empty file", lambda a, p: _option(a, "--placements", _placements(p, "")),
     "few.csv: no placements: the file is empty"),
    ("out is a file", lambda a, p: _option(a, "--out", str(p / "coil.npz")), "--out .*coil.npz: is a file"),
    ("unwritable out, found before the mesh is read", _blocked_out, "--out .*file/run: cannot write there"),
]


def _replace(args, i, value):
    args = list(args)
    args[i] = value
    return args


@pytest.mark.parametrize("name, edit, message", USER_ERRORS, ids=[c[0] for c in USER_ERRORS])
def test_user_errors_are_one_line_and_fail(name, edit, message, sphere_file, tmp_path, capsys):
    args = edit(_simulate_args(sphere_file, tmp_path), tmp_path)
    assert main(args) == 1
    err = capsys.readouterr().err.strip()
    assert len(err.splitlines()) == 1 and err.startswith("stimfield simulate: error: "), err
    assert pytest.importorskip("re").search(message, err), err
    out = tmp_path / "run"
    assert not out.exists()  # nothing written, not even the folder


def test_the_installed_command_exits_non_zero_without_a_traceback(tmp_path):
    env = dict(os.environ, PYTHONPATH="")
    run = subprocess.run([sys.executable, "-m", "stimfield", "info", str(tmp_path / "nope.msh")],
                         capture_output=True, text=True, env=env)
    assert run.returncode == 1
    assert run.stderr.strip() == f"stimfield info: error: mesh {tmp_path / 'nope.msh'}: no such file; check the path"


def test_simulate_writes_fields_summary_and_pictures(sphere_file, tmp_path, running_backend, capsys):
    import csv

    import meshio

    pytest.importorskip("matplotlib")
    args = _simulate_args(sphere_file, tmp_path) + ["--backend", running_backend.name, "--pictures"]
    assert main(args) == 0
    assert "2 of 2 placements done" in capsys.readouterr().out
    run = tmp_path / "run"
    assert {p.name for p in run.iterdir()} == {"summary.csv", "run.json", "placement_0.msh", "placement_1.msh",
                                               "placement_0.png", "placement_1.png"}
    rows = list(csv.DictReader(open(run / "summary.csv")))
    tissues = [f"tag{t}" for t in range(1, 5)]
    assert list(rows[0]) == (["placement", "status", "iterations", "residual"] + [f"max_E_{t}" for t in tissues]
                             + [f"p99.9_E_{t}" for t in tissues] + ["volume_above_cm3"])
    assert [r["status"] for r in rows] == ["ok", "ok"] and all(int(r["iterations"]) > 0 for r in rows)
    for i, row in enumerate(rows):
        m = meshio.read(run / f"placement_{i}.msh")
        assert m.point_data["E_nodes"].shape == (len(m.points), 3)
        assert np.abs(m.points).max() == pytest.approx(95.0, rel=0.01)  # the mesh's own millimetres
        tags = m.cell_data["gmsh:physical"][0]
        magn = m.cell_data["magnE"][0]
        assert np.allclose(np.linalg.norm(m.cell_data["E"][0], axis=1), magn, rtol=1e-5)
        for t in range(1, 5):  # the summary's largest |E| per tissue is the written field's
            assert float(row[f"max_E_tag{t}"]) == pytest.approx(magn[tags == t].max(), rel=1e-5)
    assert float(rows[0]["max_E_tag1"]) != float(rows[1]["max_E_tag1"])  # two different placements


def test_simulate_on_dask_workers_writes_the_same_files(sphere_file, tmp_path, running_backend, capsys):
    pytest.importorskip("distributed")
    args = _simulate_args(sphere_file, tmp_path) + ["--backend", running_backend.name]
    assert main(args) == 0
    assert main(_replace(args, args.index("--out") + 1, str(tmp_path / "dask")) + ["--workers", "1"]) == 0
    assert "2 of 2 placements done" in capsys.readouterr().out
    local, dask = tmp_path / "run", tmp_path / "dask"
    assert {p.name for p in dask.iterdir()} == {p.name for p in local.iterdir()} | {"fields.npz"}
    for p in local.glob("[ps]*"):  # the fields and the summary; run.json records each run's own command
        assert (dask / p.name).read_bytes() == p.read_bytes(), p.name
