"""Short form of the fuzz run (tests/fuzz.py): randomised valid and invalid calls of every entry point end
without a crash, with the expected exceptions, without live runtime allocations and with a flat resident set."""

import warnings

from fuzz import Fuzzer, report, under_sanitizer


def test_fuzz_short(cpu):
    result = Fuzzer(cpu, seed=20261216, temporaries=True).run(600, check_rss=not under_sanitizer())
    assert not result["failures"], report(result)
    if result["uncovered"]:
        warnings.warn("the fuzz has no generator for " + ", ".join(result["uncovered"]))
