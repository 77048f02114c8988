"""The README's examples run verbatim, in order, on the sample head, in a fresh folder.

Snippets are the code blocks between ``<!-- snippet:python -->`` or ``<!-- snippet:shell -->`` and
``<!-- /snippet -->``. Shell snippets run in bash with ``stimfield`` on the PATH (this checkout's package),
Python snippets in a fresh interpreter; both with no GPU visible, so the CPU build runs them.
"""

import ast
import csv
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import stimfield
from stimfield.sample import conductivity

pytest.importorskip("meshio")
pytest.importorskip("matplotlib")  # the command-line example draws pictures

README = Path(__file__).resolve().parents[2] / "README.md"
SNIPPET = re.compile(r"<!-- snippet:(python|shell) -->\n(.*?)\n<!-- /snippet -->", re.DOTALL)


def snippets():
    return [(kind, textwrap.dedent(body).strip("\n") + "\n") for kind, body in SNIPPET.findall(README.read_text())]


def test_the_readme_marks_its_examples_and_uses_the_samples_conductivities():
    kinds = [kind for kind, _ in snippets()]
    assert kinds[0] == "shell" and "python" in kinds and kinds.count("shell") >= 2
    assert "stimfield sample sample" in snippets()[0][1]
    tables = re.findall(r"\{1: [^}]*\}", "".join(body for kind, body in snippets() if kind == "python"))
    assert tables and all(ast.literal_eval(t) == conductivity() for t in tables)


def test_readme_snippets_run_on_the_sample_head(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    shim = bin_dir / "stimfield"
    shim.write_text(f'#!/bin/sh\nexec "{sys.executable}" -m stimfield "$@"\n')
    shim.chmod(0o755)
    package_root = str(Path(stimfield.__file__).resolve().parents[1])
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}", CUDA_VISIBLE_DEVICES="",
               MPLBACKEND="Agg",
               PYTHONPATH=os.pathsep.join(p for p in (package_root, os.environ.get("PYTHONPATH")) if p))
    work = tmp_path / "work"
    work.mkdir()
    for number, (kind, code) in enumerate(snippets()):
        command = ["bash", "-euo", "pipefail", "-c", code] if kind == "shell" else [sys.executable, "-c", code]
        done = subprocess.run(command, cwd=work, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        assert done.returncode == 0, f"README snippet {number} ({kind}) failed:\n{code}\n{done.stdout}\n{done.stderr}"
    assert (work / "placement0.msh").is_file()
    assert textwrap.indent((work / "sample" / "tissues.csv").read_text(), " " * 6) in README.read_text()  # as shown
    run = work / "run1"
    with open(run / "summary.csv", newline="") as f:
        assert [row["status"] for row in csv.DictReader(f)] == ["ok"] * 5
    assert len(list(run.glob("*.png"))) == 5
