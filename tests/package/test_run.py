"""Runs of placements through Model.run: blocks against singles, the caller's order, failures, moments."""

import pickle

import numpy as np
import pytest

import stimfield as sf
from stimfield.batch import DEGENERATE, NON_FINITE, run_chunk
from stimfield.moments import MomentPartial, MomentTree

from run_support import COIL, scalp_placements, small_head

_MODELS = {}


def _model(backend, recovery="spr", patches="tissue"):
    """The small head's model per backend and recovery, built once; a multigrid hierarchy of a few levels
    rather than the one dense level that the default coarse size gives this small mesh."""
    key = (backend.name, recovery, patches)
    if key not in _MODELS:
        _MODELS[key] = sf.Model(small_head()[0], backend=backend, recovery=recovery, patches=patches,
                                tolerance=1e-8, coarse_size=200)
    return _MODELS[key]


@pytest.fixture
def model(running_backend):
    """The SPR model (one-tissue patches) of the small head."""
    return _model(running_backend)


# HPR samples each placement's element field from the block's slot fields when it is taken, into arrays
# that the next placement overwrites; SPR and no recovery form the block's element fields at once.
@pytest.mark.parametrize("recovery, patches", [("spr", "tissue"), ("hpr", "tissue"), ("hpr", "cross"),
                                               ("hpr", "interface"), ("none", "tissue")])
def test_blocks_equal_singles_and_chunks_keep_the_moments(running_backend, recovery, patches):
    model = _model(running_backend, recovery, patches)
    placements = scalp_placements(11)
    whole = model.run(COIL, placements, target=(0.0, 0.0, 0.07), progress=False)
    assert all(s == "" for s in whole.status)
    for i in range(len(placements)):
        alone = model.run(COIL, placements[i], target=(0.0, 0.0, 0.07), progress=False)
        assert alone.iterations[0] == whole.iterations[i]
        assert alone.residuals[0] == whole.residuals[i]
        for get in ("element_field", "magnitude", "node_field"):
            np.testing.assert_array_equal(getattr(alone, get)(0), getattr(whole, get)(i))
        for name, value in alone.summaries.items():
            np.testing.assert_array_equal(value[0], whole.summaries[name][i])

    # Chunks of one block, run in reverse order, sent through pickle (as to and from a worker) and
    # combined: the same moments, bit for bit.
    chunks = [pickle.loads(pickle.dumps(run_chunk(model, COIL, placements[s:s + 8], s))) for s in (8, 0)]
    combined = sf.RunResult.from_chunks(model, placements, chunks)
    for name in ("mean", "std"):
        np.testing.assert_array_equal(combined.moments[name], whole.moments[name])
    magnitudes = np.array([whole.magnitude(i) for i in range(len(placements))], dtype=np.float64)
    np.testing.assert_allclose(whole.moments["mean"], magnitudes.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(whole.moments["std"], magnitudes.std(axis=0), rtol=1e-6, atol=1e-9)


def test_a_run_in_chunks_gives_the_bits_of_one_chunk(model, tmp_path):
    placements = scalp_placements(11)
    whole = model.run(COIL, placements, target=(0.0, 0.0, 0.07), progress=False)
    chunked = model.run(COIL, placements, target=(0.0, 0.0, 0.07), chunk=8, fields=tmp_path / "run.h5",
                        progress=False)
    for name in ("iterations", "residuals", "frames"):
        np.testing.assert_array_equal(getattr(chunked, name), getattr(whole, name))
    for name, value in whole.summaries.items():
        np.testing.assert_array_equal(chunked.summaries[name], value)
    for name in ("mean", "std"):
        np.testing.assert_array_equal(chunked.moments[name], whole.moments[name])
    for i in (0, 8, 10):  # read back from the run file: both chunks wrote theirs
        np.testing.assert_array_equal(chunked.node_field(i), whole.node_field(i))


@pytest.mark.parametrize("arguments, error", [
    ({"chunk": 4}, "multiple of 8"),
    ({"chunk": 0}, "multiple of 8"),
    ({"fields": "run.csv"}, "fields must be"),
    ({"percentile": 101.0}, "percentile must"),
])
def test_bad_run_arguments_leave_no_run_file(model, tmp_path, arguments, error):
    arguments = dict({"fields": tmp_path / "run.npz"}, **arguments)
    with pytest.raises(ValueError, match=error):
        model.run(COIL, scalp_placements(11), progress=False, **arguments)
    assert list(tmp_path.iterdir()) == []


def test_moment_tree_does_not_depend_on_order_or_grouping():
    rng = np.random.default_rng(0)
    parts = [MomentPartial(rng.normal(size=50) * 10.0 ** rng.integers(-8, 8, 50), rng.normal(size=50), 1)
             for _ in range(7)]
    in_order = MomentTree()
    for b, p in enumerate(parts):
        in_order.add(b, p)
    shuffled = MomentTree()
    for b in rng.permutation(7):
        shuffled.add(b, parts[b])
    # A worker that ran blocks 0-3 sends one reduced partial.
    worker = MomentTree()
    for b in (2, 0, 3, 1):
        worker.add(b, parts[b])
    [(first, count, subtree)] = worker.nodes()
    grouped = MomentTree()
    grouped.add(first, subtree, count)
    for b in (6, 4, 5):
        grouped.add(b, parts[b])
    expected = in_order.result()
    assert expected.count == 7
    for tree in (shuffled, grouped):
        np.testing.assert_array_equal(tree.result().sum, expected.sum)
        np.testing.assert_array_equal(tree.result().sumsq, expected.sumsq)
    with pytest.raises(ValueError, match="added before"):
        grouped.add(5, parts[5])
    with pytest.raises(ValueError, match="aligned"):
        MomentTree().add(2, parts[0], n_blocks=4)


def test_failed_placements_are_reported_and_the_run_goes_on(model):
    good = scalp_placements(3)
    reference = model.run(COIL, good, progress=False)
    frame = reference.frames[0]
    normal = -frame[:3, 2]
    foot = frame[:3, 3] - 0.005 * normal
    rows = good.to_array()
    bad = np.array([
        [np.nan, 0.0, 0.1, 0.0, 1.0, 0.0, 0.005],  # non-finite centre
        [0.0, 0.0, 0.1, 0.0, 0.0, 0.0, 0.005],  # no handle direction
        [*foot, *normal, 0.005],  # handle along the scalp normal: no direction in the tangent plane
    ])
    mixed = sf.Placements.from_array(np.vstack([rows[:1], bad, rows[1:]]))
    result = model.run(COIL, mixed, progress=False)
    assert list(result.status) == ["", NON_FINITE, DEGENERATE, DEGENERATE, "", ""]
    for i, j in ((0, 0), (4, 1), (5, 2)):
        np.testing.assert_array_equal(result.element_field(i), reference.element_field(j))
    assert np.isnan(result.summaries["max_magnitude"][1:4]).all()
    assert result.moments["count"] == 3
    np.testing.assert_array_equal(result.moments["mean"], reference.moments["mean"])
    with pytest.raises(ValueError, match="failed"):
        result.element_field(2)

    strict = model.run(COIL, good[:1], progress=False)
    strict_model = model.with_recovery("none")
    strict_model.max_iters = 2
    failed = strict_model.run(COIL, good[:1], progress=False)
    assert failed.status[0].startswith("solver did not converge") and failed.iterations[0] == 2
    assert failed.moments["count"] == 0 and np.isnan(failed.moments["mean"]).all()
    assert strict.status[0] == ""


def test_results_come_back_in_the_callers_order(model):
    shuffled, node_perm, tet_perm = small_head(seed=5)
    other = sf.Model(shuffled, backend=model.backend, recovery="spr", tolerance=1e-8, coarse_size=200)
    placements = scalp_placements(2)
    a = model.run(COIL, placements, progress=False)
    b = other.run(COIL, placements, progress=False)
    np.testing.assert_allclose(b.frames, a.frames, atol=1e-12)
    for i in range(2):
        scale = np.abs(a.element_field(i)).max()
        np.testing.assert_allclose(b.element_field(i), a.element_field(i)[tet_perm], atol=1e-5 * scale)
        np.testing.assert_allclose(b.node_field(i), a.node_field(i)[node_perm], atol=1e-5 * scale)
    np.testing.assert_allclose(b.moments["mean"], a.moments["mean"][tet_perm], rtol=1e-4)
    np.testing.assert_allclose(b.summaries["max_magnitude"], a.summaries["max_magnitude"], rtol=1e-4)

    # The summaries agree with the fields as returned, in the shuffled head's own order.
    corners = shuffled.nodes_m[shuffled.tets]
    vols = np.abs(np.linalg.det(corners[:, 1:] - corners[:, :1])) / 6.0
    for i in range(2):
        m = b.magnitude(i)
        assert [m[shuffled.tags == t].max() for t in b.tags] == list(b.summaries["max_magnitude"][i])
        np.testing.assert_allclose(b.summaries["volume_above"][i], vols[m >= 0.5 * m.max()].sum(), rtol=1e-9)


@pytest.mark.parametrize("suffix", [".npz", ".h5"])
def test_fields_stream_to_a_run_file(model, tmp_path, suffix):
    if suffix == ".h5":
        pytest.importorskip("h5py")
    placements = scalp_placements(3)
    rows = placements.to_array()
    rows[1, 3:6] = 0.0  # a failed placement: no field in the file
    placements = sf.Placements.from_array(rows)
    in_memory = model.run(COIL, placements, progress=False)
    streamed = model.run(COIL, placements, fields=tmp_path / f"run{suffix}", progress=False)
    saved = tmp_path / f"saved{suffix}"
    in_memory.save(saved)
    for i in (0, 2):
        for get in ("element_field", "magnitude", "node_field"):
            np.testing.assert_array_equal(getattr(streamed, get)(i), getattr(in_memory, get)(i))
    with sf.load_run(saved) as run:
        np.testing.assert_array_equal(run.placements, rows)
        np.testing.assert_array_equal(run.fields["E"][2], in_memory.element_field(2))
        assert list(run.fields["E"].written) == [True, False, True]
        np.testing.assert_array_equal(run.summaries["max_magnitude"], in_memory.summaries["max_magnitude"])
        assert list(run.summaries["status"]) == list(in_memory.status)
        np.testing.assert_array_equal(run.moments["mean"], in_memory.moments["mean"])
    with sf.load_run(tmp_path / f"run{suffix}") as run:
        np.testing.assert_array_equal(run.moments["std"], in_memory.moments["std"])


def test_placements_from_csv_and_array(tmp_path):
    p = scalp_placements(4)
    path = tmp_path / "placements.csv"
    p.to_csv(path)
    back = sf.read_placements(path)
    np.testing.assert_array_equal(back.to_array(), p.to_array())
    # Columns in another order are found by name.
    path.write_text("distance,hx,hy,hz,cx,cy,cz\n0.005,0,1,0,0.01,0.02,0.1\n")
    one = sf.read_placements(path)
    np.testing.assert_array_equal(one.to_array(), [[0.01, 0.02, 0.1, 0, 1, 0, 0.005]])
    path.write_text("cx,cy,cz,hx,hy,hz\n0,0,0.1,0,1,0\n")
    with pytest.raises(ValueError, match="missing \\['distance'\\]"):
        sf.read_placements(path)
    with pytest.raises(ValueError, match="\\(n, 7\\)"):
        sf.Placements.from_array(np.zeros((3, 6)))


def test_moment_mean_std_come_to_the_host(running_backend):
    be = running_backend
    partial = MomentPartial(be.asarray(np.array([2.0, 4.0])), be.asarray(np.array([4.0, 20.0])), 2)
    mean, std = partial.mean_std()
    assert isinstance(mean, np.ndarray) and isinstance(std, np.ndarray)
    assert mean.tolist() == [1.0, 2.0] and std.tolist() == [1.0, np.sqrt(6.0)]
