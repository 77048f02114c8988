"""Outer boundary, SPR weights and the SPR gathers (recover_nodes, recover_elements)."""

import numpy as np
import pytest

from assembly_support import host_body_paths, special_floats
from recovery_meshes import f32_gradients, jittered_box, node2corner, single_tet, two_tets


def sync(cpu):
    cpu.runtime.stream_synchronize(0)


def centroids(nodes, tets):
    return nodes[tets].mean(axis=1)


@pytest.fixture(scope="module")
def box():
    nodes, tets = jittered_box(4, 0.2, seed=9)
    _, vols = f32_gradients(nodes, tets)
    on_surface = np.any((nodes == 0) | (nodes == 4), axis=1)
    return nodes, tets, vols, on_surface


# ---------------------------------------------------------------------------
# mark_outer_boundary
# ---------------------------------------------------------------------------


def mark(cpu, tets, n_nodes, initial=0, shuffle_seed=None):
    ptr, idx = node2corner(tets, n_nodes, shuffle_seed)
    flags = np.full(n_nodes, initial, dtype=np.int32)
    cpu.mark_outer_boundary(tets, ptr, idx, flags, 0)
    sync(cpu)
    return flags


@pytest.mark.parametrize("make", [single_tet, two_tets], ids=["single tet", "two tets sharing a face"])
def test_small_meshes_are_all_boundary(cpu, make):
    nodes, tets = make()
    assert (mark(cpu, tets, len(nodes)) == 1).all()


def test_box_marks_exactly_the_surface(cpu, box):
    nodes, tets, _, on_surface = box
    # Unmarked entries keep their value; the CSR order does not matter.
    flags = mark(cpu, tets, len(nodes), initial=7, shuffle_seed=1)
    assert np.array_equal(flags, np.where(on_surface, 1, 7))


def test_isolated_node_untouched(cpu):
    nodes, tets = single_tet()
    flags = mark(cpu, tets + 1, 5, initial=0)  # node 0 is in no tetrahedron
    assert list(flags) == [0, 1, 1, 1, 1]


@pytest.mark.parametrize(
    "n_idx, n_ptr, message",
    [
        (7, 6, r"^mark_outer_boundary: idx must hold one entry per tet corner$"),
        (8, 5, r"^mark_outer_boundary: ptr must hold n_nodes \+ 1 entries$"),
        (7, 5, r"^mark_outer_boundary: idx must hold one entry per tet corner$"),
    ],
)
def test_mark_validation(backend, n_idx, n_ptr, message):
    flags = np.full(5, 3, dtype=np.int32)
    args = [np.zeros((2, 4), dtype=np.int32), np.zeros(n_ptr, dtype=np.int32), np.zeros(n_idx, dtype=np.int32),
            flags]
    with pytest.raises(ValueError, match=message):
        backend.mod.mark_outer_boundary(*(backend.wrap(a) for a in args), 0)
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()
        assert (flags == 3).all()


# ---------------------------------------------------------------------------
# spr_weights
# ---------------------------------------------------------------------------


def spr(cpu, nodes, tets, vols, ptr, idx, slot_node=None, is_boundary=None, counter=True):
    w = np.full(len(idx), np.nan, dtype=np.float32)
    n_fallback = np.zeros(1, dtype=np.int32) if counter else None
    cpu.spr_weights(nodes, tets, vols, ptr, idx, slot_node, is_boundary, w, n_fallback, 0)
    sync(cpu)
    return w, (n_fallback[0] if counter else None)


def volume_fractions(vols, idx_row):
    v = vols[idx_row >> 2].astype(np.float64)
    return (1.0 / v.sum() * v).astype(np.float32)


def test_fit_reproduces_linear_fields(cpu, box):
    nodes, tets, vols, on_surface = box
    ptr, idx = node2corner(tets, len(nodes))
    w, n_fb = spr(cpu, nodes, tets, vols, ptr, idx)
    c = centroids(nodes, tets)
    f = c @ np.array([0.3, -1.2, 2.0]) + 5.0
    f_node = nodes @ np.array([0.3, -1.2, 2.0]) + 5.0
    interior = np.flatnonzero(~on_surface)
    for v in interior:
        row = slice(ptr[v], ptr[v + 1])
        wv = w[row].astype(np.float64)
        assert abs(wv.sum() - 1.0) < 1e-6
        assert abs(wv @ f[idx[row] >> 2] - f_node[v]) < 1e-5
    # Corner nodes of the box lie in one or two tetrahedra: they fall back.
    assert n_fb >= np.count_nonzero(np.diff(ptr) < 4)
    # Repeated calls give the same bits.
    w2, _ = spr(cpu, nodes, tets, vols, ptr, idx)
    assert np.array_equal(w, w2)


def test_boundary_slots_take_volume_fractions(cpu, box):
    nodes, tets, vols, on_surface = box
    ptr, idx = node2corner(tets, len(nodes))
    # Two slots per node (slot 2v and 2v + 1 share node v's corners).
    n = len(nodes)
    slot_node = np.repeat(np.arange(n, dtype=np.int32), 2)
    rows = [idx[ptr[v]:ptr[v + 1]] for v in slot_node]
    sptr = np.zeros(2 * n + 1, dtype=np.int32)
    np.cumsum([len(r) for r in rows], out=sptr[1:])
    sidx = np.concatenate(rows)
    flags = on_surface.astype(np.int32)
    w, n_fb = spr(cpu, nodes, tets, vols, sptr, sidx, slot_node, flags)
    assert n_fb == 2 * on_surface.sum()  # every interior slot fits on this mesh
    for s in range(2 * n):
        row = slice(sptr[s], sptr[s + 1])
        if on_surface[slot_node[s]]:
            assert np.array_equal(w[row], volume_fractions(vols, sidx[row]))
        else:
            assert abs(w[row].astype(np.float64).sum() - 1.0) < 1e-6


def _loose_tets(offsets):
    """One reference tetrahedron per offset, sharing no nodes."""
    ref = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float64)
    nodes = np.vstack([ref + o for o in offsets])
    tets = np.arange(4 * len(offsets), dtype=np.int32).reshape(-1, 4)
    return nodes, tets


def _fallback_case(name):
    """(nodes, tets, vols, ptr, idx, slot_node) of a one-slot patch that must fall back."""
    if name == "three entries":
        nodes, tets = _loose_tets([(0, 0, 0), (2, 0, 0), (0, 2, 0)])
        corners = [0, 4, 8]
    elif name == "coplanar centroids":
        nodes, tets = _loose_tets([(0, 0, 0), (2, 0, 0), (0, 2, 0), (2, 2, 0), (1, 3, 0)])
        corners = [0, 4, 8, 12, 16]
    elif name == "zero patch scale":
        # One tetrahedron listed four times, its centroid as the slot's node.
        nodes, tets = _loose_tets([(0, 0, 0)])
        nodes = np.vstack([nodes, nodes.mean(axis=0)])
        corners = [0, 1, 2, 3]
    elif name == "unstable extrapolation":
        # A small, well-shaped cluster of centroids far from the slot's node.
        nodes, tets = _loose_tets([(100, 0, 0), (100.5, 0, 0), (100, 0.5, 0), (100, 0, 0.5), (100.2, 0.2, 0.2)])
        nodes = np.vstack([nodes, [[0.0, 0.0, 0.0]]])
        corners = [0, 4, 8, 12, 16]
    vols = np.linspace(1.0, 2.0, len(tets)).astype(np.float32)
    ptr = np.array([0, len(corners)], dtype=np.int32)
    slot_node = np.array([len(nodes) - 1 if name in ("zero patch scale", "unstable extrapolation") else 0],
                         dtype=np.int32)
    return nodes, tets, vols, ptr, np.array(corners, dtype=np.int32), slot_node


@pytest.mark.parametrize("name", ["three entries", "coplanar centroids", "zero patch scale", "unstable extrapolation"])
def test_fallback_cases(cpu, name):
    nodes, tets, vols, ptr, idx, slot_node = _fallback_case(name)
    w, n_fb = spr(cpu, nodes, tets, vols, ptr, idx, slot_node)
    assert n_fb == 1
    assert np.array_equal(w, volume_fractions(vols, idx))
    w, _ = spr(cpu, nodes, tets, vols, ptr, idx, slot_node, counter=False)
    assert np.array_equal(w, volume_fractions(vols, idx))


def test_fallback_without_positive_volume_and_empty_slot(cpu):
    nodes, tets = _loose_tets([(0, 0, 0), (2, 0, 0)])
    vols = np.zeros(2, dtype=np.float32)
    ptr = np.array([0, 0, 3], dtype=np.int32)  # slot 0 is empty
    idx = np.array([0, 4, 5], dtype=np.int32)
    w, n_fb = spr(cpu, nodes, tets, vols, ptr, idx, np.array([0, 1], dtype=np.int32))
    assert n_fb == 1
    assert np.array_equal(w, np.full(3, np.float32(1.0 / 3.0)))


@pytest.mark.parametrize(
    "n_w, n_slot_node, message",
    [
        (5, None, r"^spr_weights: w must have one entry per corner$"),
        (5, 3, r"^spr_weights: w must have one entry per corner$"),
        (4, 2, r"^spr_weights: slot_node must have one entry per slot$"),
    ],
)
def test_spr_validation(backend, n_w, n_slot_node, message):
    w = np.full(n_w, 7, dtype=np.float32)
    counter = np.zeros(1, dtype=np.int32)
    slot_node = None if n_slot_node is None else backend.wrap(np.zeros(n_slot_node, dtype=np.int32))
    args = dict(
        nodes_mm=backend.wrap(np.zeros((4, 3))),
        tet_nodes=backend.wrap(np.zeros((1, 4), dtype=np.int32)),
        vols=backend.wrap(np.ones(1, dtype=np.float32)),
        ptr=backend.wrap(np.array([0, 1, 2, 4], dtype=np.int32)),
        idx=backend.wrap(np.arange(4, dtype=np.int32)),
        slot_node=slot_node,
        is_boundary=None,
        w=backend.wrap(w),
        n_fallback=backend.wrap(counter),
    )
    with pytest.raises(ValueError, match=message):
        backend.mod.spr_weights(**args, stream=0)
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()
        assert (w == 7).all() and counter[0] == 0


def test_spr_optional_arguments_must_be_passed(backend):
    args = [np.zeros((4, 3)), np.zeros((1, 4), dtype=np.int32), np.ones(1, dtype=np.float32),
            np.zeros(1, dtype=np.int32), np.zeros(0, dtype=np.int32)]
    wrapped = [backend.wrap(a) for a in args]
    w = backend.wrap(np.zeros(0, dtype=np.float32))
    assert backend.mod.spr_weights(*wrapped, None, None, w, None, 0) is None
    with pytest.raises(TypeError):
        backend.mod.spr_weights(*wrapped, w=w, stream=0)


# ---------------------------------------------------------------------------
# recover_nodes and recover_elements
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def operator(box):
    import stimfield.cpu as cpu

    nodes, tets, vols, _ = box
    ptr, idx = node2corner(tets, len(nodes), shuffle_seed=3)
    w, _ = spr(cpu, nodes, tets, vols, ptr, idx)
    return ptr, idx, w


def gather(cpu, e_in, w, ptr, idx, as_tuple=False):
    e_slots = [np.full((len(ptr) - 1, 3), np.nan, dtype=np.float32) for _ in e_in]
    seq = tuple if as_tuple else list
    cpu.recover_nodes(seq(e_in), w, ptr, idx, seq(e_slots), 0)
    sync(cpu)
    return e_slots


def sample(cpu, e_slots, slot_of_corner, n_tet):
    e_out = [np.full((n_tet, 3), np.nan, dtype=np.float32) for _ in e_slots]
    magn = [np.full(n_tet, np.nan, dtype=np.float32) for _ in e_slots]
    cpu.recover_elements(e_slots, slot_of_corner, e_out, magn, 0)
    sync(cpu)
    return e_out, magn


@pytest.mark.parametrize("k", range(1, 9))
def test_gathers_block_equals_single(cpu, box, operator, k):
    nodes, tets, _, _ = box
    ptr, idx, w = operator
    rng = np.random.default_rng(20 + k)
    e_in = [rng.normal(size=(len(tets), 3)).astype(np.float32) for _ in range(k)]
    e_slots = gather(cpu, e_in, w, ptr, idx, as_tuple=(k == 5))
    slot_of_corner = np.ascontiguousarray(tets.ravel())
    e_out, magn = sample(cpu, e_slots, slot_of_corner, len(tets))
    for j in range(k):
        (single_slots,) = gather(cpu, [e_in[j]], w, ptr, idx)
        assert np.array_equal(single_slots, e_slots[j])
        (e1,), (m1,) = sample(cpu, [e_slots[j]], slot_of_corner, len(tets))
        assert np.array_equal(e1, e_out[j]) and np.array_equal(m1, magn[j])
    again = gather(cpu, e_in, w, ptr, idx)
    assert all(np.array_equal(a, b) for a, b in zip(again, e_slots))


@pytest.mark.parametrize("kind", ["zeros", "nonfinite"])
@pytest.mark.parametrize("n_tet", [1, 256, 2999])  # part-filled blocks, one full block of elements, many blocks
@pytest.mark.parametrize("k", [1, 2, 3, 4, 5, 8])
def test_gather_host_bodies_equal_the_kernels(backend, k, n_tet, kind):
    if backend.name != "cpu":
        pytest.skip("host bodies exist in the CPU build only")
    rng = np.random.default_rng(n_tet + k)
    n_slots = n_tet + 5
    sizes = rng.integers(0, 30, n_slots)
    sizes[::7] = 0  # empty patches
    ptr = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int32)
    idx = rng.integers(0, 4 * n_tet, ptr[-1]).astype(np.int32)
    rate = 0.002 if kind == "nonfinite" else None  # patches of 15 entries: leave most slots finite
    w = special_floats(rng, len(idx), kind, rate=rate)
    e_in = [special_floats(rng, (n_tet, 3), kind, rate=rate) for _ in range(k)]
    slot_of_corner = rng.integers(0, n_slots, 4 * n_tet).astype(np.int32)
    e_slots = host_body_paths(backend.runtime, lambda: gather(backend.mod, e_in, w, ptr, idx))
    e_slots += [special_floats(rng, (n_slots, 3), kind)]  # and slot fields with the special values themselves
    for slots in (e_slots[:k], e_slots[-k:]):
        host_body_paths(backend.runtime, lambda: sum(sample(backend.mod, slots, slot_of_corner, n_tet), []))


def test_gather_values(cpu, box, operator):
    nodes, tets, _, _ = box
    ptr, idx, w = operator
    uniform = np.tile(np.array([1.5, -2.0, 0.25], dtype=np.float32), (len(tets), 1))
    (e_slots,) = gather(cpu, [uniform], w, ptr, idx)
    np.testing.assert_allclose(e_slots, np.broadcast_to(uniform[0], e_slots.shape), rtol=1e-5, atol=1e-5)
    # Sequential float32 sums in CSR order, as the kernel makes them (np.float32 products round like fma here
    # only up to one ulp, so compare against float64 with a float32 tolerance).
    rng = np.random.default_rng(0)
    e_in = rng.normal(size=(len(tets), 3)).astype(np.float32)
    (e_slots,) = gather(cpu, [e_in], w, ptr, idx)
    ref = np.array([w[ptr[s]:ptr[s + 1]].astype(np.float64) @ e_in[idx[ptr[s]:ptr[s + 1]] >> 2]
                    for s in range(len(ptr) - 1)])
    np.testing.assert_allclose(e_slots, ref, rtol=1e-5, atol=1e-5)


def test_gather_edge_cases(cpu):
    # Slot 0 has an empty patch; element 0's corners map to slots holding (3, 4, 0).
    ptr = np.array([0, 0, 2], dtype=np.int32)
    idx = np.array([0, 5], dtype=np.int32)
    e_in = np.array([[1.0, 2.0, 3.0], [3.0, 4.0, 0.0]], dtype=np.float32)
    (e_slots,) = gather(cpu, [e_in], np.array([0.0, 1.0], dtype=np.float32), ptr, idx)
    assert np.array_equal(e_slots, [[0, 0, 0], [3, 4, 0]])
    # A corner map with two extra entries processes one element and leaves the second row alone.
    e_out = [np.full((2, 3), 9.0, dtype=np.float32)]
    magn = [np.full(2, 9.0, dtype=np.float32)]
    cpu.recover_elements([e_slots], np.array([1, 1, 1, 1, 0, 0], dtype=np.int32), e_out, magn, 0)
    sync(cpu)
    assert np.array_equal(e_out[0], [[3, 4, 0], [9, 9, 9]]) and list(magn[0]) == [5.0, 9.0]


def _lists(k_a, k_b, k_c=None, rows=2):
    make = lambda k, shape: [np.full(shape, 7, dtype=np.float32) for _ in range(k)]  # noqa: E731
    return make(k_a, (rows, 3)), make(k_b, (rows, 3)), (None if k_c is None else make(k_c, (rows,)))


@pytest.mark.parametrize("k_in, k_out", [(0, 0), (9, 9), (2, 3), (3, 2)])
def test_recover_nodes_list_sizes(backend, k_in, k_out):
    e_in, e_slots, _ = _lists(k_in, k_out)
    w = backend.wrap(np.ones(2, dtype=np.float32))
    ptr = backend.wrap(np.array([0, 1, 2], dtype=np.int32))
    idx = backend.wrap(np.array([0, 4], dtype=np.int32))
    with pytest.raises(ValueError, match=r"^recover_nodes: bad list sizes$"):
        backend.mod.recover_nodes([backend.wrap(a) for a in e_in], w, ptr, idx,
                                  [backend.wrap(a) for a in e_slots], 0)
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()
        assert all((a == 7).all() for a in e_slots)


@pytest.mark.parametrize("k_in, k_out, k_magn", [(0, 0, 0), (9, 9, 9), (2, 3, 2), (2, 2, 3), (3, 2, 2)])
def test_recover_elements_list_sizes(backend, k_in, k_out, k_magn):
    e_slots, e_out, magn = _lists(k_in, k_out, k_magn)
    corner = backend.wrap(np.zeros(8, dtype=np.int32))
    with pytest.raises(ValueError, match=r"^recover_elements: bad list sizes$"):
        backend.mod.recover_elements([backend.wrap(a) for a in e_slots], corner,
                                     [backend.wrap(a) for a in e_out], [backend.wrap(a) for a in magn], 0)
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()
        assert all((a == 7).all() for a in e_out + magn)


def test_gathers_launch_nothing_when_empty(backend):
    e = [backend.wrap(np.zeros((0, 3), dtype=np.float32))]
    m = [backend.wrap(np.zeros(0, dtype=np.float32))]
    empty_i = backend.wrap(np.zeros(0, dtype=np.int32))
    assert backend.mod.recover_nodes(e, backend.wrap(np.zeros(0, dtype=np.float32)),
                                     backend.wrap(np.zeros(1, dtype=np.int32)), empty_i, e, 0) is None
    assert backend.mod.recover_elements(e, backend.wrap(np.zeros(3, dtype=np.int32)), e, m, 0) is None
