"""place_transforms: closest-point projection and coil frames on the CPU build, validation on both builds."""

import numpy as np
import pytest

from assembly_support import failing_call
from run_support import check_frames

# A flat triangle in z = 0 with outward normal +z; (1, 0.5) lies inside it.
FLAT = (np.array([[-10.0, -10.0, 0.0]]), np.array([[10.0, -10.0, 0.0]]), np.array([[0.0, 10.0, 0.0]]))
UP = np.array([[0.0, 0.0, 1.0]])
FOOT = np.array([1.0, 0.5, 0.0])


@pytest.fixture
def sm_count(cpu):
    """Sets the multiprocessor count the device reports (placement re-reads it); restored afterwards."""
    saved = cpu.runtime.multiprocessor_count()
    yield cpu.runtime.set_multiprocessor_count
    cpu.runtime.set_multiprocessor_count(saved)


def place(cpu, centers, handles, dists, a, b, c, tnorm, degenerate=True, stream=0):
    P = len(centers)
    out = np.full((P, 16), 12345.0)
    deg = np.full(P, -7, dtype=np.int32) if degenerate else None
    cpu.place_transforms(centers, handles, dists, a, b, c, tnorm, out, deg, stream)
    cpu.runtime.stream_synchronize(stream)
    return out.reshape(P, 4, 4), deg


@pytest.mark.parametrize(
    "handle, x, y, flag",
    [
        (FOOT + [10.0, 0.0, 0.0], [0, 1, 0], [1, 0, 0], 0),  # handle along +x in the plane
        (FOOT + [0.0, -3.0, 0.0], [1, 0, 0], [0, -1, 0], 0),  # along -y
        (FOOT + [6.0, 0.0, 8.0], [0, 1, 0], [1, 0, 0], 0),  # above the plane: projected onto it
        (FOOT + [0.0, 0.0, 4.0], [1, 0, 0], [0, -1, 0], 1),  # along the normal: fallback
        (FOOT + [0.0, 0.0, -4.0], [1, 0, 0], [0, -1, 0], 1),  # along the inward normal: fallback
        (None, [1, 0, 0], [0, -1, 0], 1),  # no handles: fallback axis x for n = +z
    ],
    ids=["+x", "-y", "tilted", "above", "below", "none"],
)
def test_flat_triangle(cpu, handle, x, y, flag):
    centers = np.array([FOOT + [0.0, 0.0, 3.0]])
    handles = None if handle is None else np.array([handle], dtype=np.float64)
    frames, deg = place(cpu, centers, handles, np.array([5.0]), *FLAT, UP)
    expected = np.eye(4)
    expected[:3, 0], expected[:3, 1], expected[:3, 2] = x, y, [0, 0, -1]
    expected[:3, 3] = FOOT + [0.0, 0.0, 5.0]
    np.testing.assert_allclose(frames[0], expected, atol=1e-12)
    assert deg[0] == flag


def test_handle_on_the_foot_point(cpu):
    # Beyond vertex A the foot point is A itself, exactly: a handle there leaves no direction.
    a = FLAT[0]
    frames, deg = place(cpu, a + [-2.0, -3.0, 4.0], a.copy(), np.array([5.0]), *FLAT, UP)
    np.testing.assert_array_equal(frames[0, :3, :], [[1, 0, 0, -10], [0, -1, 0, -10], [0, 0, -1, 5]])
    assert deg[0] == 1


def test_without_degenerate_output(cpu):
    centers = np.array([FOOT + [0.0, 0.0, 3.0], FOOT + [2.0, 0.0, -1.0]])
    with_flag, _ = place(cpu, centers, None, np.array([5.0, 0.0]), *FLAT, UP)
    without, deg = place(cpu, centers, None, np.array([5.0, 0.0]), *FLAT, UP, degenerate=False)
    assert deg is None
    assert np.array_equal(with_flag, without)


@pytest.mark.parametrize(
    "normal",
    [[0.0, 0.0, 1.0], [1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.6, 0.0, 0.8], [0.48, -0.6, 0.64], [0.0, 0.6, -0.8]],
)
def test_fallback_axis_is_the_normals_smallest_component(cpu, normal):
    n = np.array([normal])
    frames, deg = place(cpu, np.array([FOOT]), None, np.array([2.0]), *FLAT, n)
    check_frames(frames)
    assert deg[0] == 1
    np.testing.assert_allclose(frames[0, :3, 2], -n[0], atol=0)
    # y = e x n / |e x n| is perpendicular to e, the axis of n's smallest |component| (ties: first axis).
    e = np.eye(3)[np.argmin(np.abs(n[0]))]
    assert abs(frames[0, :3, 1] @ e) < 1e-15
    np.testing.assert_allclose(frames[0, :3, 1], np.cross(e, n[0]) / np.linalg.norm(np.cross(e, n[0])), atol=1e-15)


# ---- closest triangle ---------------------------------------------------------------------------


def brute_closest(q, a, b, c):
    """Closest point on every triangle to q, independently of the kernel's region tests: the projection
    onto the plane when it falls inside, else the nearest of the three clamped edge projections."""
    n = np.cross(b - a, c - a)
    nn = (n * n).sum(axis=1)
    p = q - ((q - a) * n).sum(axis=1)[:, None] / nn[:, None] * n
    inside = np.ones(len(a), dtype=bool)
    for u, v in ((a, b), (b, c), (c, a)):
        inside &= (np.cross(v - u, p - u) * n).sum(axis=1) >= 0
    best = np.where(inside[:, None], p, np.nan)
    best_d = np.where(inside, ((p - q) ** 2).sum(axis=1), np.inf)
    for u, v in ((a, b), (b, c), (c, a)):
        e = v - u
        t = np.clip(((q - u) * e).sum(axis=1) / (e * e).sum(axis=1), 0.0, 1.0)
        s = u + t[:, None] * e
        d = ((s - q) ** 2).sum(axis=1)
        better = d < best_d
        best[better], best_d[better] = s[better], d[better]
    return best, best_d


def random_scalp(rng, n_tri):
    a = rng.uniform(-100, 100, size=(n_tri, 3))
    b = a + rng.normal(size=(n_tri, 3)) * 6.0
    c = a + rng.normal(size=(n_tri, 3)) * 6.0
    # tnorm only has to be unit for the frame; a unique one per triangle shows which triangle won.
    tnorm = rng.normal(size=(n_tri, 3))
    tnorm /= np.linalg.norm(tnorm, axis=1)[:, None]
    return a, b, c, tnorm


def winners(frames, tnorm):
    z = frames[:, :3, 2]
    return np.array([np.argmin(np.linalg.norm(tnorm + zi, axis=1)) for zi in z])


@pytest.mark.parametrize("sm", [1, 2, 3, 5, 16])
def test_matches_brute_force_for_every_chunking(cpu, sm_count, sm):
    rng = np.random.default_rng(11)
    a, b, c, tnorm = random_scalp(rng, 4501)  # up to five chunks of at least 1024 triangles
    # Random centres, and points next to the first and on the last triangle (the end of the last chunk).
    centers = np.vstack([rng.uniform(-120, 120, size=(5, 3)), a[0] + 0.1, (a[4500] + b[4500] + c[4500]) / 3])
    handles = rng.uniform(-150, 150, size=(len(centers), 3))
    sm_count(sm)
    frames, deg = place(cpu, centers, handles, np.zeros(len(centers)), a, b, c, tnorm)
    k = winners(frames, tnorm)
    check_frames(frames)
    for p, q in enumerate(centers):
        pts, d2 = brute_closest(q, a, b, c)
        assert k[p] == np.argmin(d2)
        # dists = 0: the origin is the foot point itself.
        np.testing.assert_allclose(frames[p, :3, 3], pts[k[p]], rtol=0, atol=1e-9)
        # y points towards the handle within the tangent plane.
        y, n = frames[p, :3, 1], tnorm[k[p]]
        h = handles[p] - frames[p, :3, 3]
        assert abs(y @ n) < 1e-12 and y @ h > 0
    assert (deg == 0).all()


@pytest.mark.parametrize("sm, P", [(1, 1), (2, 1), (3, 1), (4, 1), (64, 1), (64, 3), (2, 7)])
def test_ties_go_to_the_smallest_index(cpu, sm_count, sm, P):
    rng = np.random.default_rng(4)
    a, b, c, tnorm = random_scalp(rng, 4100)
    a[:, 2] -= 300.0  # everything else far below
    b[:, 2] -= 300.0
    c[:, 2] -= 300.0
    # The same triangle at several indices, in different chunks: every copy is at exactly the same distance.
    copies = [3000, 1500, 4099, 2049, 1600]
    for i in copies:
        a[i], b[i], c[i] = (x[0] for x in FLAT)
    centers = np.tile(FOOT + [0.0, 0.0, 2.0], (P, 1))
    sm_count(sm)
    frames, _ = place(cpu, centers, None, np.zeros(P), a, b, c, tnorm)
    assert (winners(frames, tnorm) == min(copies)).all()


def test_large_batch(cpu):
    # More placements than multiprocessors: one chunk per placement; each placement independent.
    rng = np.random.default_rng(8)
    a, b, c, tnorm = random_scalp(rng, 3000)
    centers = rng.uniform(-100, 100, size=(300, 3))
    frames, deg = place(cpu, centers, None, rng.uniform(0, 5, 300), a, b, c, tnorm)
    check_frames(frames)
    assert (deg == 1).all()
    for p in (0, 137, 299):
        assert winners(frames[p : p + 1], tnorm)[0] == np.argmin(brute_closest(centers[p], a, b, c)[1])


def test_non_finite_centre_gives_an_undefined_frame(cpu):
    # No triangle has a finite distance to a NaN centre: NaN axes and origin, flagged, nothing read out of range.
    centers = np.array([[np.nan, 0.0, 0.0], FOOT + [0.0, 0.0, 1.0]])
    frames, deg = place(cpu, centers, np.array([FOOT + [1.0, 0, 0]] * 2), np.ones(2), *FLAT, UP)
    assert np.isnan(frames[0, :3]).all()
    assert np.array_equal(frames[0, 3], [0.0, 0.0, 0.0, 1.0])
    assert list(deg) == [1, 0]
    check_frames(frames[1:])


def test_repeat_calls_are_bitwise_identical(cpu):
    rng = np.random.default_rng(21)
    a, b, c, tnorm = random_scalp(rng, 2500)
    args = (rng.uniform(-100, 100, (9, 3)), rng.uniform(-100, 100, (9, 3)), rng.uniform(0, 5, 9), a, b, c, tnorm)
    first, _ = place(cpu, *args)
    again, _ = place(cpu, *args)
    assert np.array_equal(first.view(np.uint64), again.view(np.uint64))


def test_longer_triangle_buffers_are_read_up_to_n_tri(cpu):
    rng = np.random.default_rng(22)
    a, b, c, tnorm = random_scalp(rng, 300)
    args = (rng.uniform(-100, 100, (5, 3)), rng.uniform(-100, 100, (5, 3)), rng.uniform(0, 5, 5))
    exact, _ = place(cpu, *args, a, b, c, tnorm)
    # Rows past n_tri (the length of a) are never read.
    pad = lambda x, v: np.vstack([x, np.full((4, 3), v)])
    longer, _ = place(cpu, *args, a, pad(b, 0.0), pad(c, 0.0), pad(tnorm, 1.0))
    assert np.array_equal(exact.view(np.uint64), longer.view(np.uint64))


# ---- device failures ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "operation, what",
    [
        ("cudaGetDevice", "getDevice"),
        ("cudaDeviceGetAttribute", "getAttribute(multiProcessorCount)"),
        ("cudaMallocAsync", "mallocAsync(cand)"),
        ("cudaFreeAsync", "freeAsync(cand)"),
    ],
)
def test_device_failures(cpu, sm_count, operation, what):
    rt = cpu.runtime
    # A new count makes the next call query the device again, as the first call in a process does.
    def first_call():
        sm_count(3)
        return lambda: place(cpu, np.array([FOOT]), None, np.ones(1), *FLAT, UP)

    nth = failing_call(rt, operation, what, first_call)
    sm_count(3)
    before = rt.live_allocations()
    rt.inject_failure(operation, nth, 2)
    try:
        with pytest.raises(RuntimeError) as info:
            place(cpu, np.array([FOOT]), None, np.ones(1), *FLAT, UP)
    finally:
        rt.clear_injected_failures()
    assert str(info.value) == f"place CUDA error ({what}): {rt.error_string(2)}"
    rt.stream_synchronize(0)
    assert rt.get_last_error() == 2
    assert rt.live_allocations() == before  # the candidate buffer is released on every path
    # The next call succeeds (a failed device query is retried).
    frames, deg = place(cpu, np.array([FOOT + [0, 0, 1]]), None, np.ones(1), *FLAT, UP)
    np.testing.assert_allclose(frames[0, :3, 3], FOOT + [0, 0, 1], atol=1e-12)
    assert deg[0] == 1


def test_count_is_queried_once(cpu):
    place(cpu, np.array([FOOT]), None, np.ones(1), *FLAT, UP)
    # No call here may query the device, so no what-string names one: the next query, whichever, would fail.
    cpu.runtime.inject_failure("cudaDeviceGetAttribute", 1, 2)
    try:
        place(cpu, np.array([FOOT]), None, np.ones(1), *FLAT, UP)  # the cached count: no query
    finally:
        cpu.runtime.clear_injected_failures()


# ---- validation (both builds) -------------------------------------------------------------------


def _args(P=2, n_tri=3, **override):
    args = {
        "centers": np.zeros((P, 3)),
        "handles": np.zeros((P, 3)),
        "dists": np.zeros(P),
        "a": np.zeros((n_tri, 3)),
        "b": np.zeros((n_tri, 3)),
        "c": np.zeros((n_tri, 3)),
        "tnorm": np.zeros((n_tri, 3)),
        "out": np.full((P, 16), 7.0),
        "degenerate": np.full(P, 7, dtype=np.int32),
    }
    args.update(override)
    return args


def _call(backend, args):
    w = {k: (None if v is None else backend.wrap(v)) for k, v in args.items()}
    return backend.mod.place_transforms(**w, stream=0)


TRI_MSG = "place_transforms: b, c and tnorm must have 3 columns and at least n_tri rows"


@pytest.mark.parametrize(
    "override, message",
    [
        ({"centers": np.zeros((2, 2))}, r"place_transforms: centers must be \(P, 3\)"),
        ({"handles": np.zeros((3, 3))}, r"place_transforms: handles must be \(P, 3\)"),
        ({"handles": np.zeros((2, 4))}, r"place_transforms: handles must be \(P, 3\)"),
        ({"dists": np.zeros(1)}, "place_transforms: dists must have one entry per placement"),
        ({"a": np.zeros((3, 2))}, r"place_transforms: a must be \(n_tri, 3\)"),
        ({"b": np.zeros((2, 3))}, TRI_MSG),
        ({"c": np.zeros((3, 2))}, TRI_MSG),
        ({"tnorm": np.zeros((3, 4))}, TRI_MSG),
        ({"out": np.full((2, 12), 7.0)}, r"place_transforms: out must be \(P, 16\)"),
        ({"out": np.full((1, 16), 7.0)}, r"place_transforms: out must be \(P, 16\)"),
        ({"degenerate": np.full(3, 7, dtype=np.int32)}, "place_transforms: degenerate must have one entry per placement"),
    ],
)
def test_shape_errors(backend, override, message):
    args = _args(**override)
    out, deg = args["out"].copy(), args["degenerate"].copy()
    with pytest.raises(ValueError, match=f"^{message}$"):
        _call(backend, args)
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()
        assert np.array_equal(args["out"], out) and np.array_equal(args["degenerate"], deg)


@pytest.mark.parametrize("P, n_tri", [(0, 3), (2, 0)])
def test_empty_batch_or_scalp_writes_nothing(backend, P, n_tri):
    args = _args(P, n_tri)
    assert _call(backend, args) is None
    assert _call(backend, dict(args, handles=None, degenerate=None)) is None
    if backend.name == "cpu":
        backend.mod.runtime.device_synchronize()
        assert (args["out"] == 7.0).all() and (args["degenerate"] == 7).all()


@pytest.mark.parametrize("name", ["centers", "dists", "a", "tnorm", "out"])
def test_none_only_for_handles_and_degenerate(backend, name):
    with pytest.raises(TypeError):
        _call(backend, _args(**{name: None}))


def test_degenerate_must_be_int32(backend):
    with pytest.raises(TypeError):
        _call(backend, _args(degenerate=np.zeros(2, dtype=np.int64)))


def test_docstring(backend):
    assert backend.mod.place_transforms.__doc__.rstrip().endswith(
        "Batched closest-point scalp projection + coil frame; writes (P,16) row-major 4x4 out and a (P,) flag "
        "marking placements whose handle left the in-plane axis undefined. Pass handles=None for the "
        "projection and normal alone, with degenerate=None."
    )
