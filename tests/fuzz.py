"""Randomised calls of every entry point of the CPU build of _solver_ext (the functions and the methods of
NativeVCycle and PcgAmgSolver).

Each call takes the valid arguments of one function on a small mesh and
applies one random change: none, the empty mesh, NaN and infinities in the
float inputs, a wrong dtype, a wrong number of dimensions, a non-contiguous
array, an output shorter than what the call writes, a list of the wrong
length, a tetrahedron array with 3 or 5 columns, an optional argument left out
or given empty, a misuse of the solver (no rows, a short column or value
array, a zero iteration limit, a right-hand side of another length, three or
a zero column, a preconditioner of another size or not finalized), or an
injected failure of a runtime operation. Calls go to the legacy stream or to
one of two created streams, and the host synchronises every few calls.

Every outcome is checked: the change's expected exception (or success), no
kernel fault, no runtime allocation left live after a synchronisation, and a
flat resident set once the first tenth of the calls has warmed the caches.
With temporaries on, a call's inputs are also passed as copies that are
dropped at once, and its outputs must equal, bit for bit, those of the same
call with the inputs kept alive.

    python tests/fuzz.py --calls 10000 [--seed S] [--no-temporaries]

A pytest test runs a short form; under the sanitizer build the resident-set
check is left off (the allocator's quarantine grows by design).
"""

import argparse
import os
import sys
from collections import Counter

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dlpack_cuda import empty_with_null_data  # noqa: E402
from entry_points import Mesh, valid_calls, vcycle  # noqa: E402

# Release operations are left out of the injection: their failures are
# ignored by design and leave the resource held, which the leak check would
# then report.
# Operations the stateless entry points call; an injection picks one of them four times in five.
USED = ("cudaMalloc", "cudaMallocAsync", "cudaMemcpyAsync", "cudaMemsetAsync", "cudaStreamSynchronize",
        "cudaLaunchKernel", "cudaGetLastError", "cudaGetDevice", "cudaDeviceGetAttribute")
RELEASES = {"cudaFree", "cudaFreeAsync", "cudaFreeHost", "cudaStreamDestroy", "cudaEventDestroy",
            "cudaGraphExecDestroy", "cudaGraphDestroy"}
# Outputs whose length sets the number of rows a call writes: a shorter one is a smaller valid call.
SIZING_OUTPUTS = {("rhs_assemble", "b"), ("rhs_assemble_staged", "b"), ("rhs_assemble_staged_block", "b_block")}
OPTIONAL = {"spr_weights": ("slot_node", "is_boundary", "n_fallback"), "place_transforms": ("handles",),
            "PcgAmgSolver.solve_mixed": ("x0",), "PcgAmgSolver.solve_mixed_block": ("X0",)}
# Methods that build a new hierarchy take no stream; they run on a new object each time.
BUILDERS = ("NativeVCycle.add_level", "NativeVCycle.set_coarse")
OTHER_DTYPE = {np.dtype(np.int32): np.int64, np.dtype(np.float32): np.float64, np.dtype(np.float64): np.float32}


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def under_sanitizer():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def _copy(v):
    if isinstance(v, list):
        return [a.copy() for a in v]
    return v.copy() if isinstance(v, np.ndarray) else v


def _arrays(args, names=None):
    """(name, list position or None, array) for every array argument."""
    for name, v in args.items():
        if names is not None and name not in names:
            continue
        if isinstance(v, list):
            yield from ((name, j, a) for j, a in enumerate(v))
        elif isinstance(v, np.ndarray):
            yield name, None, v


def _replace(args, name, j, new):
    if j is None:
        args[name] = new
    else:
        args[name] = [new if i == j else a for i, a in enumerate(args[name])]


class Fuzzer:
    def __init__(self, cpu, seed=0, temporaries=False):
        self.cpu, self.rt = cpu, cpu.runtime
        self.rng = np.random.default_rng(seed)
        self.temporaries = temporaries
        mesh, empty = Mesh(), Mesh(empty=True)
        self.calls = {k: valid_calls(mesh, np.random.default_rng(seed + k), k=k) for k in range(1, 9)}
        self.empty_calls = {k: valid_calls(empty, np.random.default_rng(seed + k), k=k) for k in range(1, 9)}
        self.names = sorted(self.calls[1])
        public = {n for n in dir(cpu) if not n.startswith("_") and callable(getattr(cpu, n)) and n != "runtime"}
        self.uncovered = sorted(public - {name.split(".")[0] for name in self.names})
        # One hierarchy serves every apply; its block buffers are grown to the widest block before the
        # allocation count is taken.
        self.vcycle = vcycle(cpu, mesh)
        for kb in (2, 4, 8):
            self.vcycle.apply_block(np.zeros((mesh.n_nodes, kb), np.float32), np.zeros((mesh.n_nodes, kb), np.float32))
        # One solver of the hierarchy's matrix serves every solve; its block buffers are grown to the widest
        # block before the allocation count is taken. Two preconditioners it must refuse: another size, and
        # one never finalized.
        self.solver = cpu.PcgAmgSolver(**self.calls[1]["PcgAmgSolver"][0])
        self.solver.solve_mixed_block(self.vcycle, np.ones((mesh.n_nodes, 8)), np.zeros((mesh.n_nodes, 8)), 1e-6, 30,
                                      0)
        self.other_pcs = [vcycle(cpu, Mesh(n=1)), cpu.NativeVCycle()]
        self.injectable = [op for op in self.rt.injectable_operations() if op not in RELEASES]
        self.outcomes = Counter()
        self.per_entry_point = Counter()
        self.failures = []
        self.pending = []  # arguments of calls not yet synchronised
        self.references = []  # (outputs kept, outputs of the same call with kept inputs)
        self.streams = [0, self.rt.stream_create(False), self.rt.stream_create(True)]

    # -- changes: each returns the exception types the call may end in (empty: it must succeed; NoneType
    # among them: it may succeed), or None when it does not apply to the function --------------------------

    def _valid(self, fn, args, outputs):
        return ()

    def _empty_mesh(self, fn, args, outputs):
        """The same call on the mesh without nodes or tetrahedra: nothing to do, and it succeeds."""
        k = len(next((v for v in args.values() if isinstance(v, list)), [None]))
        if fn not in self.empty_calls[k]:
            return None
        args.update({name: _copy(v) for name, v in self.empty_calls[k][fn][0].items()})
        return ()

    def _nan(self, fn, args, outputs):
        floats = [(n, j, a) for n, j, a in _arrays(args) if n not in outputs and a.dtype.kind == "f" and a.size]
        for name, j, a in floats:
            bad = a.copy()
            mask = self.rng.random(a.shape) < 0.3
            bad[mask] = self.rng.choice([np.nan, np.inf, -np.inf], size=int(mask.sum()))
            _replace(args, name, j, bad)
        for name in ("didt", "mu0_4pi"):
            if name in args and self.rng.random() < 0.5:
                args[name] = float("nan")
        return ()

    def _pick(self, args):
        found = list(_arrays(args))
        return found[self.rng.integers(len(found))]

    def _dtype(self, fn, args, outputs):
        name, j, a = self._pick(args)
        _replace(args, name, j, a.astype(OTHER_DTYPE[a.dtype]))
        return (TypeError,)

    def _ndim(self, fn, args, outputs):
        name, j, a = self._pick(args)
        _replace(args, name, j, a.reshape(a.shape + (1,)))
        return (TypeError,)

    def _strided(self, fn, args, outputs):
        """Every second row of a wider array; with one row that is still contiguous and must be accepted."""
        name, j, a = self._pick(args)
        gappy = np.repeat(a, 2, axis=0)[::2]
        _replace(args, name, j, gappy)
        return (type(None),) if gappy.flags.c_contiguous else (TypeError,)

    def _short_output(self, fn, args, outputs):
        if not outputs:
            return None
        name, j, a = self._shuffled(list(_arrays(args, outputs)))[0]
        cut = int(self.rng.integers(1, 129))
        _replace(args, name, j, a[: max(a.shape[0] - cut, 0)].copy())
        if (fn, name) in SIZING_OUTPUTS:
            return (ValueError, type(None))
        return (ValueError,)

    def _list_length(self, fn, args, outputs):
        lists = [n for n, v in args.items() if isinstance(v, list)]
        if not lists:
            return None
        name = lists[self.rng.integers(len(lists))]
        v = args[name]
        args[name] = v[:-1] if self.rng.random() < 0.5 else v + [v[0].copy()] * (9 - len(v))
        return (ValueError,)

    def _tet_columns(self, fn, args, outputs):
        if "tet_nodes" not in args:
            return None
        t = args["tet_nodes"]
        cols = int(self.rng.choice([3, 5]))
        args["tet_nodes"] = np.ascontiguousarray(np.resize(t, (len(t), cols)) if cols == 5 else t[:, :3])
        return (ValueError,)

    def _optional(self, fn, args, outputs):
        if fn not in OPTIONAL:
            return None
        name = self.rng.choice(OPTIONAL[fn])
        if self.rng.random() < 0.5 or fn == "place_transforms":
            args[name] = None
            if name == "handles":
                args["degenerate"] = None if self.rng.random() < 0.5 else args["degenerate"]
            return ()
        # Given but empty, half of the time with a null data pointer (which only a vector can have).
        like = args[name]
        null_data = like.ndim == 1 and self.rng.random() < 0.5
        empty = np.zeros((0,) + like.shape[1:], like.dtype)
        args[name] = empty_with_null_data(like.dtype, "cpu") if null_data else empty
        return (ValueError,)

    def _solver_misuse(self, fn, args, outputs):
        """One of the solver's refused calls; None for other entry points."""
        if not fn.startswith("PcgAmgSolver"):
            return None

        def change(name, make):
            return lambda: args.__setitem__(name, make(args[name]))

        def three_columns():
            for name in ("B", "X", "X0"):
                if args[name] is not None:
                    args[name] = np.resize(args[name], (len(args[name]), 3))

        def zero_column():
            args["B"] = args["B"].copy()
            args["B"][:, self.rng.integers(args["B"].shape[1])] = 0.0

        wrong_pc = (lambda: args.__setitem__("preconditioner", self.other_pcs[self.rng.integers(2)]), RuntimeError)
        no_iters = (change("max_iters", lambda v: 0), ValueError)
        cases = {
            "PcgAmgSolver": [(change("row_ptr", lambda a: a[:1].copy()), ValueError),
                             (change("col_idx", lambda a: a[:-1].copy()), ValueError)],
            "PcgAmgSolver.update_values": [(change("values", lambda a: np.append(a, 1.0)), ValueError),
                                           (change("values", lambda a: a[:-1].copy()), ValueError)],
            "PcgAmgSolver.solve_mixed": [wrong_pc, no_iters, (change("b", lambda a: np.append(a, 1.0)), ValueError)],
            "PcgAmgSolver.solve_mixed_block": [wrong_pc, no_iters, (zero_column, ValueError),
                                               (three_columns, ValueError)],
        }[fn]
        apply, error = cases[self.rng.integers(len(cases))]
        apply()
        return (error,)

    def _inject(self, fn, args, outputs):
        ops = USED if self.rng.random() < 0.8 else self.injectable
        op = ops[self.rng.integers(len(ops))]
        self.rt.inject_failure(op, int(self.rng.integers(1, 4)), int(self.rng.choice([2, 98, 700])))
        return (RuntimeError, type(None))

    CHANGES = ("_valid", "_empty_mesh", "_nan", "_dtype", "_ndim", "_strided", "_short_output", "_list_length",
               "_tet_columns", "_optional", "_solver_misuse", "_inject")

    def _shuffled(self, items):
        return [items[i] for i in self.rng.permutation(len(items))]

    # -- running --------------------------------------------------------------------------------------------

    def _sync(self):
        self.rt.clear_injected_failures()
        try:
            self.rt.device_synchronize()
        except RuntimeError as exc:
            self.failures.append(f"device_synchronize: {exc}")
        fault = self.rt.last_fault()
        if fault:
            self.failures.append(f"kernel fault: {fault}")
            self.rt.clear_fault()
        self.rt.get_last_error()
        for kept, reference in self.references:
            for a, b in zip(kept, reference):
                if a.tobytes() != b.tobytes():
                    self.failures.append("a call with temporary inputs wrote other bits than with kept inputs")
                    break
        self.references.clear()
        self.pending.clear()

    def _call(self, fn, args, stream):
        if fn in BUILDERS:
            getattr(self.cpu.NativeVCycle(), fn.split(".")[1])(**args)
        elif fn == "PcgAmgSolver":
            self.cpu.PcgAmgSolver(**args)
        elif fn.startswith("PcgAmgSolver."):
            # The shared solver's calls go to the V-cycles' stream: a solve joins only its caller's stream,
            # and its preconditioner must not run a V-cycle of its own at the same time.
            method = fn.split(".")[1]
            if method != "update_values":
                args = {"preconditioner": self.vcycle, **args}
            getattr(self.solver, method)(**args, stream=self.streams[1])
        elif fn.startswith("NativeVCycle."):
            # V-cycles of one hierarchy must not overlap: they all go to one stream.
            getattr(self.vcycle, fn.split(".")[1])(**args, stream=self.streams[1])
        else:
            getattr(self.cpu, fn)(**args, stream=stream)

    def one(self, i):
        k = int(self.rng.integers(1, 9))
        fn = self.names[self.rng.integers(len(self.names))]
        base, outputs = self.calls[k][fn]
        args = {name: _copy(v) for name, v in base.items()}
        expected = None
        while expected is None:
            change = self.CHANGES[self.rng.integers(len(self.CHANGES))]
            expected = getattr(self, change)(fn, args, outputs)
        stream = self.streams[self.rng.integers(len(self.streams))]
        outcome = "ok"
        try:
            self._call(fn, args, stream)
        except Exception as exc:  # noqa: BLE001 - every outcome is classified below
            outcome = type(exc).__name__
            if not isinstance(exc, tuple(t for t in expected if t is not type(None))):
                self.failures.append(f"call {i}: {fn} {change}: {outcome}: {exc}")
        else:
            if expected and type(None) not in expected:
                self.failures.append(f"call {i}: {fn} {change}: succeeded, expected {expected}")
        self.rt.clear_injected_failures()
        # An unchecked launch that an injection failed leaves its error for the next checked call.
        if self.rt.get_last_error() and change != "_inject":
            self.failures.append(f"call {i}: {fn} {change}: left a runtime error behind")
        self.outcomes[(change, outcome)] += 1
        self.per_entry_point[fn] += 1
        self.pending.append(args)
        if self.temporaries and change in ("_valid", "_empty_mesh", "_nan") and outcome == "ok":
            self._with_temporaries(fn, args, outputs, stream)

    def _with_temporaries(self, fn, args, outputs, stream):
        """The same call again with every input a copy that is dropped as soon as the call returns."""
        kept = {name: _copy(args[name]) for name in outputs}
        for name in kept:
            for a in kept[name] if isinstance(kept[name], list) else [kept[name]]:
                if a is not None:
                    a.fill(0)
        call = {name: (kept[name] if name in outputs else _copy(v)) for name, v in args.items()}
        self._call(fn, call, stream)
        del call
        self.references.append(([a for _, _, a in _arrays(kept)], [a for _, _, a in _arrays(args, outputs)]))
        self.pending.append(kept)
        # Once more with the outputs dropped too: the work must still write into live memory.
        self._call(fn, {name: _copy(v) for name, v in args.items()}, stream)

    def run(self, calls, rss_slack=64 << 20, check_rss=True):
        self._sync()
        live = live_start = self.rt.live_allocations()
        warm = max(calls // 10, 1)
        rss_warm = None
        for i in range(calls):
            self.one(i)
            if self.rng.random() < 0.2 or i == calls - 1:
                self._sync()
                now = self.rt.live_allocations()
                if now != live:
                    self.failures.append(f"after call {i}: {now} live allocations, {live} at the start")
                    live = now
            if i == warm:
                rss_warm = _rss_bytes()
        for s in self.streams[1:]:
            self.rt.stream_destroy(s)
        self.streams = [0]
        rss_end = _rss_bytes()
        if check_rss and rss_warm is not None and rss_end - rss_warm > rss_slack:
            self.failures.append(f"resident set grew by {(rss_end - rss_warm) >> 20} MiB after warm-up")
        return dict(calls=calls, failures=self.failures, outcomes=self.outcomes, per_entry_point=self.per_entry_point,
                    uncovered=self.uncovered, live_start=live_start, live_end=self.rt.live_allocations(),
                    rss_warm=rss_warm, rss_end=rss_end)


def report(result):
    lines = [f"{result['calls']} calls"]
    by_change = Counter()
    for (change, outcome), n in sorted(result["outcomes"].items()):
        by_change[change] += n
        lines.append(f"  {change[1:]:<13} {outcome:<13} {n}")
    if result["rss_warm"] is not None:
        lines.append(f"resident set: {result['rss_warm'] >> 20} MiB after warm-up, {result['rss_end'] >> 20} MiB at "
                     f"the end")
    per = result["per_entry_point"]
    lines.append(f"{len(per)} entry points, {min(per.values())} to {max(per.values())} calls each")
    lines.append(f"live runtime allocations: {result['live_start']} at the start (the shared hierarchy's and "
                 f"solver's), {result['live_end']} at the end")
    if result["uncovered"]:
        lines.append("entry points without a generator: " + ", ".join(result["uncovered"]))
    lines.append(f"{len(result['failures'])} failures")
    lines += ["  " + f for f in result["failures"][:50]]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--temporaries", action=argparse.BooleanOptionalAction, default=True,
                        help="also pass the arguments as temporaries dropped at once (default: on)")
    opts = parser.parse_args()
    import stimfield.cpu as cpu

    check_rss = not under_sanitizer()
    if not check_rss:
        print("sanitizer build: the resident-set check is off")
    result = Fuzzer(cpu, opts.seed, opts.temporaries).run(opts.calls, check_rss=check_rss)
    print(report(result))
    return 1 if result["failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
