"""The whole caller pipeline on the CPU build: preparation once, then placements through Model.run.

The four-shell sphere (``--brain-layers 24``: about 944,000 tetrahedra), a
figure-of-eight coil (2 x 200 dipoles) and ``--placements`` placements spread
over the upper half of the sphere, in blocks of eight. Prints the preparation
time per stage, the time per placement per stage, the solver iterations and
the peak memory of the process; the peer, measured in the same run, is the
same pipeline with one placement per block (``--singles`` of the placements
one at a time), so the ratio is what the blocks of eight gain.

With ``--growth-peer LAYERS`` the same placements also run, in blocks of eight,
on a smaller sphere (19 layers: about 511,000 tetrahedra), and the run prints
how the time per placement grows with the tetrahedra, also scaled to a
doubling of them (ratio ** (log 2 / log of the tetrahedra ratio)).

Run with ``python bench/pipeline.py [--brain-layers 24] [--placements 64] [--growth-peer 19]``.
"""

import argparse
import math
import resource
import time

import numpy as np

import stimfield as sf
from stimfield import example


def hemisphere_placements(count, distance=0.005, seed=0):
    """``count`` placements over the upper half of the sphere, handles in random tangent directions."""
    rng = np.random.default_rng(seed)
    polar = np.arccos(rng.uniform(0.2, 1.0, count))
    azimuth = rng.uniform(0.0, 2 * np.pi, count)
    radial = np.stack([np.sin(polar) * np.cos(azimuth), np.sin(polar) * np.sin(azimuth), np.cos(polar)], axis=1)
    handles = np.cross(radial, rng.normal(size=(count, 3)))
    return sf.Placements(example.RADII_MM[-1] * 1e-3 * radial, handles, distance)


def peak_memory_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0  # kilobytes on Linux


def per_placement(times, count):
    return {stage: seconds / count for stage, seconds in times.items()}


def print_stages(title, times, unit="s"):
    total = sum(times.values())
    print(f"{title}: {total:.3f} {unit}")
    for stage, seconds in times.items():
        print(f"  {stage:<12} {seconds:9.3f} {unit}  {100 * seconds / total:5.1f} %")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--brain-layers", type=int, default=24,
                        help="element layers across the brain radius (24: about one million tetrahedra)")
    parser.add_argument("--placements", type=int, default=64)
    parser.add_argument("--singles", type=int, default=8, help="placements run one at a time for the peer (0: no peer)")
    parser.add_argument("--recovery", choices=("none", "spr", "hpr"), default="hpr")
    parser.add_argument("--patches", choices=("cross", "tissue"), default="cross")
    parser.add_argument("--tolerance", type=float, default=1e-6)
    parser.add_argument("--growth-peer", type=int, default=0, metavar="LAYERS",
                        help="also run on a sphere of LAYERS brain layers and print the growth (0: not)")
    args = parser.parse_args()

    head = example.sphere_head(args.brain_layers)
    print(f"four-shell sphere, {args.brain_layers} brain layers: {head.n_tet} tetrahedra, {head.n_nodes} nodes; "
          f"figure-of-eight coil, {args.placements} placements, recovery {args.recovery} ({args.patches}), "
          f"tolerance {args.tolerance:.0e}, CPU build")
    start = time.perf_counter()
    model = sf.Model(head, backend="cpu", recovery=args.recovery, patches=args.patches, tolerance=args.tolerance)
    print_stages(f"preparation ({time.perf_counter() - start:.1f} s wall)", model.prepare_times)
    print(f"  hierarchy: {len(model.solver.hierarchy)} levels, operator complexity "
          f"{model.solver.hierarchy.operator_complexity:.3f}")
    print(f"peak memory after preparation: {peak_memory_mb():.0f} MB")

    coil = sf.figure_of_eight()
    placements = hemisphere_placements(args.placements)
    start = time.perf_counter()
    result = model.run(coil, placements, fields="none", progress=False)
    wall = time.perf_counter() - start
    failed = int((~result.ok).sum())
    print_stages(f"per placement, blocks of 8 ({wall:.1f} s wall for {len(placements)}, {failed} failed)",
                 per_placement(result.times, len(placements)))
    print(f"  solver iterations per placement: mean {result.iterations.mean():.1f}, "
          f"range {result.iterations.min()} .. {result.iterations.max()}")
    print(f"peak memory: {peak_memory_mb():.0f} MB")

    block_time = wall / len(placements)
    if args.singles > 0:
        singles = placements[:args.singles]
        start = time.perf_counter()
        for i in range(len(singles)):
            model.run(coil, singles[i], fields="none", progress=False)
        single_time = (time.perf_counter() - start) / len(singles)
        print(f"peer, one placement at a time ({len(singles)} placements): {single_time:.3f} s per placement")
        print(f"ratio (blocks of 8 / one at a time, time per placement): {block_time / single_time:.2f}x")
    if args.growth_peer:
        del model
        growth(args, head.n_tet, block_time, coil, placements)


def growth(args, n_tet, block_time, coil, placements):
    """The same placements on a smaller sphere: time per placement against the tetrahedra."""
    head = example.sphere_head(args.growth_peer)
    model = sf.Model(head, backend="cpu", recovery=args.recovery, patches=args.patches, tolerance=args.tolerance)
    start = time.perf_counter()
    result = model.run(coil, placements, fields="none", progress=False)
    peer_time = (time.perf_counter() - start) / len(placements)
    print_stages(f"growth peer, {args.growth_peer} brain layers ({head.n_tet} tetrahedra), per placement",
                 per_placement(result.times, len(placements)))
    print(f"  solver iterations per placement: mean {result.iterations.mean():.1f}")
    size, ratio = n_tet / head.n_tet, block_time / peer_time
    print(f"growth: {size:.2f}x the tetrahedra take {ratio:.2f}x the time per placement "
          f"({block_time:.3f} s against {peer_time:.3f} s); for 2x the tetrahedra "
          f"{ratio ** (math.log(2) / math.log(size)):.2f}x   [target <= 2.2x]")


if __name__ == "__main__":
    main()
