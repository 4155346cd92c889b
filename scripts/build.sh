#!/usr/bin/env bash
# Configures and builds into build/ (or $QEL_BUILD_DIR); extra arguments go to CMake.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD_DIR="${QEL_BUILD_DIR:-build}"
PY="$ROOT/.venv/bin/python"
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPYBIND11_FINDPYTHON=ON -DPython_EXECUTABLE="$PY" \
    -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" "$@" >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$(nproc)"
# Make the default build's module importable from the virtual environment;
# side builds (sanitizers, experiments) are reached through PYTHONPATH instead.
[[ -n "${QEL_BUILD_DIR:-}" ]] && exit 0
SITE="$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
echo "$(cd "$BUILD_DIR" && pwd)" > "$SITE/qel-build.pth"
