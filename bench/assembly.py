"""Assembly on the CPU backend against SciPy / single calls, measured in one run.

1. Patterns (count + fill of the incident-node CSR) plus stiffness values
   against SciPy's COO-to-CSR assembly of the same matrix (target: <= 0.5x).
2. rhs_assemble_staged_block with k = 8 against one rhs_assemble_staged call
   (target: clearly below 8x).

Run with ``python bench/assembly.py [--n 55]``: a jittered box of 6 n^3
tetrahedra (n = 55: about one million).
"""

import argparse
from functools import partial

import numpy as np
import scipy.sparse as sp
from timing import best_time

from stimfield import cpu
from stimfield.mesh import box_mesh, node_to_corner_csr

rt = cpu.runtime
timed = partial(best_time, sync=rt.device_synchronize)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=55, help="cubes per box edge (6 n^3 tetrahedra)")
    parser.add_argument("--repeat", type=int, default=3, help="repetitions of the cheap measurements")
    args = parser.parse_args()

    nodes, tets = box_mesh(args.n, jitter=0.2, seed=1)
    n_nodes, n_tet = len(nodes), len(tets)
    ptr, idx = node_to_corner_csr(tets, n_nodes, shuffle_seed=1)
    g = np.empty((n_tet, 4, 3))
    vols = np.empty(n_tet)
    cpu.p1_gradients(nodes, tets, g, vols, 0)
    rt.device_synchronize()
    print(f"mesh: {n_tet} tetrahedra, {n_nodes} nodes; {rt.multiprocessor_count()} multiprocessors")

    # ---- stiffness matrix ----------------------------------------------------------------
    out_ptr = np.empty(n_nodes + 1, np.int32)
    state = {}

    def count():
        state["nnz"] = cpu.count_incident_node_csr(tets, ptr, idx, out_ptr, 0)

    t_count = timed(count)
    out_idx = np.empty(state["nnz"], np.int32)
    t_fill = timed(lambda: cpu.fill_incident_node_csr(tets, ptr, idx, out_ptr, out_idx, 0))
    data = np.empty(state["nnz"])
    t_values = timed(lambda: cpu.assemble_stiffness_values(g, vols, tets, ptr, idx, out_ptr, out_idx, data, 0),
                     args.repeat)
    ours = t_count + t_fill + t_values

    local = np.einsum("tid,tjd->tij", g, g) * vols[:, None, None]
    rows = np.repeat(tets, 4, axis=1).ravel()
    cols = np.tile(tets, (1, 4)).ravel()
    vals = local.ravel()
    t_scipy = timed(lambda: state.update(a=sp.coo_matrix((vals, (rows, cols)), shape=(n_nodes, n_nodes)).tocsr()),
                    args.repeat)
    a = state["a"]
    a.sort_indices()
    assert np.array_equal(a.indptr, out_ptr) and np.array_equal(a.indices, out_idx)
    assert np.abs(a.data - data).max() <= 1e-12 * np.abs(a.data).max()

    print(f"patterns + stiffness: count {t_count:.3f} s, fill {t_fill:.3f} s, values {t_values:.3f} s, "
          f"total {ours:.3f} s")
    print(f"scipy COO->CSR of the same matrix: {t_scipy:.3f} s")
    print(f"ratio (ours / scipy): {ours / t_scipy:.2f}x   [target <= 0.5x]")
    print(f"  values alone / scipy: {t_values / t_scipy:.2f}x")

    # ---- right-hand sides ------------------------------------------------------------------
    g32 = g.astype(np.float32)
    neg_vc = (-vols).astype(np.float32)
    rng = np.random.default_rng(0)
    dadts = [rng.normal(size=(n_tet, 3)).astype(np.float32) for _ in range(8)]
    b = np.empty(n_nodes, np.float32)
    b_block = np.empty((n_nodes, 8), np.float32)
    t_single = timed(lambda: cpu.rhs_assemble_staged(dadts[0], g32, neg_vc, ptr, idx, b, 0), args.repeat)
    t_eight = timed(lambda: [cpu.rhs_assemble_staged(d, g32, neg_vc, ptr, idx, b, 0) for d in dadts], args.repeat)
    t_block = timed(lambda: cpu.rhs_assemble_staged_block(dadts, g32, neg_vc, ptr, idx, b_block, 0), args.repeat)
    assert b_block[:, 7].tobytes() == b.tobytes()
    print(f"rhs_assemble_staged: one call {t_single * 1e3:.1f} ms, eight calls {t_eight * 1e3:.1f} ms; "
          f"block k=8 {t_block * 1e3:.1f} ms")
    print(f"ratio (block k=8 / one call): {t_block / t_single:.2f}x   [target clearly below 8x]")


if __name__ == "__main__":
    main()
