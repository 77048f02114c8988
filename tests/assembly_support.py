"""Shared references and helpers of the assembly tests: float64 FEM reference, special meshes, runtime hygiene."""

from contextlib import contextmanager

import numpy as np
import pytest
import scipy.sparse as sp


def numpy_gradients(nodes, tets):
    """Float64 gradients (1/m) and volumes (m^3): rows 1..3 of inv([1 x y z]) per tetrahedron, nodes in mm."""
    p = nodes[tets]
    m = np.concatenate([np.ones((len(tets), 4, 1)), p], axis=2)
    coef = np.linalg.inv(m)
    g = np.transpose(coef[:, 1:, :], (0, 2, 1)) * 1000.0
    vols = np.abs(np.linalg.det(m)) / 6.0 * 1e-9
    return g, vols


def coo_stiffness(g, scale, tets, n_nodes):
    """Stiffness matrix by SciPy COO to CSR: a_ij = sum_t scale[t] g_i . g_j (duplicates summed, columns sorted)."""
    local = np.einsum("tid,tjd->tij", g, g) * scale[:, None, None]
    rows = np.repeat(tets, 4, axis=1).ravel()
    cols = np.tile(tets, (1, 4)).ravel()
    a = sp.coo_matrix((local.ravel(), (rows, cols)), shape=(n_nodes, n_nodes)).tocsr()
    a.sum_duplicates()
    a.sort_indices()
    return a


def incident_pattern(tets, n_nodes):
    """(indptr, indices) of the node adjacency of a mesh, diagonal included, rows ascending."""
    a = coo_stiffness(np.ones((len(tets), 4, 3)), np.ones(len(tets)), tets, n_nodes)
    return a.indptr.astype(np.int32), a.indices.astype(np.int32)


def fan_tets(n_tet):
    """n_tet tetrahedra around hub node 0: tetrahedron i is (0, i + 1, i + 2, i + 3)."""
    i = np.arange(n_tet, dtype=np.int32)[:, None]
    return np.ascontiguousarray(np.hstack([np.zeros_like(i), i + 1, i + 2, i + 3]))


def cuda_error(cpu, tag, what, code):
    """The exact RuntimeError text of a failed runtime call."""
    return f"{tag} CUDA error ({what}): {cpu.runtime.error_string(code)}"


def failing_call(runtime, op, what, prepare, code=2, occurrence=1, max_calls=200):
    """nth such that failing the nth call of runtime operation `op` (with error `code`) makes a call raise the
    RuntimeError that names `what`: the occurrence-th such nth when several calls report the same what-string.

    Failure tables key on (op, what) through this rather than on a fixed nth, so that adding or reordering
    runtime calls does not silently move the failure onto another step. prepare() builds fresh state and returns
    the call to fail; each probe injects the failure after prepare() and leaves the runtime clean. Probing stops
    at the first nth whose call completes: `op` has no more calls there (or drops that failure unreported).
    """
    reported, found = [], 0
    for nth in range(1, max_calls + 1):
        call = prepare()
        runtime.inject_failure(op, nth, code)
        try:
            call()
            message = None
        except RuntimeError as exc:
            message = str(exc)
        finally:
            del call
            runtime.clear_injected_failures()
            runtime.device_synchronize()
            runtime.get_last_error()
        if message is None:
            break
        reported.append(message)
        if f" CUDA error ({what}): " in message:
            found += 1
            if found == occurrence:
                return nth
    pytest.fail(f"{op}: {found} of its calls report {what!r}, not {occurrence}; its failed calls reported "
                f"{reported}")


@pytest.fixture
def clean_runtime(cpu):
    """Drops injected failures and the thread's last error after the test, and checks nothing leaked."""
    rt = cpu.runtime
    rt.device_synchronize()
    before = rt.live_allocations()
    yield rt
    rt.clear_injected_failures()
    rt.device_synchronize()
    rt.get_last_error()
    assert rt.live_allocations() == before


# kind: (values mixed in, share of entries replaced by them)
SPECIALS = {
    "zeros": ((0.0, -0.0, 1e-40), 0.5),  # signed zeros (often enough that whole sums are zeros), a float32 subnormal
    "nonfinite": ((np.nan, np.inf, -np.inf, 0.0, -0.0), 0.05),
}


def special_floats(rng, shape, kind, dtype=np.float32, rate=None):
    """Random values of order one with a share (rate, else the kind's) of the SPECIALS[kind] values mixed in."""
    values, default_rate = SPECIALS[kind]
    x = rng.normal(size=shape).astype(dtype)
    pick = rng.random(shape) < (default_rate if rate is None else rate)
    x[pick] = rng.choice(np.array(values, dtype=dtype), int(pick.sum()))
    return x


def same_bits(have, want):
    """Equal bit for bit, except that any NaN equals any NaN: which of two NaN operands an x86 instruction passes
    on (and so a NaN's sign) follows the operand order the compiler picks, which the source does not fix."""
    have, want = np.asarray(have), np.asarray(want)
    if have.shape != want.shape or have.dtype != want.dtype:
        return False
    nan = np.isnan(want) if want.dtype.kind == "f" else np.zeros(want.shape, bool)
    if not np.array_equal(np.isnan(have) if have.dtype.kind == "f" else nan, nan):
        return False
    return np.where(nan, 0, have).tobytes() == np.where(nan, 0, want).tobytes()


def host_body_paths(runtime, run):
    """run() under the kernels themselves (the reference), then under their host bodies with the vector paths
    (where the processor has them) and with scalar loops; asserts the same bits (same_bits) and returns the
    reference outputs."""
    with runtime.host_bodies(False):
        reference = [np.array(a, copy=True) for a in run()]
    for simd in (True, False):
        with host_path(runtime, simd, stream=False):
            got = run()
        for i, (want, have) in enumerate(zip(reference, got, strict=True)):
            assert same_bits(have, want), f"output {i}, vector paths {simd}"
    return reference


# Host-body paths as (vector paths, stream): the vector paths (where the processor has them) as they run, the
# same streaming every output they can past the caches (not only large ones), and the scalar loops.
HOST_PATHS = [(True, False), (True, True), (False, False)]


@contextmanager
def host_path(runtime, simd, stream):
    """Launches made inside the block run their host bodies on the HOST_PATHS entry (simd, stream)."""
    size = 0 if stream else runtime.streaming_bytes()
    with runtime.host_bodies(True), runtime.simd(simd), runtime.streaming_from(size):
        yield


def aligned_full(shape, value, dtype=np.float64, alignment=64):
    """np.full on memory aligned to ``alignment`` bytes, as the host bodies' streaming stores need."""
    nbytes = int(np.prod(shape)) * np.dtype(dtype).itemsize
    raw = np.empty(nbytes + alignment, np.uint8)
    start = -raw.ctypes.data % alignment
    out = raw[start : start + nbytes].view(dtype).reshape(shape)
    out[...] = value
    return out
