"""Harmonic patch recovery: hpr_weights and hpr_grad, and its agreement with SPR."""

import numpy as np
import pytest

from assembly_support import host_body_paths, special_floats
from recovery_meshes import f32_gradients, first_rings, jittered_box, node2corner, patch_csr


def sync(cpu):
    cpu.runtime.stream_synchronize(0)


def weights(cpu, nodes, pptr, pidx, slot_node):
    w = np.full((len(pidx), 3), np.nan, dtype=np.float32)
    status = np.full(len(pptr) - 1, -1, dtype=np.int32)
    cpu.hpr_weights(nodes, pptr, pidx, slot_node, w, status, 0)
    sync(cpu)
    return w, status


def apply(w, pptr, pidx, v):
    """Gradient per slot from the float32 weights, in float64."""
    return np.array([w[pptr[s]:pptr[s + 1]].astype(np.float64).T @ v[pidx[pptr[s]:pptr[s + 1]]]
                     for s in range(len(pptr) - 1)])


@pytest.fixture(scope="module")
def mesh_patches():
    import stimfield.cpu as cpu

    nodes, tets = jittered_box(4, 0.2, seed=13)
    ptr, idx = node2corner(tets, len(nodes))
    r1_ptr, r1_idx = first_rings(tets, ptr, idx)
    slot_node = np.arange(len(nodes), dtype=np.int32)
    out = {}
    for min_nodes in (0, 20):  # first rings (9..19 nodes inside), grown patches (20+ nodes)
        pptr, pidx = patch_csr(r1_ptr, r1_idx, r1_idx, min_nodes)
        w, status = weights(cpu, nodes, pptr, pidx, slot_node)
        out[min_nodes] = (pptr, pidx, w, status)
    return nodes, tets, slot_node, out


def test_exactness_on_mesh_patches(mesh_patches):
    nodes, _, _, patches = mesh_patches
    x, y, z = nodes.T
    cubic = x * y * z  # harmonic
    cubic_grad = np.stack([y * z, x * z, x * y], axis=1)
    a = np.array([0.7, -1.3, 2.1])
    linear = nodes @ a + 4.0
    seen = set()
    for pptr, pidx, w, status in patches.values():
        ok = status < 3
        seen.update(status.tolist())
        assert ok.all()  # interior-like patches on this mesh all fit
        # Every accepted rung reproduces a linear potential, and constants have no gradient.
        np.testing.assert_allclose(apply(w, pptr, pidx, linear)[ok], np.broadcast_to(a, (ok.sum(), 3)), atol=1e-4)
        assert np.abs(apply(w, pptr, pidx, np.ones(len(nodes)))[ok]).max() < 1e-4
        # Status 0 recovers the gradient of a harmonic cubic.
        s0 = status == 0
        np.testing.assert_allclose(apply(w, pptr, pidx, cubic)[s0], cubic_grad[s0], rtol=1e-5, atol=1e-3)
    assert {0, 1} <= seen


def _ball_points(n, rng):
    d = rng.normal(size=(n, 3))
    return d / np.linalg.norm(d, axis=1, keepdims=True) * rng.uniform(0.4, 1.0, size=(n, 1))


def _patches(groups):
    """One slot per group of points; the slot's node is each group's first point, listed in its patch."""
    nodes = np.vstack(groups)
    starts = np.cumsum([0] + [len(g) for g in groups])
    pptr = starts.astype(np.int32)
    pidx = np.arange(len(nodes), dtype=np.int32)
    return nodes * 3.0 + 10.0, pptr, pidx, starts[:-1].astype(np.int32)


def test_rung_follows_patch_size(cpu):
    sizes = [3, 4, 6, 8, 9, 14, 19, 20, 33, 64]
    expected = [3, 2, 2, 2, 1, 1, 1, 0, 0, 0]
    # Well-spread points (one seed per patch), so that every rung that is tried is accepted.
    groups = [np.vstack([[0.0, 0.0, 0.0], _ball_points(n - 1, np.random.default_rng(n))]) for n in sizes]
    nodes, pptr, pidx, slot_node = _patches(groups)
    w, status = weights(cpu, nodes, pptr, pidx, slot_node)
    assert status.tolist() == expected
    assert np.array_equal(w[: pptr[1]], np.zeros((3, 3), dtype=np.float32))
    # Every accepted rung, the linear one included, reproduces a linear potential; constants give zero.
    a = np.array([-0.4, 1.1, 0.6])
    np.testing.assert_allclose(apply(w, pptr, pidx, nodes @ a + 2.0)[1:], np.broadcast_to(a, (len(sizes) - 1, 3)),
                               rtol=1e-5, atol=1e-5)
    sums = np.add.reduceat(w.astype(np.float64), pptr[1:-1], axis=0)
    assert np.abs(sums).max() < 1e-3 * np.abs(w).max()


def test_degenerate_patches_get_status_3(cpu):
    rng = np.random.default_rng(8)
    flat = np.column_stack([rng.uniform(-1, 1, size=(30, 2)), np.zeros(30)])
    groups = [
        np.zeros((25, 3)),  # all nodes coincide with the slot's node
        flat,  # coplanar: even the linear fit is singular
        flat[:6],
        np.vstack([[0.0, 0.0, 0.0], _ball_points(24, rng)]),  # a good patch beside them
    ]
    nodes, pptr, pidx, slot_node = _patches(groups)
    w, status = weights(cpu, nodes, pptr, pidx, slot_node)
    assert status.tolist() == [3, 3, 3, 0]
    assert not w[: pptr[3]].any()
    # hpr_grad yields -dA/dt at a status-3 slot; repeated hpr_weights calls give the same bits.
    dadt = rng.normal(size=(len(nodes), 3)).astype(np.float32)
    e = np.full((4, 3), np.nan, dtype=np.float32)
    cpu.hpr_grad(rng.normal(size=(len(nodes), 1)), w, pptr, pidx, slot_node, [dadt], [e], 0)
    sync(cpu)
    assert np.array_equal(e[:3], -dadt[slot_node[:3]])
    w2, status2 = weights(cpu, nodes, pptr, pidx, slot_node)
    assert np.array_equal(w, w2) and np.array_equal(status, status2)


def test_empty_patch(cpu):
    nodes = np.zeros((1, 3))
    w, status = weights(cpu, nodes, np.zeros(2, dtype=np.int32), np.zeros(0, dtype=np.int32),
                        np.zeros(1, dtype=np.int32))
    assert status.tolist() == [3]


def _near_planar(n, noise, rng):
    """n points of a unit square lifted by noise * N(0, 1), the first at the origin: the wider rungs
    amplify too much (noise 3e-2) or every rung fails (1e-3)."""
    p = np.column_stack([rng.uniform(-1, 1, size=(n, 2)), noise * rng.normal(size=n)])
    p[0] = 0.0
    return p


def _mixed_runs(rng):
    """Patches in a shuffled order whose slots, fitted four at a time, take different paths side by side: rung 0
    accepted, rung 0 rejected and a narrower rung accepted, a failing pivot (coplanar nodes), no fit (coinciding
    nodes), sizes either side of each rung's minimum and past 32 entries, lanes whose patches end before their
    neighbours'; 4k + 3 slots, so that one group is short."""
    kinds = [lambda n=n: np.vstack([[0.0, 0.0, 0.0], _ball_points(n - 1, rng)]) for n in (4, 5, 9, 12, 20, 21, 33, 70)]
    kinds += [lambda: _near_planar(25, 3e-2, rng), lambda: _near_planar(70, 1e-3, rng)]
    kinds += [lambda n=n: _near_planar(n, 0.0, rng) for n in (12, 25)] + [lambda: np.zeros((25, 3))]
    order = rng.permutation(3 * len(kinds))[:39]
    return [kinds[i % len(kinds)]() for i in order]


def test_host_body_equals_fiber_execution(backend, mesh_patches):
    if backend.name != "cpu":
        pytest.skip("host bodies exist in the CPU build only")
    rng = np.random.default_rng(21)
    groups = [np.vstack([[0.0, 0.0, 0.0], _ball_points(n - 1, rng)]) for n in (3, 4, 8, 9, 19, 20, 32, 33, 70)]
    groups += [_near_planar(n, noise, rng) for n in (12, 25, 70) for noise in (3e-2, 1e-3)]
    groups += [np.zeros((25, 3))]
    cases = [_patches(groups), _patches([np.zeros((0, 3))] + groups[:2]), _patches(_mixed_runs(rng))]
    nodes, _, slot_node, patches = mesh_patches
    cases += [(nodes, pptr, pidx, slot_node) for pptr, pidx, _, _ in patches.values()]
    seen = set()
    for case in cases:
        # The kernel on fibers, then the host body with its vector path (where the processor has it) and scalar.
        _, status = host_body_paths(backend.runtime, lambda: weights(backend.mod, *case))
        seen.update(status.tolist())
    assert seen == {0, 1, 2, 3}


def grad(cpu, v_block, w, pptr, pidx, slot_node, dadts, as_tuple=False):
    e = [np.full((len(pptr) - 1, 3), np.nan, dtype=np.float32) for _ in dadts]
    seq = tuple if as_tuple else list
    cpu.hpr_grad(v_block, w, pptr, pidx, slot_node, seq(dadts), seq(e), 0)
    sync(cpu)
    return e


@pytest.mark.parametrize("k", range(1, 9))
def test_grad_block_equals_single(cpu, mesh_patches, k):
    nodes, _, slot_node, patches = mesh_patches
    pptr, pidx, w, _ = patches[20]
    rng = np.random.default_rng(30 + k)
    v_block = rng.normal(size=(len(nodes), 8))  # ldv = 8: columns k.. are ignored
    dadts = [rng.normal(size=(len(nodes), 3)).astype(np.float32) for _ in range(k)]
    e = grad(cpu, v_block, w, pptr, pidx, slot_node, dadts, as_tuple=(k == 2))
    for j in range(k):
        (single,) = grad(cpu, np.ascontiguousarray(v_block[:, j:j + 1]), w, pptr, pidx, slot_node, [dadts[j]])
        assert np.array_equal(single, e[j])
    again = grad(cpu, v_block, w, pptr, pidx, slot_node, dadts)
    assert all(np.array_equal(a, b) for a, b in zip(again, e))
    expected = -apply(w, pptr, pidx, v_block[:, 0]) - dadts[0][slot_node]
    np.testing.assert_allclose(e[0], expected, rtol=1e-5, atol=1e-5)


def random_patches(rng, n_slots, n_nodes, most=40):
    """Slot patches of 0..most random nodes each (empty ones included) as (pptr, pidx)."""
    sizes = rng.integers(0, most + 1, n_slots)
    sizes[::7] = 0
    pptr = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int32)
    return pptr, rng.integers(0, n_nodes, pptr[-1]).astype(np.int32)


@pytest.mark.parametrize("kind", ["zeros", "nonfinite"])
@pytest.mark.parametrize("n_slots", [1, 256, 1500])  # a part-filled block, one full block, many blocks
@pytest.mark.parametrize("k, ldv", [(1, 1), (2, 2), (3, 4), (4, 4), (5, 8), (8, 8), (8, 11)])
def test_grad_host_body_equals_the_kernel(backend, k, ldv, n_slots, kind):
    if backend.name != "cpu":
        pytest.skip("host bodies exist in the CPU build only")
    rng = np.random.default_rng(n_slots + 10 * k + ldv)
    n_nodes = n_slots // 2 + 3
    pptr, pidx = random_patches(rng, n_slots, n_nodes)
    rate = 0.002 if kind == "nonfinite" else None  # patches of 20 entries: leave most slots finite
    w = special_floats(rng, (len(pidx), 3), kind, rate=rate)
    v_block = special_floats(rng, (n_nodes, ldv), kind, dtype=np.float64, rate=rate)
    slot_node = rng.integers(0, n_nodes, n_slots).astype(np.int32)
    dadts = [special_floats(rng, (n_nodes, 3), kind) for _ in range(k)]
    host_body_paths(backend.runtime, lambda: grad(backend.mod, v_block, w, pptr, pidx, slot_node, dadts))


def test_spr_and_hpr_agree_on_a_linear_potential(cpu, mesh_patches):
    nodes, tets, slot_node, patches = mesh_patches
    a = np.array([40.0, -25.0, 10.0])  # V/m
    v = -(nodes @ a) / 1000.0  # E = a - dA/dt everywhere
    c = np.array([1.5, 2.0, -3.0], dtype=np.float32)
    expected = a - c.astype(np.float64)

    g, vols = f32_gradients(nodes, tets)
    # Inputs stay referenced until the stream is synchronised: the work runs asynchronously.
    dadt_elm = np.tile(c, (len(tets), 1))
    dadt_nodes = np.tile(c, (len(nodes), 1))
    v_col = np.ascontiguousarray(v[:, None])
    e_elm = np.full((len(tets), 3), np.nan, dtype=np.float32)
    magn = np.full(len(tets), np.nan, dtype=np.float32)
    cpu.reconstruct_e(v, tets, g, dadt_elm, e_elm, magn, 0)
    ptr, idx = node2corner(tets, len(nodes))
    w_spr = np.full(len(idx), np.nan, dtype=np.float32)
    cpu.spr_weights(nodes, tets, vols, ptr, idx, None, None, w_spr, None, 0)
    e_spr = np.full((len(nodes), 3), np.nan, dtype=np.float32)
    cpu.recover_nodes([e_elm], w_spr, ptr, idx, [e_spr], 0)

    # HPR weights carry the reciprocal unit of the coordinates given: metres here, for V/m.
    pptr, pidx, _, _ = patches[20]
    w_hpr, _ = weights(cpu, nodes / 1000.0, pptr, pidx, slot_node)
    e_hpr = np.full((len(nodes), 3), np.nan, dtype=np.float32)
    cpu.hpr_grad(v_col, w_hpr, pptr, pidx, slot_node, [dadt_nodes], [e_hpr], 0)
    sync(cpu)
    np.testing.assert_allclose(e_elm, np.broadcast_to(expected, e_elm.shape), rtol=1e-5, atol=1e-3)
    np.testing.assert_allclose(e_spr, np.broadcast_to(expected, e_spr.shape), rtol=1e-5, atol=1e-3)
    np.testing.assert_allclose(e_hpr, e_spr, rtol=1e-5, atol=1e-3)


@pytest.mark.parametrize(
    "nnz_w, cols, n_slot_node, n_status, message",
    [
        (4, 3, 2, 2, r"^hpr_weights: w must be \(nnz, 3\)$"),
        (5, 2, 2, 2, r"^hpr_weights: w must be \(nnz, 3\)$"),
        (5, 3, 3, 2, r"^hpr_weights: slot_node/status must be per slot$"),
        (5, 3, 2, 1, r"^hpr_weights: slot_node/status must be per slot$"),
    ],
)
def test_weights_validation(backend, nnz_w, cols, n_slot_node, n_status, message):
    w = np.full((nnz_w, cols), 7, dtype=np.float32)
    status = np.full(n_status, 7, dtype=np.int32)
    args = [np.zeros((5, 3)), np.array([0, 2, 5], dtype=np.int32), np.arange(5, dtype=np.int32),
            np.zeros(n_slot_node, dtype=np.int32), w, status]
    with pytest.raises(ValueError, match=message):
        backend.mod.hpr_weights(*(backend.wrap(a) for a in args), 0)
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()
        assert (w == 7).all() and (status == 7).all()


@pytest.mark.parametrize(
    "k_dadt, k_e, cols, message",
    [
        (9, 9, 9, r"^hpr_grad: bad list sizes$"),
        (0, 0, 1, r"^hpr_grad: bad list sizes$"),
        (3, 2, 3, r"^hpr_grad: bad list sizes$"),
        (3, 3, 2, r"^hpr_grad: v_block has fewer columns than placements$"),
    ],
)
def test_grad_validation(backend, k_dadt, k_e, cols, message):
    e = [np.full((2, 3), 7, dtype=np.float32) for _ in range(k_e)]
    args = [np.zeros((4, cols)), np.zeros((4, 3), dtype=np.float32), np.array([0, 2, 4], dtype=np.int32),
            np.arange(4, dtype=np.int32), np.zeros(2, dtype=np.int32)]
    dadt = [backend.wrap(np.zeros((4, 3), dtype=np.float32)) for _ in range(k_dadt)]
    with pytest.raises(ValueError, match=message):
        backend.mod.hpr_grad(*(backend.wrap(a) for a in args), dadt, [backend.wrap(a) for a in e], 0)
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()
        assert all((a == 7).all() for a in e)


def test_launch_nothing_without_slots(backend):
    empty = backend.wrap(np.zeros(0, dtype=np.int32))
    one = backend.wrap(np.zeros(1, dtype=np.int32))
    w = backend.wrap(np.zeros((0, 3), dtype=np.float32))
    assert backend.mod.hpr_weights(backend.wrap(np.zeros((0, 3))), one, empty, empty, w, empty, 0) is None
    lst = [backend.wrap(np.zeros((0, 3), dtype=np.float32))]
    assert backend.mod.hpr_grad(backend.wrap(np.zeros((0, 1))), w, one, empty, empty, lst, lst, 0) is None
