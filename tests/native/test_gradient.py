"""p1_gradients: values on the CPU build, validation on both builds."""

import numpy as np
import pytest

from assembly_support import numpy_gradients
from stimfield.mesh import box_mesh

REF_NODES = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float64)


def run(cpu, nodes, tets, stream=0):
    g = np.full((len(tets), 4, 3), 12345.0)
    vols = np.full(len(tets), 12345.0)
    cpu.p1_gradients(nodes, tets, g, vols, stream)
    cpu.runtime.stream_synchronize(stream)
    return g, vols


def test_reference_tetrahedron(cpu):
    g, vols = run(cpu, REF_NODES, np.array([[0, 1, 2, 3]], dtype=np.int32))
    expected = np.array([[-1000, -1000, -1000], [1000, 0, 0], [0, 1000, 0], [0, 0, 1000]], dtype=np.float64)
    assert np.array_equal(g[0], expected)
    assert vols[0] == 1.6666666666666669e-10


def test_swapped_corners(cpu):
    rng = np.random.default_rng(3)
    nodes = REF_NODES + rng.uniform(-0.2, 0.2, size=(4, 3))
    tets = np.array([[0, 1, 2, 3], [0, 2, 1, 3]], dtype=np.int32)
    g, vols = run(cpu, nodes, tets)
    np.testing.assert_allclose(g[1], g[0][[0, 2, 1, 3]], rtol=1e-13, atol=1e-10)
    np.testing.assert_allclose(vols[1], vols[0], rtol=1e-14)
    assert vols[0] > 0


@pytest.mark.parametrize("tet", [[0, 1, 2, 4], [0, 0, 2, 3]], ids=["coplanar", "repeated node"])
def test_degenerate_tetrahedron(cpu, tet):
    nodes = np.vstack([REF_NODES, [1.0, 1.0, 0.0]])  # node 4 lies in the plane of nodes 0..2
    g, vols = run(cpu, nodes, np.array([[0, 1, 2, 3], tet], dtype=np.int32))
    assert vols[1] == 0.0
    assert not np.isfinite(g[1]).any()
    # The degenerate element does not disturb its neighbour.
    assert np.isfinite(g[0]).all() and vols[0] > 0


def test_matches_numpy_on_jittered_mesh(cpu):
    nodes, tets = box_mesh(5, jitter=0.25, seed=7)  # 750 tets: three blocks, the last partial
    rng = np.random.default_rng(1)
    flip = rng.random(len(tets)) < 0.5  # negatively oriented elements too
    tets[flip] = tets[flip][:, [0, 2, 1, 3]]
    stream = cpu.runtime.stream_create(non_blocking=True)
    try:
        g, vols = run(cpu, nodes, tets, stream)
    finally:
        cpu.runtime.stream_destroy(stream)
    g_ref, vols_ref = numpy_gradients(nodes, tets)
    scale = np.abs(g_ref).max(axis=(1, 2), keepdims=True)
    assert np.abs(g - g_ref).max() / scale.min() < 1e-12
    np.testing.assert_allclose(vols, vols_ref, rtol=1e-12)
    assert np.isclose(vols.sum(), 125e-9, rtol=1e-12)
    assert np.abs(g.sum(axis=1)).max() < 1e-9


def _shaped(n_tet, g_shape, vols_shape):
    return (
        np.zeros((4, 3)),
        np.zeros((n_tet, 4), dtype=np.int32),
        np.zeros(g_shape),
        np.zeros(vols_shape),
    )


G_MSG = r"^p1_gradients: g must be \(n_tet, 4, 3\)$"
V_MSG = r"^p1_gradients: vols must have one entry per tet$"


@pytest.mark.parametrize(
    "n_tet, g_shape, vols_shape, message",
    [
        (2, (2, 3, 4), (2,), G_MSG),
        (2, (3, 4, 3), (2,), G_MSG),
        (2, (2, 4, 4), (2,), G_MSG),
        (2, (2, 4, 3), (3,), V_MSG),
        (2, (2, 3, 4), (3,), G_MSG),  # g is checked first
        (0, (0, 4, 3), (1,), V_MSG),
    ],
)
def test_shape_errors(backend, n_tet, g_shape, vols_shape, message):
    args = _shaped(n_tet, g_shape, vols_shape)
    with pytest.raises(ValueError, match=message):
        backend.mod.p1_gradients(*(backend.wrap(a) for a in args), 0)
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()
        assert not args[2].any() and not args[3].any()


def test_empty_mesh(backend):
    # n_tet = 0 launches nothing and succeeds (so it also runs on the CUDA build without a GPU),
    # called positionally and by keyword.
    w = [backend.wrap(a) for a in _shaped(0, (0, 4, 3), (0,))]
    assert backend.mod.p1_gradients(*w, 0) is None
    names = ("nodes_mm", "tet_nodes", "g", "vols")
    assert backend.mod.p1_gradients(**dict(zip(names, w)), stream=0) is None
