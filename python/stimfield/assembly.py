"""Per-mesh preparation: node order, tetrahedron layout, incidence, stiffness pattern and values.

The nodes are renumbered by reverse Cuthill-McKee on the node adjacency (so
that neighbouring nodes sit close in memory and the matrix has a narrow band),
and the tetrahedra are laid out by the smallest new index among their nodes
(``tet_lowest_node``, a stable sort). Everything the runs use lives in this
internal order; ``node_inverse`` and ``tet_inverse`` map the caller's indices
to internal ones, so results go back to the caller's order by indexing.
"""

import time
from dataclasses import dataclass

import numpy as np

from .mesh import node_to_corner_csr
from .mesh.topology import stable_argsort
from .mesh.validation import int32_rows


class StageTimer:
    """Seconds per named stage, accumulated; each stage waits for the backend's stream before it ends."""

    def __init__(self, backend, times=None):
        self.backend = backend
        self.times = {} if times is None else times

    def stage(self, name):
        return _Stage(self, name)


class _Stage:
    def __init__(self, timer, name):
        self.timer, self.name = timer, name

    def __enter__(self):
        self.start = time.perf_counter()

    def __exit__(self, *exc):
        if exc[0] is None:
            self.timer.backend.synchronize()
        times = self.timer.times
        times[self.name] = times.get(self.name, 0.0) + time.perf_counter() - self.start


def node_adjacency(be, tets, ptr, idx):
    """Sorted node-adjacency CSR (each row holds its own node) from the node2corner CSR: ``indptr``, ``indices``."""
    ext = be.ext
    indptr = be.empty(len(ptr), np.int32)
    indices = be.empty(ext.count_incident_node_csr(tets, ptr, idx, indptr, be.stream), np.int32)
    ext.fill_incident_node_csr(tets, ptr, idx, indptr, indices, be.stream)
    return indptr, indices


@dataclass
class Assembly:
    """A head mesh in internal order, with what every placement needs; arrays of ``backend`` unless noted.

    Host (NumPy): ``node_order`` (internal -> caller node), ``node_inverse``
    (caller -> internal), ``tet_order``, ``tet_inverse`` likewise for
    tetrahedra, ``nodes_mm``, ``tets_host``, ``tags``, ``sigma``, ``vols``
    (m^3). Backend: ``tets``, ``ptr``/``idx`` (node2corner CSR), ``g32``
    (gradients, 1/m), ``neg_vc`` (minus volume times conductivity, float32),
    ``nodes_m32`` (float32 metres, where dA/dt is evaluated), ``matrix`` (the
    float64 stiffness matrix, CSR of the backend's sparse library).
    """

    backend: object
    node_order: np.ndarray
    node_inverse: np.ndarray
    tet_order: np.ndarray
    tet_inverse: np.ndarray
    nodes_mm: np.ndarray
    tets_host: np.ndarray
    tags: np.ndarray
    sigma: np.ndarray
    vols: np.ndarray
    tets: object
    ptr: object
    idx: object
    indptr: object
    indices: object
    g32: object
    neg_vc: object
    nodes_m32: object
    matrix: object

    @property
    def n_nodes(self):
        return len(self.nodes_mm)

    @property
    def n_tet(self):
        return len(self.tets_host)

    def element_to_caller(self, a):
        """Per-element array (internal order, leading axis) in the caller's order."""
        return a[self.tet_inverse]

    def node_to_caller(self, a):
        return a[self.node_inverse]


def rcm_order(be, tets, n_nodes):
    """Reverse Cuthill-McKee order of the nodes (internal -> caller index) from the mesh's node adjacency.

    The adjacency comes from ``node_adjacency`` (sorted rows, each holding its own node): the graph
    SciPy's CSR of every node pair of every tetrahedron would give, without sorting 16 entries per
    tetrahedron.
    """
    import scipy.sparse as sp
    from scipy.sparse.csgraph import reverse_cuthill_mckee

    ptr, idx = node_to_corner_csr(tets, n_nodes)
    indptr, indices = node_adjacency(be, be.asarray(tets, np.int32), be.asarray(ptr), be.asarray(idx))
    be.synchronize()
    indices = be.to_host(indices)
    graph = sp.csr_matrix((np.ones(len(indices), dtype=bool), indices, be.to_host(indptr)),
                          shape=(n_nodes, n_nodes))
    return np.asarray(reverse_cuthill_mckee(graph, symmetric_mode=True), dtype=np.int64)


def prepare_assembly(head, be, timer):
    """The :class:`Assembly` of ``head`` (a validated HeadMesh) on backend ``be``; stages timed by ``timer``."""
    ext, stream = be.ext, be.stream
    n_nodes, n_tet = head.n_nodes, head.n_tet

    with timer.stage("order"):
        node_order = rcm_order(be, head.tets, n_nodes)
        node_inverse = np.empty(n_nodes, dtype=np.int64)
        node_inverse[node_order] = np.arange(n_nodes)
        lowest = be.empty(n_tet, np.int32)
        ext.tet_lowest_node(be.asarray(node_inverse, np.int32), be.asarray(head.tets), lowest, stream)
        be.synchronize()
        tet_order = stable_argsort(be.to_host(lowest), n_nodes)
        tet_inverse = np.empty(n_tet, dtype=np.int64)
        tet_inverse[tet_order] = np.arange(n_tet)
        tets_host = int32_rows(node_inverse[head.tets[tet_order]])
        nodes_mm = np.ascontiguousarray(head.nodes_mm[node_order])
        tags = np.ascontiguousarray(head.tags[tet_order])
        sigma = np.ascontiguousarray(head.sigma[tet_order])

    with timer.stage("node2corner"):
        ptr_h, idx_h = node_to_corner_csr(tets_host, n_nodes)
        tets, ptr, idx = be.asarray(tets_host), be.asarray(ptr_h), be.asarray(idx_h)

    with timer.stage("pattern"):
        indptr, indices = node_adjacency(be, tets, ptr, idx)

    with timer.stage("gradients"):
        nodes_dev = be.asarray(nodes_mm)
        g = be.empty((n_tet, 4, 3), np.float64)
        vols_dev = be.empty(n_tet, np.float64)
        ext.p1_gradients(nodes_dev, tets, g, vols_dev, stream)
        be.synchronize()
        vols = be.to_host(vols_dev)
        g32 = g.astype(np.float32)

    with timer.stage("stiffness"):
        data = be.empty(len(indices), np.float64)
        ext.assemble_stiffness_values(g, be.asarray(sigma * vols), tets, ptr, idx, indptr, indices, data, stream)
        be.synchronize()
        matrix = be.sparse.csr_matrix((data, indices, indptr), shape=(n_nodes, n_nodes))
        neg_vc = be.asarray(-(sigma * vols), np.float32)
        nodes_m32 = be.asarray(nodes_mm * 1e-3, np.float32)

    return Assembly(be, node_order, node_inverse, tet_order, tet_inverse, nodes_mm, tets_host, tags, sigma, vols,
                    tets, ptr, idx, indptr, indices, g32, neg_vc, nodes_m32, matrix)
