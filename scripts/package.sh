#!/usr/bin/env bash
# Builds zvt for release and packages it as build/pkg/zvt_<version>_amd64.deb (the version is
# the program's own stamp), checked by lintian and packaging/check-deb.sh. The Release build
# lives in build/pkg-build; --clean removes it afterwards. --portable also links the program
# statically (build/portable) and packs build/pkg/zvt-<version>-linux-amd64.tar.gz with its
# SHA-256, checked by packaging/check-portable.sh. ZVT_PKG_OUT names another folder than
# build/pkg for both (CI builds them there while the tests run).
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p "${ZVT_PKG_OUT:=build/pkg}"
out="$(cd "$ZVT_PKG_OUT" && pwd)"
clean=""
portable=""
for a in "$@"; do
  case "$a" in
    --clean) clean=1 ;;
    --portable) portable=1 ;;
    *) echo "usage: scripts/package.sh [--portable] [--clean]" >&2; exit 2 ;;
  esac
done
scripts/setup.sh
cmake -S . -B build/pkg-build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZVT_BUILD_TESTS=OFF -DZVT_BUILD_BENCH=OFF \
  -DZVT_PKG_OUT="$out" >/dev/null
cmake --build build/pkg-build --target zvt_deb
if [ -n "$portable" ]; then
  # Only the program differs; the modules are the Release build's.
  cmake -S . -B build/portable -G Ninja -DCMAKE_BUILD_TYPE=Release -DZVT_PORTABLE=ON -DZVT_BUILD_TESTS=OFF -DZVT_BUILD_BENCH=OFF >/dev/null
  cmake --build build/portable --target zvt
  packaging/portable.sh build/portable/zvt/zvt build/pkg-build/zvt "$out"
  packaging/check-portable.sh "$out"
fi
if [ -n "$clean" ]; then rm -rf build/pkg-build build/portable; fi
