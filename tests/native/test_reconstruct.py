"""reconstruct_e and reconstruct_e_block: values, block/single bit equality, validation."""

import numpy as np
import pytest

from assembly_support import host_body_paths, special_floats
from recovery_meshes import f32_gradients, jittered_box, single_tet


@pytest.fixture(scope="module")
def mesh():
    nodes, tets = jittered_box(4, 0.2, seed=11)  # 384 tets: two blocks, the last partial
    g, _ = f32_gradients(nodes, tets)
    return nodes, tets, g


def single(cpu, v, tets, g, dadt):
    e = np.full((len(tets), 3), np.nan, dtype=np.float32)
    m = np.full(len(tets), np.nan, dtype=np.float32)
    cpu.reconstruct_e(v, tets, g, dadt, e, m, 0)
    cpu.runtime.stream_synchronize(0)
    return e, m


def block(cpu, v_block, tets, g, dadts, as_tuple=False):
    k = len(dadts)
    es = [np.full((len(tets), 3), np.nan, dtype=np.float32) for _ in range(k)]
    ms = [np.full(len(tets), np.nan, dtype=np.float32) for _ in range(k)]
    seq = tuple if as_tuple else list
    cpu.reconstruct_e_block(v_block, tets, g, seq(dadts), seq(es), seq(ms), 0)
    cpu.runtime.stream_synchronize(0)
    return es, ms


def test_linear_potential_gives_minus_gradient_minus_dadt(cpu, mesh):
    nodes, tets, g = mesh
    a = np.array([120.0, -35.0, 60.0])  # V/m
    v = nodes @ a / 1000.0 + 0.7  # nodes in mm
    dadt = np.random.default_rng(0).normal(size=(len(tets), 3)).astype(np.float32) * 50
    e, m = single(cpu, v, tets, g, dadt)
    expected = -a - dadt.astype(np.float64)
    np.testing.assert_allclose(e, expected, rtol=2e-6, atol=2e-4)
    np.testing.assert_allclose(m, np.linalg.norm(expected, axis=1), rtol=2e-6, atol=2e-4)


def test_constant_potential_and_exact_magnitude(cpu):
    nodes, tets = single_tet()
    g, _ = f32_gradients(nodes, tets)
    dadt = np.array([[-3.0, -4.0, 0.0]], dtype=np.float32)
    e, m = single(cpu, np.zeros(4), tets, g, dadt)
    assert np.array_equal(e, [[3.0, 4.0, 0.0]]) and m[0] == 5.0
    # A constant potential leaves -dA/dt up to the float32 rounding of the gradients.
    e, _ = single(cpu, np.full(4, 2.5), tets, g, dadt)
    np.testing.assert_allclose(e, -dadt, atol=1e-3)


@pytest.mark.parametrize("k", range(1, 9))
def test_block_columns_equal_single_calls(cpu, mesh, k):
    nodes, tets, g = mesh
    rng = np.random.default_rng(k)
    v_block = rng.normal(size=(len(nodes), k))
    dadts = [rng.normal(size=(len(tets), 3)).astype(np.float32) for _ in range(k)]
    es, ms = block(cpu, v_block, tets, g, dadts, as_tuple=(k == 3))
    for j in range(k):
        e, m = single(cpu, np.ascontiguousarray(v_block[:, j]), tets, g, dadts[j])
        assert np.array_equal(es[j], e) and np.array_equal(ms[j], m)
    es2, ms2 = block(cpu, v_block, tets, g, dadts)
    assert all(np.array_equal(a, b) for a, b in zip(es + ms, es2 + ms2))


@pytest.mark.parametrize("kind", ["zeros", "nonfinite"])
@pytest.mark.parametrize("n_tet", [1, 256, 2999])  # a part-filled block, one full block, many blocks
@pytest.mark.parametrize("k", [1, 2, 3, 4, 5, 8])
def test_block_host_body_equals_the_kernel(backend, k, n_tet, kind):
    if backend.name != "cpu":
        pytest.skip("host bodies exist in the CPU build only")
    rng = np.random.default_rng(n_tet + k)
    n_nodes = n_tet // 3 + 4
    tets = rng.integers(0, n_nodes, (n_tet, 4)).astype(np.int32)
    g = special_floats(rng, (n_tet, 4, 3), kind)
    v_block = special_floats(rng, (n_nodes, k), kind, dtype=np.float64)
    dadts = [special_floats(rng, (n_tet, 3), kind) for _ in range(k)]
    host_body_paths(backend.runtime, lambda: sum(block(backend.mod, v_block, tets, g, dadts), []))


def _block_args(k_dadt, k_e, k_m, cols, n_tet=2, n_nodes=4):
    return (
        np.zeros((n_nodes, cols)),
        np.zeros((n_tet, 4), dtype=np.int32),
        np.zeros((n_tet, 4, 3), dtype=np.float32),
        [np.zeros((n_tet, 3), dtype=np.float32) for _ in range(k_dadt)],
        [np.full((n_tet, 3), 7, dtype=np.float32) for _ in range(k_e)],
        [np.full(n_tet, 7, dtype=np.float32) for _ in range(k_m)],
    )


@pytest.mark.parametrize(
    "k_dadt, k_e, k_m, cols",
    [(9, 9, 9, 9), (0, 0, 0, 0), (3, 3, 2, 3), (3, 2, 3, 3), (3, 3, 3, 4), (3, 3, 3, 2)],
    ids=["nine", "empty", "magn short", "e short", "v_block wide", "v_block narrow"],
)
def test_block_list_sizes(backend, k_dadt, k_e, k_m, cols):
    args = _block_args(k_dadt, k_e, k_m, cols)
    wrapped = [backend.wrap(a) if isinstance(a, np.ndarray) else [backend.wrap(x) for x in a] for a in args]
    with pytest.raises(ValueError, match=r"^reconstruct_e_block: bad list sizes$"):
        backend.mod.reconstruct_e_block(*wrapped, 0)
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()
        assert all((x == 7).all() for x in args[4] + args[5])


def test_list_element_conversion(backend):
    args = list(_block_args(2, 2, 2, 2))
    args[4][1] = args[4][1].astype(np.float64)  # a float64 output in the list is refused, never copied
    wrapped = [backend.wrap(a) if isinstance(a, np.ndarray) else [backend.wrap(x) for x in a] for a in args]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        backend.mod.reconstruct_e_block(*wrapped, 0)


def test_empty_mesh(backend):
    args = _block_args(2, 2, 2, 2, n_tet=0)
    wrapped = [backend.wrap(a) if isinstance(a, np.ndarray) else tuple(backend.wrap(x) for x in a) for a in args]
    assert backend.mod.reconstruct_e_block(*wrapped, stream=0) is None
    single_args = [backend.wrap(np.zeros(4)), *wrapped[1:3], wrapped[3][0], wrapped[4][0], wrapped[5][0]]
    assert backend.mod.reconstruct_e(*single_args, 0) is None
