"""Wall-clock timing shared by the benchmarks."""

import os
import time

import numpy as np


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


class Rounds:
    """Seconds of named figures over interleaved rounds: every figure is timed once per round, so a burst of
    load on the shared machine hits the figures of one round alike and the per-round ratios stay fair."""

    def __init__(self):
        self.times = {}

    def add(self, name, seconds):
        self.times.setdefault(name, []).append(seconds)

    def __contains__(self, name):
        return name in self.times

    def median(self, name):
        return float(np.median(self.times[name]))

    def text(self, name, scale=1.0, unit="s", digits=3):
        """Median (min .. max) of ``name`` times ``scale``."""
        t = np.asarray(self.times[name]) * scale
        return f"{np.median(t):.{digits}f} {unit} ({t.min():.{digits}f} .. {t.max():.{digits}f})"

    def ratio_text(self, mine, peer, scale=1.0, unit="x", digits=2):
        """The per-round ratios ``mine`` / ``peer`` (times ``scale``): median (min .. max)."""
        n = min(len(self.times[mine]), len(self.times[peer]))
        r = np.asarray(self.times[mine][:n]) / np.asarray(self.times[peer][:n]) * scale
        return f"{np.median(r):.{digits}f}{unit} ({r.min():.{digits}f} .. {r.max():.{digits}f})"


def load_text():
    """The load averages over 1, 5 and 15 minutes and the core count: printed beside every benchmark's figures."""
    return "load average {:.2f} {:.2f} {:.2f} on {} cores".format(*os.getloadavg(), os.cpu_count())
