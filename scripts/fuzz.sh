#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build/fuzz (or $QEL_BUILD_DIR) and runs
# each for SECONDS (default 60), starting from its seed corpus under fuzz/corpus/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   e.g. scripts/fuzz.sh 5, scripts/fuzz.sh 600 pincer
# TARGET names drop the fuzz_ prefix (bake_c ... bake_tsx, line_marker, pincer); all by
# default. QEL_FUZZ_JOBS targets run at once (default 1). New inputs found go to
# <build>/fuzz-work/<target>/corpus, crashes to <build>/fuzz-work/<target>/. Exits
# non-zero when any target crashes, times out or runs out of memory.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
SECONDS_EACH="${1:-60}"
[[ "$SECONDS_EACH" =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2; }
shift || true
BUILD="${QEL_BUILD_DIR:-build/fuzz}"
JOBS="${QEL_FUZZ_JOBS:-1}"

command -v clang++ >/dev/null || { echo "clang++ not found: run scripts/setup.sh" >&2; exit 1; }
CC=clang CXX=clang++ QEL_BUILD_DIR="$BUILD" bash scripts/build.sh \
  -DQEL_FUZZ=ON -DQEL_BUILD_PYTHON=OFF -DQEL_BUILD_TESTS=OFF
grep -q '^QEL_FUZZ:BOOL=ON' "$BUILD/CMakeCache.txt" || {
  echo "$BUILD was configured without -DQEL_FUZZ=ON: remove it or pick another QEL_BUILD_DIR" >&2
  exit 1
}

if [[ $# -gt 0 ]]; then
  TARGETS=("$@")
else
  TARGETS=()
  for dir in fuzz/corpus/*/; do TARGETS+=("$(basename "$dir")"); done
fi

run_one() {
  local target="$1" work="$BUILD/fuzz-work/$1"
  local binary="$BUILD/fuzz/fuzz_$target"
  [[ -x "$binary" ]] || { echo "$target: no such fuzz target ($binary)" >&2; return 1; }
  local dict=()
  [[ -f "fuzz/dict/$target.dict" ]] && dict=(-dict="fuzz/dict/$target.dict")
  mkdir -p "$work/corpus"
  if "$binary" -max_total_time="$SECONDS_EACH" -timeout=25 -rss_limit_mb=2048 -max_len=8192 \
      "${dict[@]}" -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" \
      "fuzz/corpus/$target" >"$work/log" 2>&1; then
    echo "$target: ok, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" |
      grep -o '[0-9]*$') runs, $(grep -E '^#[0-9]+.*(DONE|cov:)' "$work/log" | tail -1 |
      grep -oE 'cov: [0-9]+ ft: [0-9]+')"
  else
    echo "$target: FAILED (log: $work/log)" >&2
    grep -E 'ERROR|SUMMARY|Test unit written|==[0-9]+==' "$work/log" | head -20 >&2
    return 1
  fi
}

failed=0
running=0
for target in "${TARGETS[@]}"; do
  if [[ "$JOBS" -le 1 ]]; then
    run_one "$target" || failed=1
    continue
  fi
  if [[ "$running" -ge "$JOBS" ]]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$target" &
  running=$((running + 1))
done
while [[ "$running" -gt 0 ]]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
