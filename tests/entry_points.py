"""Valid arguments for every entry point of _solver_ext on one small mesh.

`valid_calls` gives, per function name, an ordered dict of NumPy arguments
(lists of arrays for per-placement lists, None for an optional argument left
out, Python numbers for scalars) and the names of the arguments the call
writes. Methods of NativeVCycle are named "NativeVCycle.<method>": apply and
apply_block run on a finalized two-level hierarchy of the mesh (`vcycle`),
add_level and set_coarse on a new object. "PcgAmgSolver" is the constructor
(float64 copy of that hierarchy's matrix); its methods "PcgAmgSolver.<method>"
run on a solver of it, the solves with `vcycle` as the preconditioner (passed
by the caller, not part of the arguments). The input-safety tests break one
argument at a time; the fuzz script draws whole calls from here.
"""

import numpy as np
import scipy.sparse as sp

from assembly_support import coo_stiffness, incident_pattern, numpy_gradients
from recovery_meshes import patch_csr
from stimfield.mesh import box_mesh, node_to_corner_csr

F32, F64, I32 = np.float32, np.float64, np.int32


class Mesh:
    """A mesh with every incidence structure the entry points take: by default a small jittered box;
    empty=True gives the mesh without nodes or tetrahedra."""

    def __init__(self, n=2, seed=3, empty=False):
        if empty:
            self.nodes, self.tets = np.zeros((0, 3)), np.zeros((0, 4), dtype=I32)
        else:
            self.nodes, self.tets = box_mesh(n, jitter=0.2, seed=seed)
        self.n_nodes, self.n_tet = len(self.nodes), len(self.tets)
        self.ptr, self.idx = node_to_corner_csr(self.tets, self.n_nodes)
        g, vols = numpy_gradients(self.nodes, self.tets)
        self.g64, self.vols64 = np.ascontiguousarray(g), vols
        self.g32, self.vols32 = self.g64.astype(F32), vols.astype(F32)
        # Slots are nodes: the first rings are the rows of the node adjacency.
        self.indptr, self.indices = incident_pattern(self.tets, self.n_nodes)
        self.neighbour = self.indices.copy()
        self.pptr, self.pidx = patch_csr(self.indptr, self.indices, self.neighbour, 10)
        # Skin: the faces opposite corner 3, with their node-to-corner CSR.
        self.tris = np.ascontiguousarray(self.tets[:, :3])
        flat = self.tris.ravel()
        self.tri_ptr = np.zeros(self.n_nodes + 1, dtype=I32)
        np.cumsum(np.bincount(flat, minlength=self.n_nodes), out=self.tri_ptr[1:])
        self.tri_idx = np.argsort(flat, kind="stable").astype(I32)


def two_level(mesh):
    """add_level arguments of the mesh's shifted stiffness matrix (float32, 1e3 S) with its l1 scaling and a
    prolongator joining runs of four nodes, and the dense inverse of the Galerkin coarse matrix."""
    a = coo_stiffness(mesh.g64, mesh.vols64 * 1e3, mesh.tets, mesh.n_nodes)
    a = (a + sp.identity(mesh.n_nodes) * 0.1 * a.diagonal().max()).tocsr().astype(F32)
    a.sort_indices()
    n = a.shape[0]
    p = sp.csr_matrix((np.ones(n, F32), (np.arange(n), np.arange(n) // 4)), shape=(n, (n + 3) // 4))
    r = p.T.tocsr()
    coarse = (r @ a.astype(F64) @ p).toarray()
    level = dict(row_ptr=a.indptr.astype(I32), col_idx=a.indices.astype(I32), values=a.data,
                 dinv=(1.0 / np.asarray(abs(a).sum(axis=1)).ravel()).astype(F32), p_row_ptr=p.indptr.astype(I32),
                 p_col_idx=p.indices.astype(I32), p_values=p.data, r_row_ptr=r.indptr.astype(I32),
                 r_col_idx=r.indices.astype(I32), r_values=r.data)
    return level, np.linalg.inv(coarse).astype(F32)


def vcycle(mod, mesh):
    """A finalized NativeVCycle of the mesh's two-level hierarchy."""
    level, ainv = two_level(mesh)
    v = mod.NativeVCycle()
    v.add_level(**level)
    v.set_coarse(ainv)
    v.finalize()
    return v


def _rand(rng, shape, dtype=F32, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(dtype)


def _outs(shape, dtype, k=None):
    return [np.zeros(shape, dtype=dtype) for _ in range(k)] if k else np.zeros(shape, dtype=dtype)


def valid_calls(mesh, rng, k=2, n_dip=5, n_place=3):
    """{name: (args, outputs)} for one call of every function on the mesh, k placements for block calls."""
    m, n, t = mesh, mesh.n_nodes, mesh.n_tet
    nnz, nnz_p = len(m.indices), len(m.pidx)
    tris = m.nodes[m.tris]
    tnorm = np.cross(tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0])
    tnorm /= np.linalg.norm(tnorm, axis=1, keepdims=True)
    centers = (m.nodes.mean(axis=0) if n else np.zeros(3)) + _rand(rng, (n_place, 3), F64, 2.0)
    C = {}
    C["p1_gradients"] = (dict(nodes_mm=m.nodes, tet_nodes=m.tets, g=_outs((t, 4, 3), F64), vols=_outs(t, F64)),
                         ("g", "vols"))
    C["dadt_nbody"] = (dict(s=_rand(rng, (n_dip, 3), scale=10), mp=_rand(rng, (n_dip, 6)), sn=_rand(rng, n_dip),
                            r=m.nodes.astype(F32), out=_outs((n, 3), F32), didt=1e6, mu0_4pi=1e-7), ("out",))
    C["dadt_node_to_element"] = (dict(dadt_nodes=_rand(rng, (n, 3)), tet_nodes=m.tets, out=_outs((t, 3), F32)),
                                 ("out",))
    rhs = dict(dadt_elm=_rand(rng, (t, 3)), g=m.g32, neg_vc=-m.vols32, ptr=m.ptr, idx=m.idx, b=_outs(n, F32))
    C["rhs_assemble"] = (rhs, ("b",))
    C["rhs_assemble_staged"] = (dict(rhs), ("b",))
    C["tet_lowest_node"] = (dict(inverse=rng.permutation(n).astype(I32), tet_nodes=m.tets, lowest=_outs(t, I32)),
                            ("lowest",))
    C["count_incident_node_csr"] = (dict(tet_nodes=m.tets, ptr=m.ptr, idx=m.idx, out_ptr=_outs(n + 1, I32)),
                                    ("out_ptr",))
    C["fill_incident_node_csr"] = (dict(tet_nodes=m.tets, ptr=m.ptr, idx=m.idx, out_ptr=m.indptr,
                                        out_idx=_outs(nnz, I32)), ("out_idx",))
    C["count_patch_csr"] = (dict(r1_ptr=m.indptr, r1_idx=m.indices, neighbour=m.neighbour, min_nodes=10,
                                 out_ptr=_outs(n + 1, I32)), ("out_ptr",))
    C["fill_patch_csr"] = (dict(r1_ptr=m.indptr, r1_idx=m.indices, neighbour=m.neighbour, min_nodes=10,
                                out_ptr=m.pptr, out_idx=_outs(nnz_p, I32)), ("out_idx",))
    C["assemble_stiffness_values"] = (dict(g=m.g64, scale=m.vols64, tet_nodes=m.tets, ptr=m.ptr, idx=m.idx,
                                           indptr=m.indptr, indices=m.indices, data=_outs(nnz, F64)), ("data",))
    C["l1_dinv"] = (dict(indptr=m.indptr, indices=m.indices, data=_rand(rng, nnz), dinv=_outs(n, F32)), ("dinv",))
    C["rhs_assemble_staged_block"] = (dict(dadt_elm=[_rand(rng, (t, 3)) for _ in range(k)], g=m.g32,
                                           neg_vc=-m.vols32, ptr=m.ptr, idx=m.idx, b_block=_outs((n, k), F32)),
                                      ("b_block",))
    C["reconstruct_e_block"] = (dict(v_block=_rand(rng, (n, k), F64), tet_nodes=m.tets, g=m.g32,
                                     dadt_elm=[_rand(rng, (t, 3)) for _ in range(k)], e_out=_outs((t, 3), F32, k),
                                     magn_out=_outs(t, F32, k)), ("e_out", "magn_out"))
    C["reconstruct_e"] = (dict(v=_rand(rng, n, F64), tet_nodes=m.tets, g=m.g32, dadt_elm=_rand(rng, (t, 3)),
                               e_out=_outs((t, 3), F32), magn_out=_outs(t, F32)), ("e_out", "magn_out"))
    C["mark_outer_boundary"] = (dict(tet_nodes=m.tets, ptr=m.ptr, idx=m.idx, is_boundary=_outs(n, I32)),
                                ("is_boundary",))
    C["spr_weights"] = (dict(nodes_mm=m.nodes, tet_nodes=m.tets, vols=m.vols32, ptr=m.ptr, idx=m.idx,
                             slot_node=np.arange(n, dtype=I32), is_boundary=_outs(n, I32), w=_outs(4 * t, F32),
                             n_fallback=_outs(1, I32)), ("w", "n_fallback"))
    C["skin_normals"] = (dict(nodes_mm=m.nodes, tris=m.tris, node_ptr=m.tri_ptr, node_idx=m.tri_idx,
                              out=_outs((t, 3), F64)), ("out",))
    C["hpr_weights"] = (dict(nodes_mm=m.nodes, pptr=m.pptr, pidx=m.pidx, slot_node=np.arange(n, dtype=I32),
                             w=_outs((nnz_p, 3), F32), status=_outs(n, I32)), ("w", "status"))
    C["hpr_grad"] = (dict(v_block=_rand(rng, (n, k), F64), w=_rand(rng, (nnz_p, 3)), pptr=m.pptr, pidx=m.pidx,
                          slot_node=np.arange(n, dtype=I32), dadt_nodes=[_rand(rng, (n, 3)) for _ in range(k)],
                          e_slots=_outs((n, 3), F32, k)), ("e_slots",))
    C["recover_nodes"] = (dict(e_in=[_rand(rng, (t, 3)) for _ in range(k)], w=_rand(rng, 4 * t), ptr=m.ptr,
                               idx=m.idx, e_slots=_outs((n, 3), F32, k)), ("e_slots",))
    C["recover_elements"] = (dict(e_slots=[_rand(rng, (n, 3)) for _ in range(k)], slot_of_corner=m.tets.ravel(),
                                  e_out=_outs((t, 3), F32, k), magn_out=_outs(t, F32, k)), ("e_out", "magn_out"))
    C["element_weight"] = (dict(values=_rand(rng, n, F64), tet_nodes=m.tets, g=m.g32, neg_vc=-m.vols32,
                                w_e=_outs((t, 3), F64)), ("w_e",))
    C["node_gather"] = (dict(corner=_rand(rng, 4 * t, F64), ptr=m.ptr, idx=m.idx, out=_outs(n, F64)), ("out",))
    C["node_scatter3"] = (dict(w_e=_rand(rng, (t, 3), F64), ptr=m.ptr, idx=m.idx, node_w=_outs((n, 3), F64)),
                          ("node_w",))
    C["accumulate_moments"] = (dict(magn=np.abs(_rand(rng, t)), sum_e=_outs(t, F64), sumsq_e=_outs(t, F64)),
                               ("sum_e", "sumsq_e"))
    C["place_transforms"] = (dict(centers=centers, handles=centers + [0.0, 10.0, 0.0], dists=_rand(rng, n_place, F64),
                                  a=np.ascontiguousarray(tris[:, 0]), b=np.ascontiguousarray(tris[:, 1]),
                                  c=np.ascontiguousarray(tris[:, 2]), tnorm=tnorm, out=_outs((n_place, 16), F64),
                                  degenerate=_outs(n_place, I32)), ("out", "degenerate"))
    C["select_size4"] = (dict(row_ptr=m.indptr, col_idx=m.indices, values=_rand(rng, nnz),
                              aggregates=_outs(n, I32)), ("aggregates",))
    if n:
        level, ainv = two_level(m)
        kb = 2 if k < 4 else 4 if k < 8 else 8  # the block widths of apply_block
        C["NativeVCycle.add_level"] = (level, ())
        C["NativeVCycle.set_coarse"] = (dict(ainv=ainv), ())
        C["NativeVCycle.apply"] = (dict(b=_rand(rng, n), x=_outs(n, F32)), ("x",))
        C["NativeVCycle.apply_block"] = (dict(B=_rand(rng, (n, kb)), X=_outs((n, kb), F32)), ("X",))
        ks = 8 if k >= 8 else 4 if k >= 4 else 2 if k >= 2 else 1  # the widths of the block solve
        csr = dict(row_ptr=level["row_ptr"], col_idx=level["col_idx"], values=level["values"].astype(F64))
        solve = dict(tolerance=1e-6, max_iters=30)
        C["PcgAmgSolver"] = (csr, ())
        C["PcgAmgSolver.update_values"] = (dict(values=csr["values"] * (1.0 + rng.random())), ())
        C["PcgAmgSolver.solve_mixed"] = (dict(b=_rand(rng, n, F64), x=_outs(n, F64), **solve,
                                              x0=_rand(rng, n, F64, 0.1)), ("x",))
        C["PcgAmgSolver.solve_mixed_block"] = (dict(B=_rand(rng, (n, ks), F64), X=_outs((n, ks), F64), **solve,
                                                    X0=_rand(rng, (n, ks), F64, 0.1)), ("X",))
    return C


def wrap_args(backend, args):
    """The arguments as the backend takes them: lists element by element, scalars and None unchanged."""
    return {name: [backend.wrap(a) for a in v] if isinstance(v, list) else backend.wrap(v)
            for name, v in args.items()}
