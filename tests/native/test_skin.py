"""skin_normals: smoothed triangle normals on the CPU build, validation on both builds."""

import numpy as np
import pytest

from assembly_support import failing_call


def corner_csr(tris, n_nodes, rng=None):
    """Node-to-corner CSR over triangles (corner id = 3 * triangle + local corner); rows in increasing
    corner order, or shuffled within each row when rng is given."""
    corners = np.arange(3 * len(tris), dtype=np.int32)
    nodes = np.asarray(tris, dtype=np.int64).ravel()
    order = np.argsort(nodes, kind="stable")
    ptr = np.zeros(n_nodes + 1, dtype=np.int32)
    np.cumsum(np.bincount(nodes, minlength=n_nodes), out=ptr[1:])
    idx = corners[order]
    if rng is not None:
        for n in range(n_nodes):
            rng.shuffle(idx[ptr[n] : ptr[n + 1]])
    return ptr, idx


def icosphere(level):
    """Unit sphere: an icosahedron subdivided `level` times, faces wound outward."""
    t = (1 + 5**0.5) / 2
    v = [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t],
         [0, -1, -t], [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]]  # fmt: skip
    f = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4], [11, 10, 2],
         [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8], [3, 8, 9], [4, 9, 5], [2, 4, 11],
         [6, 2, 10], [8, 6, 7], [9, 8, 1]]  # fmt: skip
    verts = [np.array(p, dtype=np.float64) / np.linalg.norm(p) for p in v]
    for _ in range(level):
        mid = {}

        def midpoint(i, j):
            key = (min(i, j), max(i, j))
            if key not in mid:
                p = verts[i] + verts[j]
                verts.append(p / np.linalg.norm(p))
                mid[key] = len(verts) - 1
            return mid[key]

        f = [
            tri
            for a, b, c in f
            for ab, bc, ca in [(midpoint(a, b), midpoint(b, c), midpoint(c, a))]
            for tri in ([a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca])
        ]
    return np.array(verts), np.array(f, dtype=np.int32)


def numpy_skin_normals(nodes, tris, ptr, idx):
    """Independent float64 evaluation of the smoothing: area-weighted face normals spread to nodes in CSR
    order, gathered and normalised per face, spread again, normalised per node, gathered and normalised."""

    def spread(face):
        out = np.zeros((len(ptr) - 1, 3))
        for n in range(len(ptr) - 1):
            for j in range(ptr[n], ptr[n + 1]):
                out[n] += face[idx[j] // 3]
        return out

    def unit(v):
        q = (v * v).sum(axis=1)
        return np.where(q[:, None] > 0, v / np.sqrt(np.where(q > 0, q, 1.0))[:, None], v)

    p = nodes[tris]
    face = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    face = unit(spread(face)[tris].sum(axis=1))
    node = unit(spread(face))
    return unit(node[tris].sum(axis=1))


def run(cpu, nodes, tris, ptr=None, idx=None, stream=0):
    if ptr is None:
        ptr, idx = corner_csr(tris, len(nodes))
    out = np.full((len(tris), 3), 12345.0)
    cpu.skin_normals(nodes, tris, ptr, idx, out, stream)
    return out  # the call has synchronised the stream


TRIANGLE = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])


@pytest.mark.parametrize("tri, normal", [([0, 1, 2], [0, 0, 1]), ([0, 2, 1], [0, 0, -1]), ([1, 0, 2], [0, 0, -1])])
def test_single_triangle_winding(cpu, tri, normal):
    out = run(cpu, TRIANGLE, np.array([tri], dtype=np.int32))
    assert np.array_equal(out, [normal])


def test_regular_tetrahedron_outward_faces(cpu):
    nodes = np.array([[1.0, 1.0, 1.0], [1.0, -1.0, -1.0], [-1.0, 1.0, -1.0], [-1.0, -1.0, 1.0]])
    tris = np.array([[1, 3, 2], [0, 2, 3], [0, 3, 1], [0, 1, 2]], dtype=np.int32)  # face i opposite node i
    out = run(cpu, nodes, tris)
    outward = -nodes / np.sqrt(3.0)
    np.testing.assert_allclose(out, outward, atol=1e-15)


@pytest.mark.parametrize(
    "nodes, tris",
    [
        (TRIANGLE, [[0, 1, 2], [0, 2, 1]]),  # the same triangle in both windings: every node sum cancels
        (np.array([[0.0, 0, 0], [1, 0, 0], [2, 0, 0]]), [[0, 1, 2]]),  # zero area
    ],
    ids=["opposite windings", "zero area"],
)
def test_cancelling_normals_stay_zero(cpu, nodes, tris):
    # Far away, an ordinary triangle is unaffected.
    nodes = np.vstack([nodes, TRIANGLE + 10.0])
    tris = np.vstack([np.array(tris), [[len(nodes) - 3, len(nodes) - 2, len(nodes) - 1]]]).astype(np.int32)
    out = run(cpu, nodes, tris)
    assert np.array_equal(out[:-1], np.zeros((len(tris) - 1, 3)))
    assert np.array_equal(out[-1], [0.0, 0.0, 1.0])


def test_sphere_normals_are_radial(cpu):
    nodes, tris = icosphere(3)
    nodes = nodes * 90.0 + [3.0, -4.0, 20.0]  # millimetres, off-centre
    out = run(cpu, nodes, tris)
    radial = nodes[tris].mean(axis=1) - [3.0, -4.0, 20.0]
    radial /= np.linalg.norm(radial, axis=1)[:, None]
    np.testing.assert_allclose(np.linalg.norm(out, axis=1), 1.0, atol=1e-15)
    assert (out * radial).sum(axis=1).min() > np.cos(np.radians(1.0))


def test_matches_numpy_in_csr_order(cpu):
    rng = np.random.default_rng(6)
    nodes, tris = icosphere(2)
    nodes = nodes * rng.uniform(0.8, 1.2, size=(len(nodes), 1)) * 80.0  # a lumpy surface: unequal areas
    ptr, idx = corner_csr(tris, len(nodes), rng)
    stream = cpu.runtime.stream_create(non_blocking=True)
    try:
        out = run(cpu, nodes, tris, ptr, idx, stream)  # read at once: the call waited for its stream
        again = run(cpu, nodes, tris, ptr, idx, stream)
    finally:
        cpu.runtime.stream_destroy(stream)
    np.testing.assert_allclose(out, numpy_skin_normals(nodes, tris, ptr, idx), rtol=0, atol=1e-14)
    assert np.array_equal(out.view(np.uint64), again.view(np.uint64))
    # The smoothing is not trivial: it differs from the raw unit normals.
    p = nodes[tris]
    raw = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    raw /= np.linalg.norm(raw, axis=1)[:, None]
    assert np.abs(out - raw).max() > 1e-2


def test_nodes_outside_the_surface(cpu):
    # CSR rows of nodes that no triangle uses are empty; they do not disturb the result.
    nodes = np.vstack([np.zeros((5, 3)), TRIANGLE])
    tris = np.array([[5, 6, 7]], dtype=np.int32)
    assert np.array_equal(run(cpu, nodes, tris), [[0.0, 0.0, 1.0]])


# ---- device failures ------------------------------------------------------------------------------


# (operation, what-string, which of the calls that report it fails)
@pytest.mark.parametrize(
    "operation, what, occurrence",
    [
        ("cudaMalloc", "face normals", 1),
        ("cudaMalloc", "node normals", 1),
        ("cudaLaunchKernel", "skin normals launch", 3),  # one check covers all six launches: a middle one
        ("cudaGetLastError", "skin normals launch", 1),
        ("cudaStreamSynchronize", "sync(skin normals)", 1),
    ],
)
def test_device_failures(cpu, operation, what, occurrence):
    rt = cpu.runtime
    nodes, tris = icosphere(1)
    before = rt.live_allocations()
    nth = failing_call(rt, operation, what, lambda: lambda: run(cpu, nodes, tris), occurrence=occurrence)
    rt.inject_failure(operation, nth, 2)
    try:
        with pytest.raises(RuntimeError) as info:
            run(cpu, nodes, tris)
    finally:
        rt.clear_injected_failures()
    assert str(info.value) == f"skin CUDA error ({what}): {rt.error_string(2)}"
    rt.get_last_error()
    assert rt.live_allocations() == before  # scratch freed on every path
    assert np.isfinite(run(cpu, nodes, tris)).all()


def test_reports_an_earlier_launch_error(cpu):
    # The launch check reads the runtime's last error, which an earlier failed launch left behind. That launch
    # (p1_gradients' first) reports nothing itself, so it is chosen by its call count, not by a what-string.
    rt = cpu.runtime
    rt.inject_failure("cudaLaunchKernel", 1, 2)
    try:
        cpu.p1_gradients(np.zeros((4, 3)), np.zeros((1, 4), np.int32), np.zeros((1, 4, 3)), np.zeros(1), 0)
    finally:
        rt.clear_injected_failures()
    with pytest.raises(RuntimeError, match=r"^skin CUDA error \(skin normals launch\): "):
        run(cpu, TRIANGLE, np.array([[0, 1, 2]], dtype=np.int32))
    assert rt.get_last_error() == 0


# ---- validation (both builds) -------------------------------------------------------------------

TRIS_MSG = r"skin_normals: tris and out must be \(n_tri, 3\)"
IDX_MSG = "skin_normals: node_idx must hold every corner"


@pytest.mark.parametrize(
    "tris, out, n_idx, message",
    [
        ((2, 4), (2, 3), 6, TRIS_MSG),
        ((2, 3), (2, 4), 6, TRIS_MSG),
        ((2, 3), (3, 3), 6, TRIS_MSG),
        ((2, 3), (2, 3), 5, IDX_MSG),
        ((2, 3), (2, 3), 7, IDX_MSG),
        ((2, 3), (2, 4), 5, TRIS_MSG),  # checked in this order
        ((0, 3), (0, 3), 1, IDX_MSG),
    ],
)
def test_shape_errors(backend, tris, out, n_idx, message):
    out_arr = np.full(out, 7.0)
    with pytest.raises(ValueError, match=f"^{message}$"):
        backend.mod.skin_normals(
            backend.wrap(np.zeros((3, 3))),
            backend.wrap(np.zeros(tris, np.int32)),
            backend.wrap(np.zeros(4, np.int32)),
            backend.wrap(np.zeros(n_idx, np.int32)),
            backend.wrap(out_arr),
            0,
        )
    assert (out_arr == 7.0).all()


def test_no_triangles_touches_nothing(backend):
    # n_tri = 0 returns at once: not even the stream is used, so an unknown handle goes unnoticed.
    w = backend.wrap
    args = (np.zeros((3, 3)), np.zeros((0, 3), np.int32), np.zeros(4, np.int32), np.zeros(0, np.int32))
    assert backend.mod.skin_normals(*(w(a) for a in args), w(np.zeros((0, 3))), 0x7EADBEEF) is None


def test_docstring(backend):
    assert backend.mod.skin_normals.__doc__.rstrip().endswith(
        "Smoothed outward skin-triangle normals. node_ptr/node_idx is a node-to-corner CSR over the "
        "triangles, and its order is the order every node's smoothing sums in."
    )
