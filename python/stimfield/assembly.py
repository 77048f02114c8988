"""Per-mesh preparation: node order, tetrahedron layout, incidence, stiffness pattern and values.

The nodes are renumbered by reverse Cuthill-McKee on the node adjacency (so
that neighbouring nodes sit close in memory and the matrix has a narrow band),
and the tetrahedra are laid out by the smallest new index among their nodes
(``tet_lowest_node``, a stable sort). Everything the runs use lives in this
internal order; ``node_inverse`` and ``tet_inverse`` map the caller's indices
to internal ones, so results go back to the caller's order by indexing.
"""

from dataclasses import dataclass
from typing import NamedTuple

import numpy as np

from .mesh import node_to_corner_csr
from .mesh.topology import stable_argsort
from .mesh.validation import int32_rows


class Csr(NamedTuple):
    """The structure of a CSR matrix: row ``indptr`` and column ``indices`` (int32 arrays of the backend)."""

    indptr: object
    indices: object


def node_adjacency(be, tets, ptr, idx):
    """Sorted node-adjacency :class:`Csr` (each row holds its own node) from the node2corner CSR ``ptr``, ``idx``."""
    ext = be.ext
    indptr = be.empty(len(ptr), np.int32)
    indices = be.empty(ext.count_incident_node_csr(tets, ptr, idx, indptr, be.stream), np.int32)
    ext.fill_incident_node_csr(tets, ptr, idx, indptr, indices, be.stream)
    return Csr(indptr, indices)


@dataclass(kw_only=True)
class Assembly:
    """A head mesh in internal order, with what every placement needs; arrays of ``backend`` unless noted.

    Host (NumPy): ``node_order`` (internal -> caller node), ``node_inverse``
    (caller -> internal), ``tet_order``, ``tet_inverse`` likewise for
    tetrahedra, ``nodes_mm``, ``tets_host``, ``tags``, ``sigma``, ``vols``
    (m^3). Backend: ``tets``, ``incidence`` (the node2corner :class:`Csr`:
    row i lists the corners 4 t + c of node i), ``pattern`` (the stiffness
    matrix's :class:`Csr`, sorted rows that hold their own node), ``g32``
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
    incidence: Csr
    pattern: Csr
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
        ptr, idx = node_to_corner_csr(tets_host, n_nodes)
        tets, incidence = be.asarray(tets_host), Csr(be.asarray(ptr), be.asarray(idx))

    with timer.stage("pattern"):
        pattern = node_adjacency(be, tets, *incidence)

    with timer.stage("gradients"):
        nodes_dev = be.asarray(nodes_mm)
        g = be.empty((n_tet, 4, 3), np.float64)
        vols_dev = be.empty(n_tet, np.float64)
        ext.p1_gradients(nodes_dev, tets, g, vols_dev, stream)
        be.synchronize()
        vols = be.to_host(vols_dev)
        g32 = g.astype(np.float32)

    with timer.stage("stiffness"):
        data = be.empty(len(pattern.indices), np.float64)
        ext.assemble_stiffness_values(g, be.asarray(sigma * vols), tets, *incidence, *pattern, data, stream)
        be.synchronize()
        matrix = be.sparse.csr_matrix((data, pattern.indices, pattern.indptr), shape=(n_nodes, n_nodes))
        neg_vc = be.asarray(-(sigma * vols), np.float32)
        nodes_m32 = be.asarray(nodes_mm * 1e-3, np.float32)

    return Assembly(backend=be, node_order=node_order, node_inverse=node_inverse, tet_order=tet_order,
                    tet_inverse=tet_inverse, nodes_mm=nodes_mm, tets_host=tets_host, tags=tags, sigma=sigma, vols=vols,
                    tets=tets, incidence=incidence, pattern=pattern, g32=g32, neg_vc=neg_vc, nodes_m32=nodes_m32,
                    matrix=matrix)
