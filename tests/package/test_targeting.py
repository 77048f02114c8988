"""Targeting by reciprocity: the reciprocal value against forward runs, the search against brute force, errors."""

import json

import numpy as np
import pytest

import stimfield as sf
from stimfield.cli import main
from stimfield.sample import builtin_mesh, conductivity
from run_support import small_head

COIL = sf.figure_of_eight(radius=0.03, turns=5, dipoles_per_wing=40)
# (head, target centre m, radius m, tissue): a layered sphere and off-centre ellipsoids (the sample head).
HEADS = {"sphere": (lambda: small_head()[0], (0.01, 0.0, 0.065), 0.015, 1),
         "ellipsoids": (lambda: _ellipsoids(), (0.0, 0.01, 0.072), 0.012, 2)}
_MODELS = {}


def _ellipsoids():
    nodes, tets, tissue = builtin_mesh()
    return sf.from_arrays(nodes, tets, tissue + 1, conductivity(), units="mm")


def _model(name, backend):
    key = (name, backend.name)
    if key not in _MODELS:
        _MODELS[key] = sf.Model(HEADS[name][0](), backend=backend, recovery="none", tolerance=1e-10,
                                coarse_size=200)
    return _MODELS[key]


def _placements(model, n, seed):
    """n placements around the top of the head, 4 mm above the scalp, random handles along the scalp."""
    rng = np.random.default_rng(seed)
    theta, phi = rng.uniform(0.0, 0.5, n), rng.uniform(0.0, 2 * np.pi, n)
    up = np.stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)], axis=1)
    centres = 0.09 * up
    return sf.Placements(centres, np.cross(up, rng.normal(size=(n, 3))), 0.004)


def _forward(model, target, placements):
    result = model.run(COIL, placements, progress=False)
    assert all(not s for s in result.status)
    return np.array([target.mean(result.element_field(j)) for j in range(len(placements))])


@pytest.mark.parametrize("direction", ["normal", "magnitude", (0.3, -0.2, 1.0)])
@pytest.mark.parametrize("head", sorted(HEADS))
def test_reciprocity_equals_the_forward_mean_over_the_target(head, direction, running_backend):
    model = _model(head, running_backend)
    _, centre, radius, tissue = HEADS[head]
    target = sf.Target(model, centre, radius, tissue=tissue, direction=direction)
    assert len(target) > 1 and np.all(model.head.tags[target.elements] == tissue)
    placements = _placements(model, 16, seed=len(head))
    forward = _forward(model, target, placements)
    value = target.field(COIL, placements)
    if direction == "magnitude":
        np.testing.assert_allclose(value[:, 3], np.linalg.norm(value[:, :3], axis=1))
        value = value[:, :3]
    else:
        value = value[:, None]
    assert np.max(np.abs(value - forward)) <= 1e-4 * np.max(np.abs(forward))


def test_normals_face_out_of_the_tissue_shell(running_backend):
    """In a shell (the sphere's fluid) the normal is that of its outer surface, not its inner one."""
    model = _model("sphere", running_backend)
    target = sf.Target(model, (0.0, 0.0, 0.0855), 0.01, tissue=2)
    bary = model.head.nodes_m[model.head.tets[target.elements]].mean(axis=1)
    radial = bary / np.linalg.norm(bary, axis=1, keepdims=True)
    assert np.min(np.sum(target.directions[0] * radial, axis=1)) > 0.9


@pytest.mark.parametrize("method", ["direct", "grid"])
def test_optimize_picks_the_brute_force_best(method, running_backend):
    model = _model("sphere", running_backend)
    target = sf.Target(model, (0.01, 0.0, 0.065), 0.015, tissue=1)
    centres = [(0.0, 0.0, 0.095), (0.02, 0.0, 0.093), (0.0, 0.02, 0.093), (0.02, 0.01, 0.09)]
    opt = model.optimize(COIL, target, centres=centres, angles=8, method=method, progress=False)
    assert opt.candidates.shape == (32, 7) and opt.method == method
    forward = _forward(model, target, sf.Placements.from_array(opt.candidates))[:, 0]
    assert opt.best_index == int(np.argmax(forward))
    tolerance = 1e-4 if method == "direct" else 5e-3
    assert np.max(np.abs(opt.values - forward)) <= tolerance * np.max(np.abs(forward))
    check = opt.confirm()
    assert check["relative_difference"] <= tolerance


@pytest.mark.parametrize("centre, radius, tissue, message", [
    ((0.0, 0.0, 0.065), 1e-4, 1, "the target is empty"),
    ((0.0, 0.0, 0.2), 0.005, None, "lies outside the mesh"),
    ((0.0, 0.0, 0.065), 0.005, 9, "target tissue 9 is not a tag of the mesh"),
])
def test_target_errors(centre, radius, tissue, message, running_backend):
    with pytest.raises(ValueError, match=message):
        sf.Target(_model("sphere", running_backend), centre, radius, tissue=tissue)


def test_optimize_command_writes_the_ranked_candidates(tmp_path, capsys):
    sample = sf.write_sample_head(tmp_path / "head", mesher="builtin")
    out = tmp_path / "out"
    args = ["optimize", sample.mesh, "--conductivity", sample.conductivity, "--coil", sample.coil, "--target", "0,0.01,0.072",
            "--radius", "0.012", "--tissue", "2", "--search-radius", "0.004", "--spacing", "0.004", "--angles", "6",
            "--out", out, "--backend", "cpu", "--no-progress"]
    assert main(args) == 0
    summary = json.loads((out / "summary.json").read_text())
    ranked = np.loadtxt(out / "ranked.csv", delimiter=",", skiprows=1)
    assert len(ranked) == summary["candidates"] == 6 * summary["centres"]
    assert np.all(np.diff(ranked[:, 7]) <= 0)
    np.testing.assert_allclose(ranked[0, :7], [summary["best"][c] for c in ("cx", "cy", "cz", "hx", "hy", "hz",
                                                                            "distance")])
    assert summary["value"]["relative_difference"] < 1e-3
    assert (out / "best.msh").is_file() and (out / "angles.csv").is_file()
    assert main(args) == 1  # the folder is not empty now
    assert "not empty" in capsys.readouterr().err
