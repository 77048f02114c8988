#!/usr/bin/env python3
"""Prints the resource usage of every kernel in a CUDA binary and fails on stack
or local memory.

Runs `cuobjdump --dump-resource-usage` on each binary, prints one row per
kernel (registers per architecture, the largest stack, local and shared sizes
over the architectures) and exits non-zero when a kernel has a nonzero stack
frame or local memory on any architecture, unless the allow-list names it
with a reason. Register spills live in the stack frame, so a spilling kernel
fails through its stack size.

The listing is read strictly: a failed cuobjdump run, a binary without
kernels, a missing architecture, a kernel record without its REG, STACK,
SHARED and LOCAL values or a line of unknown form is an error, never a pass.

Allow-list format: one kernel per line, "<name> | <reason>"; the name is the
mangled symbol, the demangled signature, or the demangled name without its
parameter list (for example "rhs_corner_block_kernel" or "kernel<4>").
Blank lines and lines starting with # are ignored. Every entry needs a reason
and must match a kernel of the binaries.
"""
from __future__ import annotations

import argparse
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field

REQUIRED = ("REG", "STACK", "SHARED", "LOCAL")
FORBIDDEN = ("STACK", "LOCAL")

_FUNCTION = re.compile(r"^\s*Function\s+(\S+)\s*:\s*$")
_ARCH = re.compile(r"^\s*arch\s*=\s*(sm_\w+)\s*$")
_PAIR = re.compile(r"([A-Z_]+(?:\[\d+\])?):(\d+)")
_VALUES = re.compile(r"^\s*(?:[A-Z_]+(?:\[\d+\])?:\d+\s*)+$")
_HEADER = re.compile(
    r"^\s*(?:|=+|Fatbin \w+ code:|Resource usage:|Common:|compressed|[a-zA-Z_ ]+\s*=.*)\s*$"
)


class ListingError(Exception):
    """The tool's output could not be read as a resource listing."""


@dataclass
class Usage:
    kernel: str  # mangled symbol
    arch: str
    values: dict[str, int]


@dataclass
class AllowEntry:
    name: str
    reason: str
    used: bool = field(default=False)


def parse_listing(text: str) -> list[Usage]:
    """Kernel records of a `cuobjdump --dump-resource-usage` listing."""
    usages: list[Usage] = []
    arch = None
    pending = None  # kernel whose value line is due next
    for number, line in enumerate(text.splitlines(), 1):
        if pending is not None:
            if not _VALUES.match(line):
                raise ListingError(f"line {number}: expected the values of {pending}, got {line!r}")
            values = {key: int(value) for key, value in _PAIR.findall(line)}
            missing = [key for key in REQUIRED if key not in values]
            if missing:
                raise ListingError(f"line {number}: {pending} lacks {', '.join(missing)}")
            usages.append(Usage(pending, arch, values))
            pending = None
            continue
        if m := _ARCH.match(line):
            arch = m[1]
        elif m := _FUNCTION.match(line):
            if arch is None:
                raise ListingError(f"line {number}: kernel {m[1]} before any architecture")
            pending = m[1]
        elif not (_HEADER.match(line) or _VALUES.match(line)):
            raise ListingError(f"line {number}: unknown line {line!r}")
    if pending is not None:
        raise ListingError(f"listing ends before the values of {pending}")
    if not usages:
        raise ListingError("the listing holds no kernel")
    return usages


def parse_allow_list(text: str) -> list[AllowEntry]:
    entries = []
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        name, sep, reason = line.partition("|")
        if not sep or not name.strip() or not reason.strip():
            raise ListingError(f"allow-list line {number}: expected '<kernel> | <reason>', got {raw!r}")
        entries.append(AllowEntry(name.strip(), reason.strip()))
    return entries


def demangle(symbols: list[str]) -> dict[str, str]:
    tool = shutil.which("c++filt")
    if not tool or not symbols:
        return {s: s for s in symbols}
    out = subprocess.run([tool], input="\n".join(symbols), capture_output=True, text=True, check=True).stdout
    names = out.splitlines()
    return dict(zip(symbols, names)) if len(names) == len(symbols) else {s: s for s in symbols}


def short_name(demangled: str) -> str:
    """The demangled name without its parameter list and return type."""
    name = demangled.replace("(anonymous namespace)::", "")
    depth = 0
    for i, ch in enumerate(name):
        depth += {"<": 1, ">": -1}.get(ch, 0)
        if ch == "(" and depth == 0:
            name = name[:i]
            break
    # CUB versions its namespace per architecture; one name serves them all.
    return re.sub(r"_SM_\d+", "", name.removeprefix("void "))


def shown(name: str, width: int = 72) -> str:
    """A name cut to the table's width."""
    return name if len(name) <= width else name[: width - 3] + "..."


def arch_key(arch: str) -> int:
    return int(re.sub(r"\D", "", arch) or 0)


def check(usages: list[Usage], allow: list[AllowEntry], names: dict[str, str], archs: list[str]) -> list[str]:
    """Failures: forbidden resources outside the allow-list, missing architectures, unused entries."""
    failures = []
    seen = {u.arch for u in usages}
    failures += [f"no kernel listed for {a}" for a in archs if a not in seen]
    for u in usages:
        bad = [f"{key} {u.values[key]}" for key in FORBIDDEN if u.values[key] != 0]
        if not bad:
            continue
        candidates = {u.kernel, names[u.kernel], short_name(names[u.kernel])}
        entry = next((e for e in allow if e.name in candidates), None)
        if entry:
            entry.used = True
        else:
            failures.append(f"{short_name(names[u.kernel])} on {u.arch}: {', '.join(bad)} bytes")
    failures += [f"allow-list entry {e.name!r} matches no kernel with stack or local memory" for e in allow if not e.used]
    return failures


def report(usages: list[Usage], names: dict[str, str]) -> str:
    archs = sorted({u.arch for u in usages}, key=arch_key)
    by_kernel: dict[str, dict[str, dict[str, int]]] = {}
    for u in usages:  # a kernel may come with several objects: keep the largest values
        mine = by_kernel.setdefault(short_name(names[u.kernel]), {}).setdefault(u.arch, dict.fromkeys(REQUIRED, 0))
        for key in REQUIRED:
            mine[key] = max(mine[key], u.values[key])
    rows = []
    for kernel, per_arch in by_kernel.items():
        regs = " ".join(f"{per_arch[a]['REG']:>4}" if a in per_arch else "   -" for a in archs)
        worst = {key: max(v[key] for v in per_arch.values()) for key in ("STACK", "LOCAL", "SHARED")}
        rows.append((shown(kernel), regs, worst))
    rows.sort()
    width = max(len(r[0]) for r in rows)
    head = " ".join(f"{a.removeprefix('sm_'):>4}" for a in archs)
    lines = [f"{'kernel':<{width}}  REG {head}  STACK  LOCAL  SHARED  (largest over the architectures)"]
    for name, regs, worst in rows:
        lines.append(f"{name:<{width}}      {regs}  {worst['STACK']:>5}  {worst['LOCAL']:>5}  {worst['SHARED']:>6}")
    maxima = {key: max(u.values[key] for u in usages) for key in REQUIRED}
    lines.append(
        f"{len(by_kernel)} kernels on {len(archs)} architecture(s) ({' '.join(archs)}); largest: "
        + ", ".join(f"{key} {maxima[key]}" for key in REQUIRED)
    )
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binaries", nargs="+", help="executables or shared libraries holding CUDA code")
    parser.add_argument("--cuobjdump", default="cuobjdump")
    parser.add_argument("--allow", help="allow-list file")
    parser.add_argument("--arch", action="append", default=[], help="an architecture that must be listed (sm_XX)")
    args = parser.parse_args(argv)
    try:
        usages = []
        for binary in args.binaries:
            run = subprocess.run([args.cuobjdump, "--dump-resource-usage", binary], capture_output=True, text=True)
            if run.returncode != 0:
                raise ListingError(f"cuobjdump failed on {binary} ({run.returncode}): {run.stderr.strip()}")
            usages += parse_listing(run.stdout)
        allow = []
        if args.allow:
            with open(args.allow, encoding="utf-8") as f:
                allow = parse_allow_list(f.read())
    except (ListingError, OSError) as exc:
        print(f"kernel resources: {exc}", file=sys.stderr)
        return 2
    names = demangle(sorted({u.kernel for u in usages}))
    print(report(usages, names))
    failures = check(usages, allow, names, args.arch)
    for e in allow:
        if e.used:
            print(f"allowed: {e.name}: {e.reason}")
    if failures:
        print("kernel resources: FAILED", *failures, sep="\n  ", file=sys.stderr)
        return 1
    print("kernel resources: no stack and no local memory")
    return 0


if __name__ == "__main__":
    sys.exit(main())
