#!/usr/bin/env bash
# Sets up stimfield and runs every test: installs the package with its test
# extras, builds and runs the C++ tests of the CPU runtime layer, then pytest
# (last, so that its summary closes the output). Arguments go to pytest.
#
# The CUDA variant is built when nvcc is present, here for a narrowed
# architecture list (STIMFIELD_CUDA_ARCHITECTURES overrides it); its tests
# only convert and validate arguments, so no GPU is needed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/env.sh

install_build_tools
archs=${STIMFIELD_CUDA_ARCHITECTURES:-75-real;120}
"$PYTHON" -m pip install -q --no-build-isolation \
  -C cmake.define.STIMFIELD_CUDA=AUTO -C "cmake.define.STIMFIELD_CUDA_ARCHITECTURES=$archs" ".[test]"

if [ -f tests/simt/CMakeLists.txt ]; then
  cmake -S tests/simt -B build/simt -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
  cmake --build build/simt --parallel
  ctest --test-dir build/simt --output-on-failure
fi

if have_nvcc; then
  export STIMFIELD_REQUIRE_CUDA=1  # the CUDA build must be there, not skipped
fi
"$PYTHON" -m pytest "$@"
