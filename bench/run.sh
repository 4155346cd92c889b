#!/usr/bin/env bash
# Installs the corpora (bench/setup.sh), builds the benchmark build (build/bench) and
# prints the benchmark table; arguments go to bench/run.py (e.g. --only python,go).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash bench/setup.sh
QEL_BUILD_DIR=build/bench bash scripts/build.sh -DQEL_BUILD_BENCH=ON
exec .venv/bin/python bench/run.py "$@"
