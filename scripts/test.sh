#!/usr/bin/env bash
# Set-up, build, then every test; non-zero on any failure.
#   bash scripts/test.sh           everything: C++ (ctest) and Python (pytest) tests, then
#                                  the C++ tests again under ASan+UBSan and under TSan, then
#                                  a few seconds of every fuzz target
#   bash scripts/test.sh --quick   the plain build's C++ and Python tests only
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
QUICK=0
[[ "${1:-}" == "--quick" ]] && QUICK=1

bash scripts/setup.sh
JOBS="$(nproc)"
BUILD_DIR="${QEL_BUILD_DIR:-build}"

echo "== build and test ($BUILD_DIR)"
bash scripts/build.sh
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
# pytest's exit status 5 (nothing collected) fails this script too.
QEL_BUILD_DIR="$BUILD_DIR" .venv/bin/python -m pytest tests/python -q

((QUICK)) && exit 0

# Sanitizer builds instrument our own code and tests; the grammars stay as they are.
for san in address thread; do
  dir="build/san-$san"
  echo "== C++ tests under -DQEL_SANITIZE=$san ($dir)"
  QEL_BUILD_DIR="$dir" bash scripts/build.sh -DQEL_SANITIZE="$san" -DQEL_BUILD_PYTHON=OFF >/dev/null
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  TSAN_OPTIONS=halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
done

echo "== fuzz targets, 5 seconds each (build/fuzz)"
QEL_FUZZ_JOBS="$JOBS" bash scripts/fuzz.sh 5
