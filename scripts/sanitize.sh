#!/usr/bin/env bash
# Runs the whole suite against a CPU-only build instrumented with
# AddressSanitizer and UndefinedBehaviorSanitizer: the C++ tests of the runtime
# layer, then pytest. The build goes to build/asan (installed there, not into
# site-packages). Arguments go to pytest.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/env.sh

install_build_tools
"$PYTHON" -m pip install -q numpy pytest scipy
"$PYTHON" -m pip install -q --no-build-isolation --no-deps --upgrade --target build/asan \
  -C build-dir=build/asan-build -C cmake.define.STIMFIELD_SANITIZE=ON .

export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S tests/simt -B build/simt-asan -DCMAKE_BUILD_TYPE=Debug -DSTIMFIELD_SANITIZE=ON >/dev/null
cmake --build build/simt-asan --parallel
ctest --test-dir build/simt-asan --output-on-failure

# The interpreter is not instrumented, so the sanitizer runtimes are preloaded.
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
PYTHONPATH="$PWD/build/asan" LD_PRELOAD="$preload" "$PYTHON" -m pytest "$@"
