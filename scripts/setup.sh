#!/usr/bin/env bash
# Installs everything qel needs to build and test; quick when all is already there.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

die() { echo "setup: $*" >&2; exit 1; }

# --- Debian packages -------------------------------------------------------
APT_PACKAGES=(cmake g++ ninja-build ccache nlohmann-json3-dev libgtest-dev clang libclang-rt-14-dev)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  command -v apt-get >/dev/null || die "missing packages ${missing[*]} and no apt-get to install them"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# --- CPython 3.13 and the virtual environment ------------------------------
PY313=""
for cand in /root/.pyenv/versions/3.13.*/bin/python3.13 "$HOME"/.pyenv/versions/3.13.*/bin/python3.13 \
            "$(command -v python3.13 || true)"; do
  [[ -n "$cand" && -x "$cand" ]] && { PY313="$cand"; break; }
done
[[ -n "$PY313" ]] || die "CPython 3.13 not found: install it (for instance 'pyenv install 3.13') so that python3.13 is on PATH or under ~/.pyenv/versions/3.13.*"

REQS="pybind11==2.13.6 pytest>=8 scikit-build-core>=0.10"
STAMP=.venv/.qel-requirements
if [[ ! -x .venv/bin/python ]] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then
  rm -rf .venv
  "$PY313" -m venv .venv
fi
if [[ ! -f "$STAMP" || "$(cat "$STAMP")" != "$REQS" ]]; then
  .venv/bin/python -m pip install -q --disable-pip-version-check $REQS
  echo "$REQS" > "$STAMP"
fi

# --- tree-sitter C sources from npm ----------------------------------------
command -v npm >/dev/null || die "npm not found: install Node.js and npm (Debian: apt-get install npm)"
TP=third_party
if [[ ! -f $TP/node_modules/.package-lock.json || $TP/package-lock.json -nt $TP/node_modules/.package-lock.json ]]; then
  (cd $TP && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
