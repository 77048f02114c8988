"""The whole caller pipeline on the CPU build against the pipeline a user would assemble from libraries.

The four-shell sphere meshed by Gmsh (about one million tetrahedra; ``--mesh
structured`` for the structured sphere), a figure-of-eight coil (2 x 200
dipoles) and ``--placements`` placements spread over the upper half of the
sphere. Prints the load average, the preparation time per stage, the resident
memory after preparation (and what the model holds once the allocator's free
heap is given back) and its peak during the run (``fields="none"``), and,
over ``--repeat`` interleaved rounds (median (min .. max)), the time per
placement of ``Model.run`` (blocks of eight) against the library peer of
bench/peer_pipeline.py (NumPy/SciPy assembly, numba or NumPy dA/dt, PARDISO
SPD factorised once) on the first ``--peer-placements`` of the placements.

``--singles N`` also runs N placements one at a time (what the blocks of
eight gain). With ``--growth-peer SIZE`` the same placements also run on a
smaller mesh (Gmsh element size in mm, or brain layers for the structured
sphere), and the run prints how the time per placement grows with the
tetrahedra, also scaled to a doubling of them.

The figures of record, on a quiet machine: ``python bench/pipeline.py --growth-peer 3.4``
(pip install .[bench]; meshes are cached in build/bench-meshes).
"""

import argparse
import ctypes
import gc
import math
import time

import numpy as np
from peer_pipeline import LibraryPipeline, dadt_engine
from sphere import add_size_option, gmsh_sphere_head
from timing import Rounds, load_text, timed

import stimfield as sf
from stimfield import example
from stimfield.backend import get_backend


def hemisphere_placements(count, distance=0.005, seed=0):
    """``count`` placements over the upper half of the sphere, handles in random tangent directions."""
    rng = np.random.default_rng(seed)
    polar = np.arccos(rng.uniform(0.2, 1.0, count))
    azimuth = rng.uniform(0.0, 2 * np.pi, count)
    radial = np.stack([np.sin(polar) * np.cos(azimuth), np.sin(polar) * np.sin(azimuth), np.cos(polar)], axis=1)
    handles = np.cross(radial, rng.normal(size=(count, 3)))
    return sf.Placements(example.RADII_MM[-1] * 1e-3 * radial, handles, distance)


def memory_mb():
    """(resident, peak resident) MB of this process, from /proc/self/status."""
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) / 1024.0
    return fields["VmRSS"], fields["VmHWM"]


def trim_heap():
    """Have the C allocator give the free memory of its heap back to the system (glibc's malloc_trim); False
    elsewhere. What stays resident is what the process holds, not blocks it freed and may reuse."""
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        return False
    return True


def reset_peak_memory():
    """Restart the peak resident memory from the current one (Linux: clear_refs 5); False when not allowed."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def per_placement(times, count):
    return {stage: seconds / count for stage, seconds in times.items()}


def print_stages(title, times, unit="s"):
    total = sum(times.values())
    print(f"{title}: {total:.3f} {unit}")
    for stage, seconds in times.items():
        print(f"  {stage:<12} {seconds:9.3f} {unit}  {100 * seconds / total:5.1f} %")


def head_for(args, size):
    """The HeadMesh of the chosen sphere at ``size`` (mm for Gmsh, brain layers for the structured one)."""
    if args.mesh == "gmsh":
        return gmsh_sphere_head(size), f"four-shell sphere meshed by Gmsh at {size:g} mm"
    return example.sphere_head(int(size)), f"four-shell sphere, {int(size)} brain layers"


def run_peer(peer, coil, frames, didt):
    """The library peer over placed coils in blocks of eight; the brain's largest |E| per placement."""
    largest = []
    for lo in range(0, len(frames), 8):
        out, _, _ = peer.run_block([coil.transformed(f) for f in frames[lo:lo + 8]], didt)
        largest.extend(out[:, 0])
    return np.array(largest)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_size_option(parser)
    parser.add_argument("--placements", type=int, default=64)
    parser.add_argument("--peer-placements", type=int, default=16,
                        help="placements (from the first) that the library peer runs (0: no peer)")
    parser.add_argument("--repeat", type=int, default=3, help="interleaved rounds (3)")
    parser.add_argument("--singles", type=int, default=0, help="placements also run one at a time (0: none)")
    parser.add_argument("--recovery", choices=("none", "spr", "hpr"), default="hpr")
    parser.add_argument("--patches", choices=("cross", "tissue", "interface"), default="tissue")
    parser.add_argument("--tolerance", type=float, default=1e-4)
    parser.add_argument("--growth-peer", type=float, default=0, metavar="SIZE",
                        help="also run on a smaller mesh (Gmsh size in mm, or brain layers) and print the growth")
    args = parser.parse_args()

    print(load_text())
    head, label = head_for(args, args.size_mm if args.mesh == "gmsh" else args.brain_layers)
    print(f"{label}: {head.n_tet} tetrahedra, {head.n_nodes} nodes; figure-of-eight coil, {args.placements} "
          f"placements, recovery {args.recovery} ({args.patches}), tolerance {args.tolerance:.0e}, CPU build "
          f"({get_backend('cpu').runtime.worker_threads()} worker threads)")
    rss_before, _ = memory_mb()
    start = time.perf_counter()
    model = sf.Model(head, backend="cpu", recovery=args.recovery, patches=args.patches, tolerance=args.tolerance)
    print_stages(f"preparation ({time.perf_counter() - start:.1f} s wall)", model.prepare_times)
    print(f"  hierarchy: {len(model.solver.hierarchy)} levels, operator complexity "
          f"{model.solver.hierarchy.operator_complexity:.3f}")

    coil = sf.figure_of_eight()
    placements = hemisphere_placements(args.placements)
    gc.collect()  # garbage of the preparation is no part of what the model holds
    rss_prepared, peak_prepared = memory_mb()
    held = memory_mb()[0] if trim_heap() else None
    reset = reset_peak_memory()
    result, wall = timed(lambda: model.run(coil, placements, fields="none", progress=False))
    rss_run, peak_run = memory_mb()
    print(f"memory (resident, MB): mesh loaded {rss_before:.0f}; after preparation {rss_prepared:.0f} "
          f"(peak while preparing {peak_prepared:.0f}); peak during the run {peak_run:.0f}"
          f"{'' if reset else ' (peak not reset: includes the preparation)'}; after it {rss_run:.0f}; "
          f"peak during the run / after preparation = {peak_run / rss_prepared:.2f}x   [target <= 1.2x]")
    if held is not None:
        print(f"  held by the model (after preparation, the allocator's free heap given back) {held:.0f}; "
              f"peak during the run / held = {peak_run / held:.2f}x")
    failed = int((~result.ok).sum())
    print_stages(f"per placement, blocks of 8, first round ({wall:.1f} s wall for {len(placements)}, "
                 f"{failed} failed)", per_placement(result.times, len(placements)))
    print(f"  solver iterations per placement: mean {result.iterations.mean():.1f}, "
          f"range {result.iterations.min()} .. {result.iterations.max()}")

    rounds = Rounds()
    rounds.add("ours", wall / len(placements))
    peer = None
    if args.peer_placements > 0:
        threads = get_backend("cpu").runtime.worker_threads()
        print(f"library peer: dA/dt by {dadt_engine(threads)}; PARDISO SPD factorised once")
        peer, t_peer_setup = timed(lambda: LibraryPipeline(head.nodes_m, head.tets, head.sigma, head.tags))
        frames = result.frames[:args.peer_placements]
        run_peer(peer, coil, frames[:1], example.DIDT)  # compiles the numba loop
        print(f"  peer preparation (gradients, matrix, factorisation): {t_peer_setup:.1f} s, against ours "
              f"{sum(model.prepare_times.values()):.1f} s")
    for r in range(args.repeat):
        if r > 0:
            rounds.add("ours", timed(lambda: model.run(coil, placements, fields="none", progress=False))[1]
                       / len(placements))
        if peer is not None:
            largest, t = timed(lambda: run_peer(peer, coil, frames, example.DIDT))
            rounds.add("peer", t / len(frames))
        print(f"  round {r + 1} of {args.repeat} done ({load_text()})", flush=True)
    print(f"\nseconds per placement over {args.repeat} interleaved rounds: Model.run (blocks of 8) "
          f"{rounds.text('ours')}")
    if peer is not None:
        ours_brain = result.summaries["max_magnitude"][:len(frames), 0]
        print(f"  library peer {rounds.text('peer')}; ratio (ours / peer) {rounds.ratio_text('ours', 'peer')}"
              f"   [target <= 0.25x]")
        print(f"  (largest |E| in the brain, peer (element field) / ours (recovered): median "
              f"{np.median(largest / ours_brain):.3f})")
        del peer

    block_time = rounds.median("ours")
    if args.singles > 0:
        singles = placements[:args.singles]
        start = time.perf_counter()
        for i in range(len(singles)):
            model.run(coil, singles[i], fields="none", progress=False)
        single_time = (time.perf_counter() - start) / len(singles)
        print(f"one placement at a time ({len(singles)} placements): {single_time:.3f} s per placement; "
              f"blocks of 8 / one at a time: {block_time / single_time:.2f}x")
    if args.growth_peer:
        del model
        growth(args, head.n_tet, block_time, coil, placements)
    print(load_text())


def growth(args, n_tet, block_time, coil, placements):
    """The same placements on a smaller mesh: time per placement against the tetrahedra."""
    head, label = head_for(args, args.growth_peer)
    model = sf.Model(head, backend="cpu", recovery=args.recovery, patches=args.patches, tolerance=args.tolerance)
    result, wall = timed(lambda: model.run(coil, placements, fields="none", progress=False))
    peer_time = wall / len(placements)
    print_stages(f"growth peer, {label} ({head.n_tet} tetrahedra), per placement",
                 per_placement(result.times, len(placements)))
    print(f"  solver iterations per placement: mean {result.iterations.mean():.1f}")
    size, ratio = n_tet / head.n_tet, block_time / peer_time
    print(f"growth: {size:.2f}x the tetrahedra take {ratio:.2f}x the time per placement "
          f"({block_time:.3f} s against {peer_time:.3f} s); for 2x the tetrahedra "
          f"{ratio ** (math.log(2) / math.log(size)):.2f}x   [target <= 2.05x]")


if __name__ == "__main__":
    main()
