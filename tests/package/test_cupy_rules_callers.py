"""The caller layer's CUDA path (Model, runs, run files, Dask, CLI, targeting, Solver, hierarchy) on cupy_rules.

The shim runs the CPU build's kernels, so the CUDA path must give the CPU
backend's bits exactly: any difference is the caller code's, as is any error
the shim raises for a host array, an implicit transfer or a name CuPy lacks.
"""

import functools

import numpy as np
import pytest
import scipy.sparse as sp

import cupy_rules
import stimfield as sf
from cupy_rules.backend import RulesBackend
from stimfield.amg import build_hierarchy
from stimfield.backend import CpuBackend
from stimfield.krylov import Solver
from stimfield.moments import MomentPartial
from run_support import COIL, scalp_placements, small_head

_MODELS = {}


@functools.cache
def head():
    return small_head()[0]


def model_pair(**options):
    """(CPU model, model on the shim) of the small head with ``options``, built once."""
    key = tuple(sorted(options.items()))
    if key not in _MODELS:
        _MODELS[key] = tuple(sf.Model(head(), backend=be, **options) for be in (CpuBackend(), RulesBackend()))
    return _MODELS[key]


def placements_with_a_failure(n=3):
    rows = scalp_placements(n).to_array()
    rows[1, 3:6] = 0.0  # no handle: a failed placement
    return sf.Placements.from_array(rows)


MODEL_OPTIONS = [
    dict(recovery="spr", patches="cross", tolerance=1e-8, coarse_size=200),
    dict(recovery="hpr", patches="tissue"),
    dict(recovery="spr", patches="tissue", coarse_size=200, aggregation_passes=1),
]


@pytest.mark.parametrize("options", MODEL_OPTIONS, ids=["spr-cross", "hpr-tissue", "spr-tissue-one-pass"])
def test_model_run_gives_the_cpu_bits(options):
    cpu, gpu = model_pair(**options)
    placements = placements_with_a_failure()
    want, have = (m.run(COIL, placements, progress=False, target=(0.0, 0.0, 0.085)) for m in (cpu, gpu))
    assert list(have.status) == list(want.status) and not have.ok[1]
    assert "target_field" in want.summaries
    np.testing.assert_array_equal(have.iterations, want.iterations)
    np.testing.assert_array_equal(have.residuals, want.residuals)
    for name in want.summaries:
        np.testing.assert_array_equal(have.summaries[name], want.summaries[name])
    for name in ("mean", "std"):
        np.testing.assert_array_equal(have.moments[name], want.moments[name])
    for i in (0, 2):
        for get in ("element_field", "magnitude", "node_field"):
            field = getattr(have, get)(i)
            assert isinstance(field, np.ndarray) and field.flags.c_contiguous
            np.testing.assert_array_equal(field, getattr(want, get)(i))


@pytest.mark.parametrize("suffix", [".npz", ".h5"])
def test_a_run_file_holds_the_cpu_fields(tmp_path, suffix):
    if suffix == ".h5":
        pytest.importorskip("h5py")
    cpu, gpu = model_pair(**MODEL_OPTIONS[0])
    placements = placements_with_a_failure()
    want = cpu.run(COIL, placements, progress=False)
    gpu.run(COIL, placements, fields=tmp_path / f"run{suffix}", progress=False)
    with sf.load_run(tmp_path / f"run{suffix}") as run:
        assert list(run.fields["E"].written) == [True, False, True]
        np.testing.assert_array_equal(run.fields["E"][2], want.element_field(2))
        np.testing.assert_array_equal(run.moments["std"], want.moments["std"])


def test_node_field_stays_on_the_device_in_c_order():
    cpu, gpu = model_pair(**MODEL_OPTIONS[1])
    slots = np.random.default_rng(0).random((gpu.recovery.n_slots, 3), dtype=np.float32)
    field = gpu.recovery.node_field(gpu.backend.asarray(slots))
    assert isinstance(field, cupy_rules.ndarray) and field.flags.c_contiguous
    np.testing.assert_array_equal(field.get(), cpu.recovery.node_field(slots))


def test_moments_come_to_the_host(rules_backend):
    be = rules_backend
    partial = MomentPartial(be.asarray(np.array([2.0, 4.0])), be.asarray(np.array([4.0, 20.0])), 2)
    mean, std = (partial + MomentPartial(be.zeros(2, np.float64), be.zeros(2, np.float64), 0)).mean_std()
    assert isinstance(mean, np.ndarray) and isinstance(std, np.ndarray)
    assert mean.tolist() == [1.0, 2.0] and std.tolist() == [1.0, np.sqrt(6.0)]


class CountingBackend(RulesBackend):
    """Records the shapes of the sparse matrices copied to the host."""

    def __init__(self):
        super().__init__()
        self.copied = []

    def csr_to_host(self, m):
        self.copied.append(m.shape)
        return super().csr_to_host(m)


def _neumann_chain(n):
    """The 1-D Laplacian of n nodes with free ends: singular in the constants."""
    main = np.full(n, 2.0)
    main[[0, -1]] = 1.0
    return sp.diags([-np.ones(n - 1), main, -np.ones(n - 1)], [-1, 0, 1], format="csr")


@pytest.mark.parametrize("prepare", [
    lambda be: sf.Model(head(), backend=be, recovery="none").assembly.n_nodes,
    lambda be: Solver(_stiffness(), be).n,
    lambda be: Solver(_neumann_chain(100), be).n,
], ids=["model", "solver", "solver-one-level"])
def test_preparation_copies_the_fine_matrix_to_the_host_once(prepare):
    be = CountingBackend()
    n = prepare(be)
    assert be.copied.count((n, n)) == 1


def _stiffness():
    return model_pair(**MODEL_OPTIONS[0])[0].assembly.matrix


@pytest.mark.parametrize("k, with_x0", [(None, False), (1, False), (3, True), (10, False)])
def test_solver_gives_the_cpu_bits(k, with_x0):
    a = _stiffness()
    rng = np.random.default_rng(k)
    b = rng.standard_normal(a.shape[0] if k is None else (a.shape[0], k))
    b -= b.mean(axis=0)
    x0 = 1e-3 * rng.standard_normal(b.shape) if with_x0 else None
    out = []
    for be in (CpuBackend(), RulesBackend()):
        solver = Solver(a, be, coarse_size=200)
        x, result = solver.solve(be.asarray(b), 1e-8, x0=None if x0 is None else be.asarray(x0))
        out.append((be.to_host(x), result))
    (want, want_result), (have, have_result) = out
    assert have.flags.c_contiguous
    np.testing.assert_array_equal(have, want)
    np.testing.assert_array_equal(have_result.column_iterations, want_result.column_iterations)
    np.testing.assert_array_equal(have_result.true_residuals, want_result.true_residuals)


def test_hierarchy_gives_the_cpu_bits():
    a = _stiffness()
    cpu, gpu = CpuBackend(), RulesBackend()
    want, have = build_hierarchy(a, cpu, coarse_size=50), build_hierarchy(a, gpu, coarse_size=50)
    assert len(have) == len(want) > 2 and have.singular == want.singular
    for lw, lh in zip(want.levels, have.levels):
        for name in ("a", "p", "r"):
            m, h = getattr(lw, name), gpu.csr_to_host(getattr(lh, name))
            for part in ("indptr", "indices", "data"):
                np.testing.assert_array_equal(getattr(h, part), getattr(m, part))
        np.testing.assert_array_equal(gpu.to_host(lh.dinv), lw.dinv)
    np.testing.assert_array_equal(gpu.to_host(have.coarse_inverse), want.coarse_inverse)
    b = np.random.default_rng(1).standard_normal((a.shape[0], 2)).astype(np.float32)
    x_want = [want.apply(cpu.asarray(b[:, 0])), want.apply_block(cpu.asarray(b))]
    x_have = [have.apply(gpu.asarray(b[:, 0])), have.apply_block(gpu.asarray(b))]
    cpu.synchronize()
    gpu.synchronize()
    for w, h in zip(x_want, x_have):
        np.testing.assert_array_equal(gpu.to_host(h), w)
    np.testing.assert_array_equal(have.aslinearoperator().matvec(b[:, 1]), want.aslinearoperator().matvec(b[:, 1]))


def test_a_dask_run_gives_the_cpu_bits(monkeypatch, tmp_path):
    distributed = pytest.importorskip("distributed")
    import stimfield.model

    # The workers prepare the model from its description, by backend name: "cuda" is the shim here.
    by_name = stimfield.model.get_backend
    monkeypatch.setattr(stimfield.model, "get_backend", lambda b: RulesBackend() if b == "cuda" else by_name(b))
    cpu, gpu = model_pair(**MODEL_OPTIONS[0])
    placements = placements_with_a_failure(10)  # two chunks of 8
    want = cpu.run(COIL, placements, progress=False)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=":0") as c, \
            distributed.Client(c) as client:
        have = gpu.run(COIL, placements, client=client, chunk=8, fields=tmp_path / "run.npz", progress=False)
    assert list(have.status) == list(want.status)
    for i in (2, 9):
        np.testing.assert_array_equal(have.element_field(i), want.element_field(i))
    np.testing.assert_array_equal(have.moments["std"], want.moments["std"])
    for name in want.summaries:
        np.testing.assert_array_equal(have.summaries[name], want.summaries[name])


@pytest.mark.parametrize("method", ["direct", "grid"])
def test_optimize_gives_the_cpu_bits(method):
    centres = [(0.0, 0.0, 0.095), (0.02, 0.0, 0.093), (0.02, 0.01, 0.09)]
    out = []
    for m in model_pair(**MODEL_OPTIONS[0]):
        target = sf.Target(m, (0.01, 0.0, 0.07), 0.015, tissue=2)
        out.append(m.optimize(COIL, target, centres=centres, angles=4, method=method, progress=False))
    want, have = out
    np.testing.assert_array_equal(have.candidates, want.candidates)
    np.testing.assert_array_equal(have.values, want.values)


@pytest.mark.parametrize("file_format", ["msh", "vtu"])
def test_simulate_writes_the_cpu_files(monkeypatch, tmp_path, file_format):
    pytest.importorskip("meshio")
    import stimfield.backend
    from stimfield.cli import main
    from stimfield.mesh import write_mesh

    by_name = stimfield.backend.get_backend
    monkeypatch.setattr(stimfield.backend, "get_backend", lambda b: RulesBackend() if b == "cuda" else by_name(b))
    write_mesh(tmp_path / "sphere.msh", head(), units="m")
    assert main(["coil", "figure8", "--dipoles-per-wing", "20", "-o", str(tmp_path / "coil.npz")]) == 0
    placements = tmp_path / "placements.csv"
    placements.write_text("cx,cy,cz,hx,hy,hz,distance\n0,0,0.095,0,1,0,0.005\n0.02,0.03,0.09,1,0,0,0.005\n")
    for backend in ("cpu", "cuda"):
        assert main(["simulate", str(tmp_path / "sphere.msh"), "--units", "m", "--conductivity",
                     "1:0.275,2:1.654,3:0.01,4:0.465", "--coil", str(tmp_path / "coil.npz"), "--placements",
                     str(placements), "--out", str(tmp_path / backend), "--format", file_format, "--backend", backend,
                     "--no-progress"]) == 0
    for name in (f"placement_0.{file_format}", f"placement_1.{file_format}", "summary.csv"):
        assert (tmp_path / "cuda" / name).read_bytes() == (tmp_path / "cpu" / name).read_bytes()
