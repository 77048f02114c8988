"""NumPy builders of the incidence structures that the recovery entry points take.

They follow the definitions of the sparsity patterns directly (no device
code), so that the recovery tests do not depend on the pattern kernels.
"""

import numpy as np

from assembly_support import numpy_gradients
from stimfield.mesh import box_mesh, node_to_corner_csr

__all__ = [
    "box_mesh",
    "node2corner",
    "first_rings",
    "patch_csr",
    "jittered_box",
    "single_tet",
    "two_tets",
    "f32_gradients",
]


def node2corner(tets, n_nodes, shuffle_seed=None):
    """node2corner CSR: for each node its corner ids 4 t + i; ascending, or shuffled within rows by the seed."""
    return node_to_corner_csr(tets, n_nodes, shuffle_seed)


def first_rings(tets, ptr, idx):
    """Ascending distinct nodes of the tetrahedra owning each segment's corners."""
    rows = [np.unique(tets[idx[ptr[s]:ptr[s + 1]] >> 2]) for s in range(len(ptr) - 1)]
    return _csr(rows)


def patch_csr(r1_ptr, r1_idx, neighbour, min_nodes):
    """Patch rows: the own ring when it has min_nodes entries, else the union of the neighbours' rings."""
    rows = []
    for s in range(len(r1_ptr) - 1):
        ring = r1_idx[r1_ptr[s]:r1_ptr[s + 1]]
        if len(ring) >= min_nodes:
            rows.append(ring.copy())
        else:
            parts = [r1_idx[r1_ptr[q]:r1_ptr[q + 1]] for q in neighbour[r1_ptr[s]:r1_ptr[s + 1]]]
            rows.append(np.unique(np.concatenate(parts)) if parts else np.zeros(0, dtype=np.int32))
    return _csr(rows)


def _csr(rows):
    ptr = np.zeros(len(rows) + 1, dtype=np.int32)
    np.cumsum([len(r) for r in rows], out=ptr[1:])
    idx = np.concatenate(rows).astype(np.int32) if rows else np.zeros(0, dtype=np.int32)
    return ptr, idx


def f32_gradients(nodes, tets):
    """Float32 P1 gradients (n_tet, 4, 3) in 1/m and volumes in m^3, computed in NumPy."""
    g, vols = numpy_gradients(nodes, tets)
    return np.ascontiguousarray(g, dtype=np.float32), vols.astype(np.float32)


def jittered_box(n=4, jitter=0.2, seed=5):
    return box_mesh(n, jitter=jitter, seed=seed)


def single_tet():
    nodes = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float64)
    return nodes, np.array([[0, 1, 2, 3]], dtype=np.int32)


def two_tets():
    nodes = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [0.4, 0.4, -1]], dtype=np.float64)
    return nodes, np.array([[0, 1, 2, 3], [0, 2, 1, 4]], dtype=np.int32)
