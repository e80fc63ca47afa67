#!/usr/bin/env bash
# Builds zvt and runs it in the foreground with its defaults (extra arguments are passed on).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVT_BUILD_TESTS=OFF -DZVT_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target zvt
exec build/release/zvt/zvt "$@"
