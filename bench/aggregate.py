"""select_size4 on the CPU backend against pyamg's pairwise aggregation, measured in one run.

The matrix is the float32 stiffness matrix of the four-shell sphere (about one million tetrahedra
with the default 25 brain layers); pyamg aggregates the same matrix with two pairwise matchings
(aggregates of about four rows, as here).

Run with ``python bench/aggregate.py [--brain-layers 25]`` (needs pyamg: ``pip install .[bench]``).
"""

import argparse

import numpy as np
from sphere import sphere_assembly
from timing import best_time

from stimfield import cpu

rt = cpu.runtime


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--brain-layers", type=int, default=25, help="element layers across the brain radius")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    from pyamg.aggregation.aggregate import pairwise_aggregation

    asm = sphere_assembly(args.brain_layers)
    a = asm.matrix.astype(np.float32)
    n = a.shape[0]
    print(f"four-shell sphere: {asm.n_tet} tetrahedra, {n} rows, {a.nnz} nonzeros; "
          f"{rt.multiprocessor_count()} multiprocessors")

    row_ptr, col_idx = a.indptr.astype(np.int32), a.indices.astype(np.int32)
    agg = np.empty(n, np.int32)
    out = {}
    t_ours = best_time(lambda: out.update(count=cpu.select_size4(row_ptr, col_idx, a.data, agg)), args.repeat,
                       sync=rt.device_synchronize)
    t_peer = best_time(lambda: out.update(peer=pairwise_aggregation(a, matchings=2)), args.repeat,
                       sync=rt.device_synchronize)
    count, peer = out["count"], out["peer"]
    peer_count = peer[0].shape[1]

    print(f"select_size4: {t_ours:.3f} s, {count} aggregates ({n / count:.2f} rows each)")
    print(f"pyamg pairwise_aggregation (2 matchings): {t_peer:.3f} s, {peer_count} aggregates "
          f"({n / peer_count:.2f} rows each)")
    print(f"ratio (ours / pyamg): {t_ours / t_peer:.2f}x")


if __name__ == "__main__":
    main()
