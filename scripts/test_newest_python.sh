#!/usr/bin/env bash
# Builds the CPU variant for the newest Python present (3.12 or later) in a
# venv of its own under build/ and runs pytest with it, so that what only newer
# interpreters do (the module's multiple-interpreters slot, for one) is
# exercised. Skips with a message when there is no such interpreter.
# Arguments go to pytest.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/env.sh

newest=$(newest_python)
if [ -z "$newest" ]; then
  echo "no Python 3.12 or newer found: the newest-interpreter tests are skipped"
  exit 0
fi
version=$("$newest" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv=build/venv-py$version
[ -x "$venv/bin/python" ] || "$newest" -m venv "$venv"
PYTHON=$PWD/$venv/bin/python
echo "Python $version ($newest): CPU build and tests in $venv"

install_build_tools
"$PYTHON" -m pip install -q --no-build-isolation -C cmake.define.STIMFIELD_CUDA=OFF ".[test]"
"$PYTHON" -m pytest -q "$@"
