#!/usr/bin/env bash
# Installs the benchmark corpora and peers; idempotent. Corpora land in bench/corpora/ (git-ignored).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
PKGS=(linux-source-6.1 libboost1.81-dev llvm-14-dev golang-1.19-src openjdk-17-source rust-src
      gtk-sharp2-examples universal-ctags unzip xz-utils)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
C=bench/corpora
mkdir -p "$C"
if [[ ! -d $C/linux ]]; then
  tar -C "$C" -xJf /usr/src/linux-source-6.1.tar.xz
  mv "$C"/linux-source-6.1 "$C"/linux
fi
if [[ ! -d $C/jdk ]]; then
  mkdir -p "$C"/jdk && unzip -q -o /usr/lib/jvm/openjdk-17/lib/src.zip -d "$C"/jdk
fi
if [[ ! -f $C/npm/package-lock.json ]]; then
  mkdir -p "$C"/npm
  cp bench/corpus-package.json "$C"/npm/package.json
  (cd "$C"/npm && npm install --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
fi
