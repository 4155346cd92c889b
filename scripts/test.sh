#!/usr/bin/env bash
# Set-up, build, then every C++ (ctest) and Python (pytest) test; non-zero on any failure.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR="${QEL_BUILD_DIR:-build}"
JOBS="$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
# Exit status 5 (nothing collected) is a failure too: there must be tests.
QEL_BUILD_DIR="$BUILD_DIR" .venv/bin/python -m pytest tests/python -q
