# Sourced by the scripts: picks the interpreter, finds nvcc and installs the
# build tools that `pip install --no-build-isolation` needs.
PYTHON=${PYTHON:-python3}

if ! command -v nvcc >/dev/null 2>&1 && [ -z "${CUDACXX:-}" ] && [ -x /usr/local/cuda/bin/nvcc ]; then
  export CUDACXX=/usr/local/cuda/bin/nvcc
fi
have_nvcc() { [ -n "${CUDACXX:-}" ] || command -v nvcc >/dev/null 2>&1; }

install_build_tools() {
  local tools=("scikit-build-core>=0.10" "nanobind>=3.1,<3.2")
  # The system cmake is used when it is new enough.
  if ! "$PYTHON" - <<'PY'
import re, shutil, subprocess, sys
exe = shutil.which("cmake")
out = subprocess.run([exe, "--version"], capture_output=True, text=True).stdout if exe else ""
m = re.search(r"(\d+)\.(\d+)", out)
sys.exit(0 if m and (int(m[1]), int(m[2])) >= (3, 24) else 1)
PY
  then
    tools+=("cmake>=3.24")
  fi
  command -v ninja >/dev/null 2>&1 || tools+=(ninja)
  "$PYTHON" -m pip install -q "${tools[@]}"
}

# The newest interpreter of version 3.12 or later present on the machine (on
# PATH or installed by pyenv), or nothing. Names that do not run (a pyenv
# shim without that version selected) are skipped.
newest_python() {
  local best="" best_minor=11 exe minor candidates=()
  for minor in 19 18 17 16 15 14 13 12; do candidates+=("python3.$minor"); done
  if command -v pyenv >/dev/null 2>&1; then
    candidates+=("$(pyenv root)"/versions/3.*/bin/python3)
  fi
  for exe in "${candidates[@]}"; do
    minor=$("$exe" -c 'import sys; print(sys.version_info[1])' 2>/dev/null) || continue
    if [ "$minor" -gt "$best_minor" ]; then
      best=$(command -v "$exe")
      best_minor=$minor
    fi
  done
  echo "$best"
}
