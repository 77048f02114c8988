"""The CI check of kernel resources: reads cuobjdump's listing strictly and
fails on stack or local memory outside the allow-list."""
import importlib.util
import pathlib
import stat
import sys

import pytest

_PATH = pathlib.Path(__file__).parents[2] / "scripts" / "check_kernel_resources.py"
_spec = importlib.util.spec_from_file_location("check_kernel_resources", _PATH)
ckr = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = ckr  # dataclasses look their module up
_spec.loader.exec_module(ckr)

HEADER = """
Fatbin elf code:
================
arch = {arch}
code version = [1,8]
host = linux
compile_size = 64bit

Resource usage:
 Common:
  GLOBAL:0
"""
PLAIN = " Function _Z5plainPfi:\n  REG:20 STACK:0 SHARED:0 LOCAL:0 CONSTANT[0]:368 TEXTURE:0 SURFACE:0 SAMPLER:0\n"
STACKED = " Function _Z7stackedPfi:\n  REG:46 STACK:64 SHARED:0 LOCAL:0 CONSTANT[0]:448 TEXTURE:0 SURFACE:0 SAMPLER:0\n"
LOCAL = " Function _Z5localPfi:\n  REG:30 STACK:0 SHARED:128 LOCAL:16 CONSTANT[0]:368\n"


PTX = """
Fatbin ptx code:
================
arch = sm_120
code version = [9,0]
host = linux
compile_size = 64bit
compressed
ptxasOptions = 
"""


def listing(*sections):
    return "".join(HEADER.format(arch=arch) + body for arch, body in sections) + PTX


def failures(text, allow="", archs=()):
    usages = ckr.parse_listing(text)
    names = ckr.demangle(sorted({u.kernel for u in usages}))
    return ckr.check(usages, ckr.parse_allow_list(allow), names, list(archs))


@pytest.mark.parametrize(
    "text, allow, archs, expected",
    [
        (listing(("sm_75", PLAIN), ("sm_90", PLAIN)), "", ["sm_75", "sm_90"], []),
        (listing(("sm_75", PLAIN), ("sm_90", STACKED)), "", [], ["stacked on sm_90: STACK 64 bytes"]),
        (listing(("sm_80", LOCAL + PLAIN)), "", [], ["local on sm_80: LOCAL 16 bytes"]),
        (listing(("sm_75", STACKED), ("sm_90", STACKED)), "stacked | needs a frame", [], []),
        (listing(("sm_75", STACKED)), "_Z7stackedPfi | by symbol", [], []),
        (listing(("sm_75", PLAIN)), "plain | not needed", [], ["allow-list entry 'plain' matches no kernel"]),
        (listing(("sm_75", PLAIN)), "", ["sm_75", "sm_120"], ["no kernel listed for sm_120"]),
    ],
    ids=["clean", "stack", "local", "allowed-by-name", "allowed-by-symbol", "stale-entry", "missing-arch"],
)
def test_check_finds_forbidden_resources(text, allow, archs, expected):
    found = failures(text, allow, archs)
    assert len(found) == len(expected)
    for got, want in zip(found, expected):
        assert got.startswith(want)


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "no kernel"),
        (HEADER.format(arch="sm_75"), "no kernel"),
        (HEADER.format(arch="sm_75") + " Function _Z1fv:", "ends before"),
        (listing(("sm_75", " Function _Z1fv:\n Function _Z1gv:\n")), "expected the values"),
        (listing(("sm_75", " Function _Z1fv:\n  REG:4 STACK:0 SHARED:0\n")), "lacks LOCAL"),
        (listing(("sm_75", PLAIN + "  something else\n")), "unknown line"),
        (PLAIN, "before any architecture"),
    ],
    ids=["empty", "no-function", "truncated", "no-values", "missing-key", "unknown-line", "no-arch"],
)
def test_unreadable_listing_is_an_error(text, message):
    with pytest.raises(ckr.ListingError, match=message):
        ckr.parse_listing(text)


@pytest.mark.parametrize("line", ["kernel_without_reason", "kernel |", "| reason only"])
def test_allow_entry_needs_name_and_reason(line):
    with pytest.raises(ckr.ListingError, match="allow-list line 1"):
        ckr.parse_allow_list(line)


def test_demangled_short_names():
    assert ckr.short_name("void k<(anonymous namespace)::A, true>(int const*, int)") == "k<A, true>"
    assert ckr.short_name("void cub::CUB_300001_SM_750::detail::EmptyKernel<void>()") == (
        "cub::CUB_300001::detail::EmptyKernel<void>"
    )


@pytest.mark.parametrize(
    "output, code, status",
    [(listing(("sm_75", PLAIN)), 0, 0), (listing(("sm_75", STACKED)), 0, 1), ("", 0, 2), ("", 1, 2)],
    ids=["pass", "stack", "empty-output", "tool-failure"],
)
def test_exit_status(tmp_path, output, code, status):
    (tmp_path / "listing.txt").write_text(output)
    tool = tmp_path / "cuobjdump"
    tool.write_text(f"#!/bin/sh\ncat {tmp_path / 'listing.txt'}\nexit {code}\n")
    tool.chmod(tool.stat().st_mode | stat.S_IEXEC)
    assert ckr.main(["--cuobjdump", str(tool), "binary.so"]) == status
