"""dadt_nbody and dadt_node_to_element: values on the CPU build, validation on both builds."""

import numpy as np
import pytest

MU0_4PI = 1e-7
DIDT = 1.5e8
F32 = np.float32
EPS32 = float(np.finfo(np.float32).eps)


def make_dipoles(rng, n_dip):
    """Float32 dipole arrays as a caller builds them: b = m x s and sn = |s|^2 from the float32 positions."""
    s = (rng.normal(size=(n_dip, 3)) * 15.0 + [0.0, 0.0, 95.0]).astype(F32)
    m = rng.normal(size=(n_dip, 3)).astype(F32)
    s64, m64 = s.astype(np.float64), m.astype(np.float64)
    mp = np.hstack([m64, np.cross(m64, s64)]).astype(F32)
    sn = (s64**2).sum(axis=1).astype(F32)
    return s, mp, sn


def make_nodes(rng, n_nodes):
    return (rng.normal(size=(n_nodes, 3)) * 40.0).astype(F32)


def run_nbody(cpu, s, mp, sn, r, stream=0):
    out = np.full((len(r), 3), np.nan, dtype=F32)
    cpu.dadt_nbody(s, mp, sn, r, out, DIDT, MU0_4PI, stream)
    cpu.runtime.stream_synchronize(stream)
    return out


def reference(s, mp, r):
    """Independent float64 evaluation of mu0/4pi * didt * sum_d m_d x (r - s_d) / |r - s_d|^3, and a bound
    on the float32 kernel's error: per dipole, a few ulps of the approximate reciprocal square root plus the
    rounding of the squared distance (relative to the magnitudes it cancels), times the size of that
    dipole's terms before the cross product cancels them."""
    s64, r64 = s.astype(np.float64), r.astype(np.float64)
    m64, b64 = mp[:, :3].astype(np.float64), mp[:, 3:].astype(np.float64)
    d = r64[:, None, :] - s64[None, :, :]
    q = (d * d).sum(axis=2)
    w3 = q**-1.5
    value = (np.cross(m64[None, :, :], d) * w3[..., None]).sum(axis=1) * (DIDT * MU0_4PI)
    sn = (s64**2).sum(axis=1)[None, :]
    rr = (r64**2).sum(axis=1)[:, None]
    rel = EPS32 * (8.0 + 4.0 * (sn + rr) / q)
    terms = np.linalg.norm(m64, axis=1)[None, :] * np.sqrt(rr) + np.linalg.norm(b64, axis=1)[None, :]
    bound = (rel * terms * w3).sum(axis=1) * (DIDT * MU0_4PI)
    return value, bound


@pytest.mark.parametrize(
    "n_dip, n_nodes",
    [(130, 5), (130, 1030), (128, 7), (1, 3), (257, 513)],
    ids=["partial tile, partial group", "three blocks", "one full tile", "single dipole", "three tiles"],
)
def test_matches_float64_dipole_sum(cpu, n_dip, n_nodes):
    rng = np.random.default_rng(n_dip * 1000 + n_nodes)
    s, mp, sn = make_dipoles(rng, n_dip)
    r = make_nodes(rng, n_nodes)
    out = run_nbody(cpu, s, mp, sn, r)
    value, bound = reference(s, mp, r)
    err = np.linalg.norm(out.astype(np.float64) - value, axis=1)
    assert (err <= bound).all(), (err / bound).max()
    # The bound is meaningful: for a typical node far below the field itself.
    assert np.median(bound / np.linalg.norm(value, axis=1)) < 1e-4


def test_origin_dipole_closed_form(cpu):
    m = np.array([[0.3, -1.2, 0.7]], dtype=F32)
    mp = np.hstack([m, np.zeros((1, 3), F32)])  # b = m x 0
    r = np.array([[10.0, 20.0, -30.0], [-5.0, 0.5, 2.0]], dtype=F32)
    out = run_nbody(cpu, np.zeros((1, 3), F32), mp, np.zeros(1, F32), r)
    r64 = r.astype(np.float64)
    expected = DIDT * MU0_4PI * np.cross(m.astype(np.float64), r64) / np.linalg.norm(r64, axis=1)[:, None] ** 3
    np.testing.assert_allclose(out, expected, rtol=2e-6)


def test_no_dipoles_gives_zero(cpu):
    r = make_nodes(np.random.default_rng(0), 6)
    out = run_nbody(cpu, np.zeros((0, 3), F32), np.zeros((0, 6), F32), np.zeros(0, F32), r)
    assert np.array_equal(out, np.zeros_like(out))


def test_repeat_calls_are_bitwise_identical(cpu):
    rng = np.random.default_rng(5)
    s, mp, sn = make_dipoles(rng, 300)
    r = make_nodes(rng, 2051)
    first = run_nbody(cpu, s, mp, sn, r)
    stream = cpu.runtime.stream_create(non_blocking=True)
    try:
        again = run_nbody(cpu, s, mp, sn, r, stream)
    finally:
        cpu.runtime.stream_destroy(stream)
    assert np.array_equal(first.view(np.uint32), again.view(np.uint32))


def test_node_on_a_dipole_is_not_guarded(cpu):
    rng = np.random.default_rng(9)
    s, mp, sn = make_dipoles(rng, 4)
    r = np.vstack([make_nodes(rng, 3), s[2:3]])
    out = run_nbody(cpu, s, mp, sn, r)
    assert not np.isfinite(out[3]).all()
    assert np.isfinite(out[:3]).all()


# ---- host body against the kernel on fibers ---------------------------------------------------


def _typical(rng, n_nodes, n_dip):
    return (*make_dipoles(rng, n_dip), make_nodes(rng, n_nodes))


def _scaled(factor):
    """Nodes and dipoles scaled by `factor`: 1e5 keeps the sums finite with far larger rounding in the
    squared distance, 1e17 overflows some squared distances to infinity and makes the terms subnormal,
    3e-21 makes some squared distances subnormal, so that the reciprocal square root sees a flushed zero."""

    def build(rng, n_nodes, n_dip):
        s, mp, sn, r = _typical(rng, n_nodes, n_dip)
        s, r = s * F32(factor), r * F32(factor)
        s64 = s.astype(np.float64)
        mp = np.hstack([mp[:, :3], np.cross(mp[:, :3].astype(np.float64), s64)]).astype(F32)
        return s, mp, (s64**2).sum(axis=1).astype(F32), r

    return build


def _subnormal_terms(rng, n_nodes, n_dip):
    """Far dipoles with tiny moments: the terms m * |r - s|^-3 are subnormal and some moments are too."""
    s, mp, sn, r = _typical(rng, n_nodes, n_dip)
    s = s * F32(100.0)
    mp = mp * F32(1e-30)
    mp[::3, 1] = F32(3e-39)
    return s, mp, (s.astype(np.float64) ** 2).sum(axis=1).astype(F32), r


def _on_dipoles(rng, n_nodes, n_dip):
    """Some nodes sit on dipoles: infinite and undefined sums."""
    s, mp, sn, r = _typical(rng, n_nodes, n_dip)
    r[: min(n_nodes, n_dip)] = s[: min(n_nodes, n_dip)]
    return s, mp, sn, r


# inputs, nodes, dipoles: node counts off the multiples of 4, 128 and 512 (threads own nodes a grid
# apart), dipole counts off the tile of 128, and grids long enough to be split between the workers.
HOST_BODY_CASES = [
    (_typical, 1, 1),
    (_typical, 6, 0),
    (_typical, 513, 130),
    (_typical, 1030, 128),
    (_typical, 2051, 257),
    (_typical, 70_001, 3),
    (_scaled(1e5), 2051, 300),
    (_scaled(1e17), 1030, 200),
    (_scaled(3e-21), 777, 129),
    (_subnormal_terms, 300, 131),
    (_on_dipoles, 37, 9),
]


@pytest.mark.parametrize("build, n_nodes, n_dip", HOST_BODY_CASES)
def test_host_body_equals_fiber_execution(cpu, build, n_nodes, n_dip):
    s, mp, sn, r = build(np.random.default_rng(n_nodes + n_dip), n_nodes, n_dip)
    with cpu.runtime.host_bodies(False):
        reference = run_nbody(cpu, s, mp, sn, r)
    for simd in (True, False):  # the body's vector path (where the processor has it) and its scalar loop
        with cpu.runtime.host_bodies(True), cpu.runtime.simd(simd):
            fast = run_nbody(cpu, s, mp, sn, r)
        np.testing.assert_array_equal(fast.view(np.uint32), reference.view(np.uint32), err_msg=f"simd {simd}")


# ---- dadt_node_to_element ---------------------------------------------------------------------


def run_element(cpu, nodes, tets):
    out = np.full((len(tets), 3), np.nan, dtype=F32)
    cpu.dadt_node_to_element(nodes, tets, out, 0)
    cpu.runtime.stream_synchronize(0)
    return out


# tetrahedra: one, one block less one, two blocks the second partial, enough blocks to be split between
# the workers; the host body (True) and the kernel itself (False).
@pytest.mark.parametrize("n_tet", [1, 255, 300, 70_001])
@pytest.mark.parametrize("host_bodies", [True, False])
def test_element_average_in_corner_order(cpu, n_tet, host_bodies):
    rng = np.random.default_rng(n_tet)
    nodes = (rng.normal(size=(90, 3)) * 1e3).astype(F32)
    nodes[:5] = rng.normal(size=(5, 3)).astype(F32) * F32(1e-39)  # subnormals are kept, not flushed
    tets = rng.integers(0, 90, size=(n_tet, 4)).astype(np.int32)
    tets[0] = [0, 1, 2, 3]
    with cpu.runtime.host_bodies(host_bodies):
        out = run_element(cpu, nodes, tets)
    d = nodes[tets]  # (n_tet, 4, 3) float32
    expected = (((d[:, 0] + d[:, 1]) + d[:, 2]) + d[:, 3]) * F32(0.25)
    assert np.array_equal(out.view(np.uint32), expected.view(np.uint32))
    assert (out[0] != 0).all()


def test_element_empty(backend):
    w = backend.wrap
    out = np.zeros((0, 3), F32)
    assert backend.mod.dadt_node_to_element(w(np.zeros((4, 3), F32)), w(np.zeros((0, 4), np.int32)), w(out), 0) is None


# ---- validation (both builds) -------------------------------------------------------------------


def _nbody_args(n_dip=3, n_nodes=4, **override):
    args = {
        "s": np.zeros((n_dip, 3), F32),
        "mp": np.zeros((n_dip, 6), F32),
        "sn": np.zeros(n_dip, F32),
        "r": np.zeros((n_nodes, 3), F32),
        "out": np.full((n_nodes, 3), 7.0, F32),
    }
    args.update(override)
    return args


@pytest.mark.parametrize(
    "override, message",
    [
        ({"s": np.zeros((3, 4), F32)}, r"dadt_nbody: s must be \(n_dip, 3\)"),
        ({"mp": np.zeros((2, 6), F32)}, r"dadt_nbody: mp must be \(n_dip, 6\)"),
        ({"mp": np.zeros((3, 3), F32)}, r"dadt_nbody: mp must be \(n_dip, 6\)"),
        ({"sn": np.zeros(4, F32)}, "dadt_nbody: sn must have one entry per dipole"),
        ({"r": np.zeros((4, 2), F32)}, r"dadt_nbody: r must be \(n_nodes, 3\)"),
        ({"out": np.zeros((3, 3), F32)}, r"dadt_nbody: out must be \(n_nodes, 3\)"),
    ],
)
def test_nbody_shape_errors(backend, override, message):
    args = _nbody_args(**override)
    before = args["out"].copy()
    with pytest.raises(ValueError, match=f"^{message}$"):
        backend.mod.dadt_nbody(**{k: backend.wrap(v) for k, v in args.items()}, didt=1.0, mu0_4pi=1.0, stream=0)
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()
        assert np.array_equal(args["out"], before)


def test_nbody_no_nodes(backend):
    args = _nbody_args(n_nodes=0)
    assert backend.mod.dadt_nbody(*(backend.wrap(v) for v in args.values()), 1.0, 1.0, 0) is None


@pytest.mark.parametrize(
    "dadt_nodes, tet_nodes, out, message",
    [
        ((5, 2), (2, 4), (2, 3), r"dadt_node_to_element: dadt_nodes must be \(n_nodes, 3\)"),
        ((5, 3), (2, 3), (2, 3), r"dadt_node_to_element: tet_nodes must be \(n_tet, 4\)"),
        ((5, 3), (2, 4), (3, 3), r"dadt_node_to_element: out must be \(n_tet, 3\)"),
        ((5, 3), (2, 4), (2, 4), r"dadt_node_to_element: out must be \(n_tet, 3\)"),
    ],
)
def test_element_shape_errors(backend, dadt_nodes, tet_nodes, out, message):
    out_arr = np.full(out, 7.0, F32)
    with pytest.raises(ValueError, match=f"^{message}$"):
        backend.mod.dadt_node_to_element(
            backend.wrap(np.zeros(dadt_nodes, F32)),
            backend.wrap(np.zeros(tet_nodes, np.int32)),
            backend.wrap(out_arr),
            0,
        )
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()
        assert (out_arr == 7.0).all()


@pytest.mark.parametrize("name", ["s", "mp", "sn", "r", "out"])
def test_nbody_refuses_float64(backend, name):
    args = _nbody_args()
    args[name] = args[name].astype(np.float64)
    with pytest.raises(TypeError):
        backend.mod.dadt_nbody(**{k: backend.wrap(v) for k, v in args.items()}, didt=1.0, mu0_4pi=1.0, stream=0)


@pytest.mark.parametrize(
    "name, doc",
    [
        ("dadt_nbody", "Fused dA/dt at nodes from placed magnetic dipoles; writes into caller-allocated out."),
        ("dadt_node_to_element", "Average nodal dA/dt onto tetrahedra; writes into caller-allocated out."),
    ],
)
def test_docstrings(backend, name, doc):
    assert getattr(backend.mod, name).__doc__.rstrip().endswith(doc)


def test_subnormal_sums_flush_to_zero_as_on_the_device(cpu):
    # One dipole at distance 1e4 from a node at the origin: w^3 = 1e-12, so b = 1e-30 adds a
    # subnormal 1e-42 to the accumulator. The device build flushes it (the file is compiled with
    # flush-to-zero), and so must the host build.
    s = np.array([[0.0, 0.0, 1e4]], dtype=F32)
    mp = np.array([[0.0, 0.0, 0.0, 1e-30, 0.0, 0.0]], dtype=F32)
    sn = np.array([1e8], dtype=F32)
    r = np.zeros((1, 3), dtype=F32)
    out = run_nbody(cpu, s, mp, sn, r)
    assert np.all(out == 0.0)
