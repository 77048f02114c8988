"""Bad sizes are refused before anything is written or read past an end: undersized outputs, tetrahedron
arrays without four columns, optional arrays given empty, short level arrays of a V-cycle hierarchy, and a
placement whose triangle scan never ran."""

import numpy as np
import pytest

from assembly_support import clean_runtime  # noqa: F401 (fixture)
from dlpack_cuda import empty_with_null_data
from entry_points import Mesh, two_level, valid_calls, wrap_args


@pytest.fixture(scope="module")
def mesh():
    return Mesh()


def short(a):
    """One row (or entry) fewer than the call writes."""
    return a[:-1].copy()


def columns(n):
    return lambda tets: np.ascontiguousarray(np.resize(tets, (len(tets), n)) if n > 4 else tets[:, :n])


def element(j, make):
    """Applies make to element j of a per-placement list."""
    return lambda lst: [make(a) if i == j else a for i, a in enumerate(lst)]


# (function, argument, replacement, message); the device column says whether the check needs a device value
# (the fill calls read out_ptr[n_seg]), which the CUDA build cannot give without a GPU.
CASES = [
    ("reconstruct_e", "e_out", short, "e_out must have 3 columns and at least n_tet rows", False),
    ("reconstruct_e", "magn_out", short, "magn_out must hold at least one entry per tet", False),
    ("reconstruct_e", "tet_nodes", columns(3), "tet_nodes must be \\(n_tet, 4\\)", False),
    ("reconstruct_e_block", "e_out", element(1, short), "every e_out must have 3 columns and at least n_tet rows",
     False),
    ("reconstruct_e_block", "magn_out", element(0, short), "every magn_out must hold at least one entry per tet",
     False),
    ("reconstruct_e_block", "tet_nodes", columns(5), "tet_nodes must be \\(n_tet, 4\\)", False),
    ("recover_nodes", "e_slots", element(1, short), "every e_slots must have 3 columns and at least n_slots rows",
     False),
    ("recover_elements", "e_out", element(0, short), "every e_out must have 3 columns and at least n_tet rows",
     False),
    ("recover_elements", "magn_out", element(1, short), "every magn_out must hold at least one entry per tet",
     False),
    ("hpr_grad", "e_slots", element(1, short), "every e_slots must have 3 columns and at least n_slots rows",
     False),
    ("node_scatter3", "node_w", short, "node_w must have 3 columns and at least n_nodes rows", False),
    ("element_weight", "w_e", short, "w_e must have 3 columns and at least n_tet rows", False),
    ("element_weight", "tet_nodes", columns(3), "tet_nodes must be \\(n_tet, 4\\)", False),
    ("accumulate_moments", "sum_e", short, "sum_e and sumsq_e must hold at least one entry per element", False),
    ("accumulate_moments", "sumsq_e", short, "sum_e and sumsq_e must hold at least one entry per element", False),
    ("spr_weights", "n_fallback", lambda a: a[:0].copy(), "n_fallback must have at least one entry", False),
    ("spr_weights", "is_boundary", short, "is_boundary must hold at least one entry per node", False),
    ("spr_weights", "tet_nodes", columns(3), "tet_nodes must be \\(n_tet, 4\\)", False),
    ("assemble_stiffness_values", "data", short, "data must hold at least one entry per nonzero", False),
    ("assemble_stiffness_values", "tet_nodes", columns(5), "tet_nodes must be \\(n_tet, 4\\)", False),
    ("p1_gradients", "tet_nodes", columns(3), "tet_nodes must be \\(n_tet, 4\\)", False),
    ("mark_outer_boundary", "tet_nodes", columns(5), "tet_nodes must be \\(n_tet, 4\\)", False),
    ("count_incident_node_csr", "tet_nodes", columns(3), "tet_nodes must be \\(n_tet, 4\\)", False),
    ("fill_incident_node_csr", "tet_nodes", columns(3), "tet_nodes must be \\(n_tet, 4\\)", False),
    ("fill_incident_node_csr", "out_idx", short, "out_idx must hold out_ptr\\[n_seg\\] entries", True),
    ("fill_patch_csr", "out_idx", short, "out_idx must hold out_ptr\\[n_seg\\] entries", True),
]


def _arrays(v):
    return v if isinstance(v, list) else [v]


@pytest.mark.parametrize("fn, name, make, message, device", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_bad_size_refused(backend, mesh, fn, name, make, message, device):
    if device and backend.name == "cuda":
        pytest.skip("the check reads a device value")
    args, outputs = valid_calls(mesh, np.random.default_rng(1))[fn]
    args[name] = make(args[name])
    for out in outputs:
        for a in _arrays(args[out]):
            a.fill(7)
    with pytest.raises(ValueError, match=f"^{fn}: {message}$"):
        getattr(backend.mod, fn)(**wrap_args(backend, args), stream=0)
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()
        assert all((a == 7).all() for out in outputs for a in _arrays(args[out]))


@pytest.mark.parametrize("fn, name", [("reconstruct_e", "e_out"), ("recover_elements", "magn_out"),
                                      ("accumulate_moments", "sum_e")])
def test_longer_outputs_accepted(cpu, mesh, fn, name):
    """A reused buffer longer than the call writes is fine; the rows past the end stay as they were."""
    args, _ = valid_calls(mesh, np.random.default_rng(2))[fn]
    grow = lambda a: np.concatenate([a, np.full((3,) + a.shape[1:], 7, dtype=a.dtype)])
    args[name] = [grow(a) for a in args[name]] if isinstance(args[name], list) else grow(args[name])
    getattr(cpu, fn)(**args, stream=0)
    cpu.runtime.device_synchronize()
    assert all((a[-3:] == 7).all() for a in _arrays(args[name]))


@pytest.mark.parametrize(
    "name, message",
    [
        ("col_idx", "col_idx and values must have one entry per nonzero"),
        ("dinv", "dinv must have one entry per row"),
        ("p_col_idx", "p_col_idx and r_col_idx must have one entry per nonzero of P"),
        ("r_col_idx", "p_col_idx and r_col_idx must have one entry per nonzero of P"),
    ],
)
def test_short_level_array_refused(backend, mesh, name, message):
    """add_level copies fixed lengths out of its arguments: a shorter array is refused, not read past its end."""
    level, _ = two_level(mesh)
    level[name] = short(level[name])
    v = backend.mod.NativeVCycle()
    with pytest.raises(ValueError, match=f"^NativeVCycle.add_level: {message}$"):
        v.add_level(**wrap_args(backend, level))
    assert v.n_levels() == 0


# An optional argument given as a zero-size array whose data pointer is null is given, not None.
@pytest.mark.parametrize(
    "name, message",
    [
        ("slot_node", "slot_node must have one entry per slot"),
        ("is_boundary", "is_boundary must hold at least one entry per node"),
        ("n_fallback", "n_fallback must have at least one entry"),
    ],
)
def test_empty_optional_is_given(backend, mesh, name, message):
    args, _ = valid_calls(mesh, np.random.default_rng(3))["spr_weights"]
    call = wrap_args(backend, args)
    call[name] = empty_with_null_data(np.int32, backend.name)
    with pytest.raises(ValueError, match=f"^spr_weights: {message}$"):
        backend.mod.spr_weights(**call, stream=0)


def test_empty_optional_accepted_when_nothing_is_needed(cpu):
    """On the empty mesh an empty slot_node has the right size."""
    args, _ = valid_calls(Mesh(empty=True), np.random.default_rng(4))["spr_weights"]
    args["slot_node"] = empty_with_null_data(np.int32, "cpu")
    cpu.spr_weights(**args, stream=0)


def test_placement_after_failed_scan_launch(cpu, clean_runtime):
    """The scan kernel never runs, so the candidates hold whatever their memory held: the frame kernel must not
    take that for a triangle index. A placement then gets the undefined frame, or the frame of a triangle that
    exists (when the stale memory happens to name one)."""
    tri = [np.array([[-10.0, -10.0, 0.0]]), np.array([[10.0, -10.0, 0.0]]), np.array([[0.0, 10.0, 0.0]])]
    up = np.array([[0.0, 0.0, 1.0]])
    centers = np.tile([1.0, 0.5, 3.0], (4, 1))

    def scalp(n):
        """n triangles of which only the last is near the centres."""
        rows = [np.repeat(x, n, axis=0) + [0.0, 0.0, 100.0] for x in tri]
        for x, near in zip(rows, tri):
            x[-1] = near[0]
        return rows + [np.repeat(up, n, axis=0)]

    # Candidates naming triangle 4999 are freed; the next scalp has 4000 triangles.
    large, small, dists, scratch = scalp(5000), scalp(4000), np.ones(4), np.zeros((4, 16))
    for _ in range(10):
        cpu.place_transforms(centers, None, dists, *large, scratch, None, 0)
        out = np.full((4, 16), 12345.0)
        deg = np.full(4, -7, dtype=np.int32)
        # The scan, its first launch; the frame kernel still runs. The call reports nothing (the error stays
        # pending), so no what-string names the launch.
        clean_runtime.inject_failure("cudaLaunchKernel", 1, 98)
        cpu.place_transforms(centers, None, dists, *small, out, deg, 0)
        clean_runtime.stream_synchronize(0)
        assert clean_runtime.get_last_error() == 98
        undefined = np.isnan(out[:, :12]).all(axis=1)
        framed = np.isfinite(out).all(axis=1) & np.isin(out[:, 11], [1.0, 101.0])  # foot z + dist
        assert (undefined | framed).all() and (deg == 1).all()
        assert np.array_equal(out[:, 12:], np.tile([0.0, 0.0, 0.0, 1.0], (4, 1)))
