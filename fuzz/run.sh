#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time on its corpus.
#   fuzz/run.sh [seconds per target, default 60] [target ...]   (default: every target)
# ZVT_FUZZ_BUDGET (seconds) caps the whole run: each target then gets at most the budget
# shared out over the targets, and never less than 5 s, so adding targets does not lengthen
# the test command. Every target first replays its whole corpus.
# New findings land in build/fuzz/artifacts/; a minimised crasher goes into the target's
# corpus folder for good once fixed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
secs="${1:-60}"
shift || true
cxx="${ZVT_FUZZ_CXX:-clang++-16}"
cc="${ZVT_FUZZ_CC:-clang-16}"
build="$root/build/fuzz"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets <"$build/targets.txt"
fi
cmake --build "$build" --target "${targets[@]}"

if [ -n "${ZVT_FUZZ_BUDGET:-}" ]; then
  share=$(( ZVT_FUZZ_BUDGET / ${#targets[@]} ))
  [ "$share" -lt 5 ] && share=5
  [ "$share" -lt "$secs" ] && secs=$share
fi

mkdir -p "$build/artifacts"
status=0
for target in "${targets[@]}"; do
  corpus="$here/corpus/${target%_fuzz}"
  work="$build/corpus/${target%_fuzz}"  # grows while fuzzing; the checked-in seeds stay small
  mkdir -p "$work"
  echo "fuzz: $target for ${secs}s"
  if ! "$build/$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$build/artifacts/$target-" "$work" "$corpus" 2>"$build/$target.log"; then
    tail -n 60 "$build/$target.log" >&2
    echo "fuzz: $target found a failure; see $build/artifacts" >&2
    status=1
  else
    # The coverage reached and the runs made.
    echo "  $(grep -E '^#[0-9]+' "$build/$target.log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [^ ]+' || true)" \
      "$(grep -oE '^Done [0-9]+ runs' "$build/$target.log" || true)"
  fi
done
exit $status
