#!/usr/bin/env bash
# Runs the whole suite against CPU-only builds instrumented by the sanitizers:
#  1. AddressSanitizer and UndefinedBehaviorSanitizer: the C++ tests of the
#     runtime layer, then pytest (build installed in build/asan, not into
#     site-packages). Arguments go to this pytest run.
#  2. ThreadSanitizer (fiber switches annotated): the C++ tests of the runtime
#     layer, then runs from two Python threads at once (build/tsan).
# Every optional test dependency is installed first, so that no test is
# skipped for a missing package.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/env.sh

install_build_tools
# The package's dependencies and its test extra, as pyproject.toml lists them.
mapfile -t deps < <("$PYTHON" - <<'PY'
import tomllib
project = tomllib.load(open("pyproject.toml", "rb"))["project"]
print("\n".join(project["dependencies"] + project["optional-dependencies"]["test"]))
PY
)
"$PYTHON" -m pip install -q "${deps[@]}"
# The interpreter itself, not a launcher script (a pyenv shim is one): the
# sanitizer runtimes are preloaded into it, and a preloaded ThreadSanitizer
# does not survive a shell.
python_exe=$("$PYTHON" -c 'import sys; print(sys.executable)')

# --- AddressSanitizer and UndefinedBehaviorSanitizer -------------------------
"$PYTHON" -m pip install -q --no-build-isolation --no-deps --upgrade --target build/asan \
  -C build-dir=build/asan-build -C cmake.define.STIMFIELD_SANITIZE=ON .

export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S tests/simt -B build/simt-asan -DCMAKE_BUILD_TYPE=Debug -DSTIMFIELD_SANITIZE=ON >/dev/null
cmake --build build/simt-asan --parallel
ctest --test-dir build/simt-asan --output-on-failure

# The interpreter is not instrumented, so the sanitizer runtimes are preloaded.
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
PYTHONPATH="$PWD/build/asan" LD_PRELOAD="$preload" "$python_exe" -m pytest "$@"
unset ASAN_OPTIONS UBSAN_OPTIONS

# --- ThreadSanitizer ------------------------------------------------------------
"$PYTHON" -m pip install -q --no-build-isolation --no-deps --upgrade --target build/tsan \
  -C build-dir=build/tsan-build -C cmake.define.STIMFIELD_TSAN=ON \
  -C cmake.build-type=RelWithDebInfo -C install.strip=false .  # symbols and lines in the reports

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
cmake -S tests/simt -B build/simt-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTIMFIELD_TSAN=ON >/dev/null
cmake --build build/simt-tsan --parallel
ctest --test-dir build/simt-tsan --output-on-failure

# Two models running at once on two Python threads, and the other tests of the
# runtime from Python: every kernel, stream worker and fiber switch they reach
# runs instrumented. -s: a report goes straight to the terminal (the sanitizer
# ends the process before pytest would show captured output).
PYTHONPATH="$PWD/build/tsan" LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" "$python_exe" -m pytest -q -s \
  tests/native/test_runtime.py
