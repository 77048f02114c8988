"""The accuracy report: on two small layered spheres the errors fall at about the expected orders."""

import csv

import pytest

from stimfield.accuracy import choose_tolerance, fit_orders
from stimfield.cli import main

pytest.importorskip("matplotlib")


def test_validate_command_reports_falling_errors_at_the_expected_orders(tmp_path, capsys):
    assert main(["validate", "--sizes", "16", "11", "--coils", "dipole", "--fields", "element", "spr", "hpr",
                 "--out", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    assert "| dipole | fitted order |" in out
    assert {p.name for p in tmp_path.iterdir()} == {"accuracy.md", "accuracy.csv", "convergence.png"}
    rows = [dict(r, h_mm=float(r["h_mm"]), l2=float(r["l2"])) for r in csv.DictReader(open(tmp_path / "accuracy.csv"))]
    assert len(rows) == 6
    by = {(r["field"], float(r["size_mm"])): r["l2"] for r in rows}
    for field in ("element", "spr", "hpr"):
        assert by[field, 11.0] < by[field, 16.0]
        assert by["element", 11.0] > by[field, 11.0] or field == "element"  # recovery helps
    orders = fit_orders(rows)
    # P1 elements: the element field converges at order 1, the recovered fields faster (about 1.5 to 2 here).
    assert 0.6 < orders["dipole", "element"] < 1.5
    assert 1.2 < orders["dipole", "spr"] < 3.0
    assert 1.2 < orders["dipole", "hpr"] < 3.0


def test_the_loosest_tolerance_within_one_percent_is_chosen():
    errors = {1e-2: (0.30, 0.20), 1e-4: (0.1005, 0.0502), 1e-6: (0.1001, 0.0506), 1e-10: (0.1, 0.05)}
    rows = [{"tolerance": t, "field": f, "l2": e} for t, pair in errors.items() for f, e in zip(("a", "b"), pair)]
    # 1e-4 is within 1 % for both fields; 1e-6 is not for field b (1.2 %), which must not matter.
    assert choose_tolerance(rows) == 1e-4
