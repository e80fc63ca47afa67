#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time on its corpus.
#   fuzz/run.sh [seconds per target, default 60]
# New findings land in build/fuzz/artifacts/; a minimised crasher goes into the target's
# corpus folder for good once fixed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
secs="${1:-60}"
cxx="${ZVT_FUZZ_CXX:-clang++-16}"
cc="${ZVT_FUZZ_CC:-clang-16}"
build="$root/build/fuzz"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$build"

mkdir -p "$build/artifacts"
status=0
for target in sealed_frame_fuzz media_body_fuzz rtc_text_fuzz; do
  corpus="$here/corpus/${target%_fuzz}"
  work="$build/corpus/${target%_fuzz}"  # grows while fuzzing; the checked-in seeds stay small
  mkdir -p "$work"
  echo "fuzz: $target for ${secs}s"
  if ! "$build/$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$build/artifacts/$target-" "$work" "$corpus"; then
    echo "fuzz: $target found a failure; see $build/artifacts" >&2
    status=1
  fi
done
exit $status
