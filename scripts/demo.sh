#!/usr/bin/env bash
# The main job: set up, build, then index a tree and answer questions about it.
#   bash scripts/demo.sh [DIRECTORY] [NAME]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
exec .venv/bin/python scripts/demo.py "$@"
