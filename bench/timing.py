"""Wall-clock timing shared by the benchmarks."""

import time


def best_time(fn, repeat=1, sync=None):
    """Best wall time of fn() over `repeat` runs.

    `sync` (for example the device synchronisation) runs before the clock starts
    and again before it stops, so work that fn() queues is counted and work
    queued earlier is not.
    """
    best = float("inf")
    for _ in range(repeat):
        if sync is not None:
            sync()
        t0 = time.perf_counter()
        fn()
        if sync is not None:
            sync()
        best = min(best, time.perf_counter() - t0)
    return best


def timed(fn):
    """fn()'s result and the wall time of that one call."""
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def interleaved(fns, repeat, sync=None):
    """Wall times of each of the named callables {name: fn}, run in turn `repeat` times.

    Runs alternate between the contenders, so that a change in the machine's load
    during the run falls on all of them alike. Returns {name: [seconds, ...]}.
    """
    times = {name: [] for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
            times[name].append(best_time(fn, 1, sync))
    return times
