"""Shared references and helpers of the assembly tests: float64 FEM reference, special meshes, runtime hygiene."""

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
