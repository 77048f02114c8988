"""Field reconstruction and recovery on the CPU build, run by hand.

    python bench/recovery.py [--n 55] [--hpr-slots 4000]

On a box mesh of 6 n^3 tetrahedra (about one million for n = 55) it prints:

- reconstruct_e_block with k = 8 against eight reconstruct_e calls (and a NumPy peer);
- recover_nodes with k = 8 against eight k = 1 calls (and a SciPy sparse peer);
- hpr_weights per slot, as the time per 100,000 slots, against a NumPy
  least-squares loop over the same patches.

Block ratios well below 8 mean the operator is read once for the whole block.
"""

import argparse
import os
import sys
from functools import partial

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import stimfield.cpu as cpu  # noqa: E402
from recovery_meshes import box_mesh, f32_gradients, node2corner  # noqa: E402
from timing import best_time  # noqa: E402

K = 8
timed = partial(best_time, repeat=3, sync=lambda: cpu.runtime.stream_synchronize(0))


def patch_rows(tets, ptr, idx, slots, min_nodes=20):
    """First ring of each slot, grown to the union of its neighbours' rings below min_nodes."""
    def ring(v):
        return np.unique(tets[idx[ptr[v]:ptr[v + 1]] >> 2])

    rows = []
    for s in slots:
        r = ring(s)
        rows.append(r if len(r) >= min_nodes else np.unique(np.concatenate([ring(q) for q in r])))
    pptr = np.zeros(len(rows) + 1, dtype=np.int32)
    np.cumsum([len(r) for r in rows], out=pptr[1:])
    return pptr, np.concatenate(rows).astype(np.int32)


def lstsq_peer(nodes, pptr, pidx, slots):
    """Linear-plus-harmonic cubic least squares per slot with NumPy."""
    for s, node in enumerate(slots):
        p = nodes[pidx[pptr[s]:pptr[s + 1]]] - nodes[node]
        h = np.abs(p).max()
        x, y, z = (p / h).T
        xx, yy, zz = x * x, y * y, z * z
        q = np.stack([np.ones_like(x), x, y, z, xx - yy, yy - zz, x * y, x * z, y * z,
                      z * (2 * zz - 3 * xx - 3 * yy), x * (4 * zz - xx - yy), y * (4 * zz - xx - yy),
                      z * (xx - yy), x * y * z, x * (xx - 3 * yy), y * (3 * xx - yy)], axis=1)
        np.linalg.lstsq(q, np.eye(len(x)), rcond=None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=55)
    ap.add_argument("--hpr-slots", type=int, default=4000)
    args = ap.parse_args()

    nodes, tets = box_mesh(args.n, jitter=0.2, seed=1)
    n_nodes, n_tet = len(nodes), len(tets)
    print(f"mesh: {n_tet} tets, {n_nodes} nodes, {cpu.runtime.worker_threads()} worker thread(s)")
    g, vols = f32_gradients(nodes, tets)
    ptr, idx = node2corner(tets, n_nodes)
    rng = np.random.default_rng(0)

    # reconstruct_e_block (k = 8) against eight reconstruct_e calls.
    v_block = rng.normal(size=(n_nodes, K))
    v_cols = [np.ascontiguousarray(v_block[:, j]) for j in range(K)]
    dadt = [rng.normal(size=(n_tet, 3)).astype(np.float32) for _ in range(K)]
    e = [np.empty((n_tet, 3), dtype=np.float32) for _ in range(K)]
    m = [np.empty(n_tet, dtype=np.float32) for _ in range(K)]
    t_block = timed(lambda: cpu.reconstruct_e_block(v_block, tets, g, dadt, e, m, 0))
    t_one = timed(lambda: cpu.reconstruct_e(v_cols[0], tets, g, dadt[0], e[0], m[0], 0))
    t_eight = timed(lambda: [cpu.reconstruct_e(v_cols[j], tets, g, dadt[j], e[j], m[j], 0) for j in range(K)])
    g64 = g.astype(np.float64)

    def numpy_reconstruct():
        for j in range(K):
            ej = -np.einsum("ti,tic->tc", v_cols[j][tets], g64) - dadt[j]
            np.linalg.norm(ej, axis=1)

    t_np = timed(numpy_reconstruct, repeat=1)
    print(f"reconstruct_e_block k=8: {t_block * 1e3:8.1f} ms; one reconstruct_e {t_one * 1e3:.1f} ms; "
          f"block / single = {t_block / t_one:.2f}x (8 single calls {t_eight / t_one:.2f}x); "
          f"NumPy peer / block = {t_np / t_block:.1f}")

    # recover_nodes (k = 8) against eight k = 1 calls.
    w = np.empty(len(idx), dtype=np.float32)
    cpu.spr_weights(nodes, tets, vols, ptr, idx, None, None, w, None, 0)
    cpu.runtime.stream_synchronize(0)
    e_slots = [np.empty((n_nodes, 3), dtype=np.float32) for _ in range(K)]
    t_rblock = timed(lambda: cpu.recover_nodes(e, w, ptr, idx, e_slots, 0))
    t_rone = timed(lambda: cpu.recover_nodes(e[:1], w, ptr, idx, e_slots[:1], 0))
    op = sp.csr_matrix((w, idx >> 2, ptr), shape=(n_nodes, n_tet))
    e_stack = np.hstack(e)
    t_sp = timed(lambda: op @ e_stack)
    print(f"recover_nodes k=8:       {t_rblock * 1e3:8.1f} ms; one k=1 call {t_rone * 1e3:.1f} ms; "
          f"block / single = {t_rblock / t_rone:.2f}x; SciPy sparse peer / block = {t_sp / t_rblock:.2f}")

    # hpr_weights: time per 100,000 slots on a subset of interior slots.
    n_s = min(args.hpr_slots, n_nodes)
    slots = rng.choice(n_nodes, size=n_s, replace=False).astype(np.int32)
    pptr, pidx = patch_rows(tets, ptr, idx, slots)
    hw = np.empty((len(pidx), 3), dtype=np.float32)
    status = np.empty(n_s, dtype=np.int32)
    t_hpr = timed(lambda: cpu.hpr_weights(nodes, pptr, pidx, slots, hw, status, 0), repeat=1)
    n_peer = min(n_s, 1000)
    t_peer = timed(lambda: lstsq_peer(nodes, pptr, pidx, slots[:n_peer]), repeat=1) * n_s / n_peer
    print(f"hpr_weights: {n_s} slots (mean patch {len(pidx) / n_s:.1f} nodes, status counts "
          f"{np.bincount(status, minlength=4).tolist()}): {t_hpr / n_s * 1e5:.1f} s per 100,000 slots; "
          f"NumPy lstsq peer / hpr_weights = {t_peer / t_hpr:.2f}")


if __name__ == "__main__":
    main()
