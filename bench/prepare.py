"""Model preparation on the CPU build by stage, the hierarchy setup against pyamg's, and a digest of the result.

The four-shell sphere meshed by Gmsh (about one million tetrahedra; ``--mesh
structured`` for the structured sphere), ``sf.Model`` with its defaults. Over
``--repeat`` interleaved rounds (median (min .. max)): the preparation by
stage and in total, and pyamg's smoothed-aggregation setup (one BLAS thread,
coarsest level at most as large as ours) on the matrix grounded at node 0.
The digest of the prepared data (order, matrix, hierarchy, scalp, recovery)
shows that a faster preparation gives the same bits: compare it with the one
docs/benchmarks.md records for the default mesh.

    python bench/prepare.py              # the figures of record, on a quiet machine (pip install .[bench])
"""

import argparse
import hashlib

import numpy as np
import pyamg
from sphere import add_size_option, head_from_args
from threadpoolctl import threadpool_limits
from timing import Rounds, load_text, timed

import stimfield as sf
from stimfield.amg import COARSE_SIZE


def digest(*arrays):
    d = hashlib.sha1()
    for a in arrays:
        a = np.ascontiguousarray(np.asarray(a))
        d.update(f"{a.dtype}{a.shape}".encode())
        d.update(a.tobytes())
    return d.hexdigest()[:12]


def prepared_digests(model):
    """Digest per prepared piece of ``model``."""
    asm, h, scalp, rec = model.assembly, model.solver.hierarchy, model.scalp, model.recovery
    out = {"order": digest(asm.node_order, asm.tet_order, asm.tets_host),
           "matrix": digest(asm.matrix.indptr, asm.matrix.indices, asm.matrix.data, *asm.pattern),
           "hierarchy": digest(*[x for lv in h.levels for x in (lv.a.data, lv.a.indices, lv.dinv, lv.p.data,
                                                                 lv.p.indices, lv.r.data)], h.coarse_inverse),
           "scalp": digest(scalp.tris, scalp.normals)}
    if rec is not None:
        hpr = [rec.pptr, rec.pidx, rec.status] if rec.method == "hpr" else []
        out["recovery"] = digest(rec.slot_node, rec.slot_of_corner, rec.sptr, rec.sidx, *hpr, rec.w)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_size_option(parser)
    parser.add_argument("--repeat", type=int, default=3, help="interleaved rounds (3)")
    args = parser.parse_args()

    print(load_text())
    head, label = head_from_args(args)
    print(f"{label}: {head.n_tet} tetrahedra, {head.n_nodes} nodes; sf.Model defaults on the CPU build")
    rounds = Rounds()
    for r in range(args.repeat):
        model, wall = timed(lambda: sf.Model(head, backend="cpu"))
        rounds.add("total", wall)
        for stage, seconds in model.prepare_times.items():
            rounds.add(stage, seconds)
        grounded = model.assembly.matrix[1:, 1:].tocsr()
        with threadpool_limits(limits=1):
            ml, t = timed(lambda: pyamg.smoothed_aggregation_solver(grounded, max_coarse=COARSE_SIZE))
        rounds.add("pyamg smoothed aggregation setup", t)
        if r == 0:
            digests = prepared_digests(model)
            levels = (len(model.solver.hierarchy), len(ml.levels))
        del model, ml
        print(f"  round {r + 1} of {args.repeat} done ({load_text()})", flush=True)

    print(f"\npreparation, median (min .. max) over {args.repeat} rounds: {rounds.text('total')}   [target <= 3 s]")
    for stage in list(rounds.times)[1:-1]:
        print(f"  {stage:<12} {rounds.text(stage)}")
    print(f"hierarchy ({levels[0]} levels) / pyamg smoothed aggregation setup ({levels[1]} levels, "
          f"{rounds.text('pyamg smoothed aggregation setup')}): "
          f"{rounds.ratio_text('hierarchy', 'pyamg smoothed aggregation setup')}   [target <= 1.0x]")
    print("digest of the prepared data: " + ", ".join(f"{k} {v}" for k, v in digests.items()))
    print(load_text())


if __name__ == "__main__":
    main()
