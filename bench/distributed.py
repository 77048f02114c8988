"""Runs spread over a local Dask cluster against the same run in one process, on the CPU build.

The four-shell sphere (``--brain-layers 19``: about 500,000 tetrahedra), a
figure-of-eight coil and ``--placements`` placements over the upper half of
the sphere. The peer, measured in the same run, is ``Model.run`` in this
process on the model prepared here. Then, for each worker count in
``--workers``, a fresh LocalCluster (one thread per worker process) runs the
placements twice: cold (each worker prepares the model first) and warm (the
workers keep the model). Prints, per worker count: wall times, the speed-up
against the peer and against one worker, the preparation per worker, and the
scheduler's overhead per chunk: with one worker nothing overlaps, so the wall
time of the warm run less the time the worker spent running chunks, divided
by the number of chunks, is what each chunk costs besides its placements
(scheduling, sending the placements, returning summaries and the moment
partial, folding it in). Results are checked against the peer bit for bit.

Run with ``python bench/distributed.py [--brain-layers 19] [--placements 256] [--workers 1 2] [--chunk 32]``.
"""

import argparse
import os
import sys
import time

# This file's name hides Dask's package while its folder leads sys.path: look there last.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != _HERE] + [_HERE]

import numpy as np  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import stimfield as sf  # noqa: E402
from pipeline import hemisphere_placements  # noqa: E402
from stimfield import example  # noqa: E402


def same(a, b):
    return (all(np.array_equal(a.summaries[k], b.summaries[k], equal_nan=True) for k in a.summaries)
            and all(np.array_equal(a.moments[k], b.moments[k]) for k in ("mean", "std"))
            and np.array_equal(a.iterations, b.iterations) and list(a.status) == list(b.status))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--brain-layers", type=int, default=19,
                        help="element layers across the brain radius (19: about 500,000 tetrahedra)")
    parser.add_argument("--placements", type=int, default=256)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--chunk", type=int, default=None, help="placements per chunk (default: the run's own)")
    parser.add_argument("--recovery", choices=("none", "spr", "hpr"), default="hpr")
    args = parser.parse_args()

    head = example.sphere_head(args.brain_layers)
    coil = sf.figure_of_eight()
    placements = hemisphere_placements(args.placements)
    print(f"four-shell sphere, {args.brain_layers} brain layers: {head.n_tet} tetrahedra, {head.n_nodes} nodes; "
          f"figure-of-eight coil, {args.placements} placements, recovery {args.recovery}, CPU build")

    start = time.perf_counter()
    model = sf.Model(head, backend="cpu", recovery=args.recovery)
    prepare = time.perf_counter() - start
    start = time.perf_counter()
    peer = model.run(coil, placements, fields="none", progress=False)
    peer_wall = time.perf_counter() - start
    print(f"peer, one process: preparation {prepare:.2f} s, run {peer_wall:.2f} s "
          f"({peer_wall / args.placements:.3f} s per placement)")

    one_worker_wall = None
    for n_workers in args.workers:
        with LocalCluster(n_workers=n_workers, threads_per_worker=1, dashboard_address=":0") as cluster, \
                Client(cluster) as client:
            runs = {}
            for state in ("cold", "warm"):
                start = time.perf_counter()
                result = model.run(coil, placements, client=client, chunk=args.chunk, fields="none", progress=False)
                runs[state] = (time.perf_counter() - start, result)
                assert same(result, peer), f"{n_workers} workers, {state}: results differ from the one-process run"
        (cold, cold_result), (warm, warm_result) = runs["cold"], runs["warm"]
        report = warm_result.distributed
        workers = cold_result.distributed["workers"].values()
        prepares = [w["prepare_seconds"] for w in workers if w["prepares"]]
        busy = sum(w["seconds"] for w in report["workers"].values())
        print(f"{n_workers} worker(s), {report['chunks']} chunks of {report['chunk']}: "
              f"cold {cold:.2f} s, warm {warm:.2f} s; results equal the peer's bit for bit")
        print(f"  preparation per worker: {', '.join(f'{s:.2f} s' for s in prepares)} "
              f"(in this process {prepare:.2f} s)")
        print(f"  ratio (peer run / warm run): {peer_wall / warm:.2f}x")
        if n_workers == 1:
            one_worker_wall = warm
            print(f"  scheduler overhead per chunk: {(warm - busy) / report['chunks'] * 1e3:.1f} ms "
                  f"(warm wall {warm:.2f} s less {busy:.2f} s running chunks, over {report['chunks']} chunks)")
        elif one_worker_wall is not None:
            print(f"  speed-up against one worker (warm): {one_worker_wall / warm:.2f}x")


if __name__ == "__main__":
    main()
