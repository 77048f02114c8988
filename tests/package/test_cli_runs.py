"""``stimfield simulate`` runs into an output folder: summary only, the record of the run, a used folder,
an interrupt and --resume, tissue names and a target in the summary, --tag-name, defaults in --help."""

import csv
import hashlib
import inspect
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from stimfield.cli import build_parser, main
from test_cli import _option, _simulate_args, sphere_file  # noqa: F401 (a fixture)

pytest.importorskip("meshio")

PLACEMENTS = ("cx,cy,cz,hx,hy,hz,distance\n0,0,0.095,0,1,0,0.005\n0.02,0.03,0.09,1,0,0,0.005\n0.03,0,0.09,0,1,0,0.004\n"
              "-0.02,0.02,0.09,1,1,0,0.005\n0,-0.03,0.09,1,0,0,0.006\n")


def _rows(folder):
    with open(folder / "summary.csv", newline="") as f:
        return list(csv.DictReader(f))


def test_format_none_writes_the_summary_and_the_record(sphere_file, tmp_path, running_backend, capsys):
    args = _simulate_args(sphere_file, tmp_path) + ["--format", "none", "--backend", running_backend.name]
    args.remove("--no-progress")
    assert main(args) == 0
    run = tmp_path / "run"
    assert sorted(p.name for p in run.iterdir()) == ["run.json", "summary.csv"]
    assert [r["status"] for r in _rows(run)] == ["ok", "ok"]
    record = json.loads((run / "run.json").read_text())
    assert record["state"] == "complete" and record["placements"]["status"] == ["ok", "ok"]
    assert record["command"] == ["stimfield", *args]
    assert record["inputs"]["mesh"]["sha256"] == hashlib.sha256(open(sphere_file, "rb").read()).hexdigest()
    assert record["settings"]["tolerance"] == 1e-4 and record["settings"]["backend"] == running_backend.name
    assert {"reading", "preparing", "placements", "writing"} <= set(record["times"])
    # Without a terminal, progress is one line per stage and per tenth of the placements.
    log = capsys.readouterr().err.splitlines()
    assert [line.split()[2].strip(":") for line in log] == ["reading", "preparing", "placements", "writing",
                                                            "placements", "placements"]
    assert "placements: 2 of 2 complete" in log[-1]


def test_a_used_folder_needs_resume_or_overwrite(sphere_file, tmp_path, capsys):
    args = _simulate_args(sphere_file, tmp_path) + ["--format", "none", "--backend", "cpu"]
    run = tmp_path / "run"
    assert main(args) == 0
    summary = (run / "summary.csv").read_bytes()
    (run / "placement_7.msh").write_text("stale")
    (run / "notes.txt").write_text("mine")
    capsys.readouterr()
    assert main(args) == 1
    assert "is not empty (4 entries); give --resume" in capsys.readouterr().err
    assert main(args + ["--resume", "--didt", "2e6"]) == 1
    assert "--resume: didt differ from the run in" in capsys.readouterr().err
    assert main(args + ["--resume"]) == 0  # nothing left to run
    assert (run / "summary.csv").read_bytes() == summary
    assert main(args + ["--overwrite"]) == 0
    assert sorted(p.name for p in run.iterdir()) == ["notes.txt", "run.json", "summary.csv"]


def test_summary_names_tissues_and_reports_the_target(sphere_file, tmp_path):
    import meshio

    mesh = meshio.read(sphere_file)  # the tags under another name, given by --tag-name
    vtu = tmp_path / "sphere.vtu"
    meshio.write(vtu, meshio.Mesh(mesh.points, [("tetra", mesh.cells_dict["tetra"])],
                                  cell_data={"region": [mesh.cell_data_dict["gmsh:physical"]["tetra"]]}))
    names = tmp_path / "names.txt"
    names.write_text("tag name\n1 grey matter\n4, scalp\n")
    args = _simulate_args(str(vtu), tmp_path) + ["--format", "none", "--backend", "cpu", "--names", str(names),
                                                 "--target", "0,0,0.07", "--percentile", "90", "--tag-name", "region"]
    assert main(args) == 0
    rows = _rows(tmp_path / "run")
    header = list(rows[0])
    assert header[4:8] == ["max_E_grey_matter", "max_E_tag2", "max_E_tag3", "max_E_scalp"]
    assert header[8:] == ["p90_E_grey_matter", "p90_E_tag2", "p90_E_tag3", "p90_E_scalp", "volume_above_cm3",
                          "target_Ex", "target_Ey", "target_Ez"]
    for row in rows:
        assert float(row["p90_E_scalp"]) < float(row["max_E_scalp"])
        assert 0 < float(row["volume_above_cm3"]) < 4 / 3 * 3.1416 * 9.5 ** 3
        target = [float(row[f"target_E{c}"]) for c in "xyz"]
        assert 0 < sum(x * x for x in target) ** 0.5 <= float(row["max_E_grey_matter"])


def test_an_interrupted_run_keeps_complete_files_and_resumes_to_the_same_bits(sphere_file, tmp_path):
    import meshio

    pytest.importorskip("matplotlib")
    args = _simulate_args(sphere_file, tmp_path) + ["--pictures", "--backend", "cpu"]
    (tmp_path / "placements.csv").write_text(PLACEMENTS)
    whole, run = tmp_path / "whole", tmp_path / "run"
    assert main(_option(args, "--out", str(whole))) == 0

    process = subprocess.Popen([sys.executable, "-m", "stimfield", *args], stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while not (run / "placement_0.png").exists() and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    process.send_signal(signal.SIGINT)
    err = process.communicate()[1]
    assert process.returncode == 130, err
    rows = _rows(run)
    done = len(rows)
    assert 1 <= done < 5 and f"interrupted: {done} of 5 placements complete in {run}; rerun with --resume" in err
    assert [int(r["placement"]) for r in rows] == list(range(done))
    assert not [p.name for p in run.iterdir() if p.name.startswith(".")]  # no file left half-written
    for p in run.glob("placement_*.msh"):
        assert len(meshio.read(p).cells_dict["tetra"]) > 0
    record = json.loads((run / "run.json").read_text())
    assert record["state"] == "interrupted" and record["placements"]["status"].count("ok") == done

    assert main(args + ["--resume"]) == 0
    assert sorted(p.name for p in run.iterdir()) == sorted(p.name for p in whole.iterdir())
    for p in whole.glob("[ps]*"):  # fields, pictures and the summary; run.json records each run's own command
        assert (run / p.name).read_bytes() == p.read_bytes(), p.name


def test_help_shows_the_defaults_of_the_model():
    import stimfield as sf

    simulate = build_parser()._subparsers._group_actions[0].choices["simulate"]
    defaults = {a.dest: a.default for a in simulate._actions}
    model, run = (inspect.signature(f).parameters for f in (sf.Model, sf.Model.run))
    assert defaults["tolerance"] == model["tolerance"].default and defaults["patches"] == model["patches"].default
    assert defaults["percentile"] == run["percentile"].default and defaults["above"] == run["above_fraction"].default
    assert defaults["didt"] == run["didt"].default
    for action in simulate._actions:
        if action.default not in (None, False, "==SUPPRESS=="):
            assert "(default" in action.help, action.dest


def test_version(capsys):
    with pytest.raises(SystemExit) as stop:
        main(["--version"])
    assert stop.value.code == 0
    from stimfield.cli.common import package_version

    assert capsys.readouterr().out.strip() == f"stimfield {package_version()}"


def test_an_interrupt_while_a_placement_is_written_takes_effect_after_it():
    from stimfield.cli.simulate import _signals_deferred

    written, before = [], signal.getsignal(signal.SIGINT)
    for sig in (signal.SIGINT, signal.SIGTERM):
        with pytest.raises(KeyboardInterrupt):
            with _signals_deferred():
                os.kill(os.getpid(), sig)
                time.sleep(0.05)
                written.append(sig)
    assert written == [signal.SIGINT, signal.SIGTERM]
    assert signal.getsignal(signal.SIGINT) == before
