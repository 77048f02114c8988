"""tet_lowest_node."""

import numpy as np
import pytest

from assembly_support import clean_runtime, cuda_error, failing_call  # noqa: F401
from stimfield.mesh import box_mesh


def lowest(cpu, inverse, tets, stream=0):
    out = np.full(len(tets), -1, dtype=np.int32)
    cpu.tet_lowest_node(inverse, tets, out, stream)
    cpu.runtime.stream_synchronize(stream)
    return out


def test_keys(cpu):
    _, tets = box_mesh(4)  # 384 tetrahedra: two blocks, the last partial
    n = int(tets.max()) + 1
    identity = np.arange(n, dtype=np.int32)
    assert np.array_equal(lowest(cpu, identity, tets), tets.min(axis=1))
    inverse = np.random.default_rng(0).permutation(n).astype(np.int32)
    stream = cpu.runtime.stream_create(non_blocking=True)
    try:
        assert np.array_equal(lowest(cpu, inverse, tets, stream), inverse[tets].min(axis=1))
    finally:
        cpu.runtime.stream_destroy(stream)
    # Corners mapping to one new index, and negative entries (a signed minimum).
    collapsed = np.array([7, 7, 7, 7, -3, 5], dtype=np.int32)
    assert lowest(cpu, collapsed, np.array([[0, 1, 2, 3], [3, 4, 5, 0]], dtype=np.int32)).tolist() == [7, -3]


@pytest.mark.parametrize("tet_shape, n_lowest", [((3, 3), 3), ((3, 4), 2), ((3, 4), 4), ((0, 4), 1)])
def test_shape_errors(backend, tet_shape, n_lowest):
    w = backend.wrap
    with pytest.raises(ValueError, match=r"^tet_lowest_node: tet_nodes must be \(n_tet, 4\) and lowest \(n_tet,\)$"):
        backend.mod.tet_lowest_node(w(np.zeros(4, np.int32)), w(np.zeros(tet_shape, np.int32)),
                                    w(np.zeros(n_lowest, np.int32)), 0)


def test_launch_failure(cpu, clean_runtime):
    tets = np.array([[0, 1, 2, 3]], dtype=np.int32)
    inverse = np.arange(4, dtype=np.int32)
    out = np.zeros(1, np.int32)
    launch = lambda: lambda: cpu.tet_lowest_node(inverse, tets, out, 0)
    nth = failing_call(clean_runtime, "cudaLaunchKernel", "tet lowest node launch", launch, 9)
    clean_runtime.inject_failure("cudaLaunchKernel", nth, 9)
    with pytest.raises(RuntimeError) as info:
        cpu.tet_lowest_node(inverse, tets, out, 0)
    assert str(info.value) == cuda_error(cpu, "reorder", "tet lowest node launch", 9)


def test_no_tetrahedra_reads_no_error(backend):
    # n_tet = 0 returns before the launch check: an injected cudaGetLastError failure stays pending. The call
    # reports nothing, so the failure keys on the operation's next call rather than on a what-string.
    w = backend.wrap
    args = (w(np.zeros(4, np.int32)), w(np.zeros((0, 4), np.int32)), w(np.zeros(0, np.int32)), 0)
    if backend.name == "cuda":
        assert backend.mod.tet_lowest_node(*args) is None
        return
    rt = backend.mod.runtime
    rt.inject_failure("cudaGetLastError", 1, 719)
    try:
        assert backend.mod.tet_lowest_node(*args) is None
        with pytest.raises(RuntimeError, match=r"^reorder CUDA error \(tet lowest node launch\): "):
            backend.mod.tet_lowest_node(w(np.zeros(4, np.int32)), w(np.zeros((1, 4), np.int32)),
                                        w(np.zeros(1, np.int32)), 0)
    finally:
        rt.clear_injected_failures()
        rt.device_synchronize()
        rt.get_last_error()
