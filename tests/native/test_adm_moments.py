"""Reciprocity helpers (element_weight, node_gather, node_scatter3) and accumulate_moments."""

import numpy as np
import pytest

from assembly_support import host_body_paths, special_floats
from recovery_meshes import f32_gradients, jittered_box, node2corner


@pytest.fixture(scope="module")
def mesh():
    nodes, tets = jittered_box(3, 0.2, seed=2)
    g, vols = f32_gradients(nodes, tets)
    return nodes, tets, g, vols


def sync(cpu):
    cpu.runtime.stream_synchronize(0)


def test_element_weight(cpu, mesh):
    nodes, tets, g, vols = mesh
    rng = np.random.default_rng(1)
    values = rng.normal(size=len(nodes))
    neg_vc = (-vols * rng.uniform(0.1, 2.0, size=len(tets))).astype(np.float32)
    w_e = np.full((len(tets), 3), np.nan)
    cpu.element_weight(values, tets, g, neg_vc, w_e, 0)
    sync(cpu)
    grad = np.einsum("ti,tic->tc", values[tets], g.astype(np.float64))
    np.testing.assert_allclose(w_e, grad * -neg_vc.astype(np.float64)[:, None], rtol=1e-12, atol=1e-25)
    # A constant field has (almost) no gradient.
    cpu.element_weight(np.full(len(nodes), 3.0), tets, g, neg_vc, w_e, 0)
    sync(cpu)
    assert np.abs(w_e).max() < 1e-5 * np.abs(neg_vc).max() * 3.0 * np.abs(g).max()


def test_node_gathers(cpu, mesh):
    nodes, tets, _, _ = mesh
    ptr, idx = node2corner(tets, len(nodes), shuffle_seed=4)
    rng = np.random.default_rng(2)
    corner = rng.normal(size=4 * len(tets))
    w_e = rng.normal(size=(len(tets), 3))
    out = np.full(len(nodes), np.nan)
    node_w = np.full((len(nodes), 3), np.nan)
    cpu.node_gather(corner, ptr, idx, out, 0)
    cpu.node_scatter3(w_e, ptr, idx, node_w, 0)
    sync(cpu)
    # Sequential sums in CSR order, as the kernels make them.
    for v in range(len(nodes)):
        s, s3 = 0.0, np.zeros(3)
        for c in idx[ptr[v]:ptr[v + 1]]:
            s += corner[c]
            s3 = s3 + w_e[c >> 2]
        assert out[v] == s
        assert np.array_equal(node_w[v], s3 * 0.25)
    np.testing.assert_allclose(out.sum(), corner.sum(), rtol=1e-12)
    np.testing.assert_allclose(node_w.sum(axis=0), w_e.sum(axis=0), rtol=1e-12)


def test_node_gathers_edge_rows(cpu):
    # Node 0 is in no element (empty row), node 1 is in exactly one.
    tets = np.array([[1, 2, 3, 4], [2, 3, 4, 5]], dtype=np.int32)
    ptr, idx = node2corner(tets, 6)
    w_e = np.array([[4.0, -8.0, 2.0], [1.0, 1.0, 1.0]])
    out = np.full(6, np.nan)
    node_w = np.full((6, 3), np.nan)
    cpu.node_gather(np.arange(8.0), ptr, idx, out, 0)
    cpu.node_scatter3(w_e, ptr, idx, node_w, 0)
    sync(cpu)
    assert out[0] == 0.0 and out[1] == 0.0 and out[2] == 1.0 + 4.0
    assert np.array_equal(node_w[0], [0, 0, 0]) and np.array_equal(node_w[1], [1.0, -2.0, 0.5])


@pytest.mark.parametrize("extra", [1, -1])
def test_node_gather_size(backend, extra):
    ptr = np.array([0, 1, 2], dtype=np.int32)
    out = np.full(2 + extra, 7.0)
    args = [np.zeros(2), ptr, np.array([0, 1], dtype=np.int32), out]
    with pytest.raises(ValueError, match=r"^node_gather: out must have one entry per node$"):
        backend.mod.node_gather(*(backend.wrap(a) for a in args), 0)
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()
        assert (out == 7.0).all()


def test_accumulate_moments(cpu):
    a = np.array([3.0, 0.1, 1e-3, 7.25], dtype=np.float32)
    b = np.array([1.5, 0.3, 2e5, 0.0], dtype=np.float32)
    s = np.zeros(5)
    sq = np.zeros(5)
    cpu.accumulate_moments(a, s, sq, 0)
    sync(cpu)
    assert s[0] == 3.0 and sq[0] == 9.0
    cpu.accumulate_moments(b, s, sq, 0)
    cpu.accumulate_moments(np.zeros(0, dtype=np.float32), s, sq, 0)  # launches nothing
    sync(cpu)
    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    assert np.array_equal(s[:4], a64 + b64)
    # fma(b, b, a*a): exact product of float32 inputs is representable, so this is a*a + b*b rounded once each.
    assert np.array_equal(sq[:4], a64 * a64 + b64 * b64)
    assert s[4] == 0.0 and sq[4] == 0.0  # beyond magn: untouched


@pytest.mark.parametrize("kind", ["zeros", "nonfinite"])
@pytest.mark.parametrize("n", [1, 3, 255, 257, 5003])  # below one vector step, part-filled blocks, many blocks
def test_accumulate_moments_host_body_equals_the_kernel(backend, n, kind):
    if backend.name != "cpu":
        pytest.skip("host bodies exist in the CPU build only")
    rng = np.random.default_rng(n)
    magn = [special_floats(rng, n, kind) for _ in range(2)]
    start = special_floats(rng, (2, n + 1), kind, dtype=np.float64)

    def run():
        s, sq = start.copy()
        for m in magn:
            backend.mod.accumulate_moments(m, s, sq, 0)
        sync(backend.mod)
        return s, sq

    s, _ = host_body_paths(backend.runtime, run)
    assert s[n:].tobytes() == start[0, n:].tobytes()  # beyond magn: untouched
