#!/usr/bin/env bash
# Builds zvt for release and packages it as build/pkg/zvt_<version>_amd64.deb (the version is
# the program's own stamp), checked by lintian and packaging/check-deb.sh. The Release build
# lives in build/pkg-build; --clean removes it afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
clean=""
for a in "$@"; do
  case "$a" in
    --clean) clean=1 ;;
    *) echo "usage: scripts/package.sh [--clean]" >&2; exit 2 ;;
  esac
done
scripts/setup.sh
cmake -S . -B build/pkg-build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZVT_BUILD_TESTS=OFF -DZVT_BUILD_BENCH=OFF >/dev/null
cmake --build build/pkg-build --target zvt_deb
if [ -n "$clean" ]; then rm -rf build/pkg-build; fi
