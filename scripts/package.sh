#!/usr/bin/env bash
# Builds zvt and the desktop app for release and packages them as build/pkg/zvt_<version>_amd64.deb,
# zvt-desktop_<version>_amd64.deb (the remote-desktop modules) and orvane_<version>_amd64.deb (the
# version is the program's own stamp), checked by lintian and packaging/check-deb.sh. The Release
# build lives in build/pkg-build; --clean removes it afterwards. --portable also links the program
# statically (build/portable) and packs build/pkg/zvt-<version>-linux-amd64.tar.gz and, with the
# app beside it, build/pkg/orvane-<version>-linux-amd64.tar.gz, each with its SHA-256, checked by
# packaging/check-portable.sh. --web=<folder> carries a web-client build in the app's package and
# folder. --app-feed=<url> with --app-signing-key=<file> (an Ed25519 private key in PEM, read
# where it lies and used once) also writes the app folder's update.json and, beside the archive,
# its signed feed entry latest.json. ZVT_PKG_OUT names another folder than build/pkg for all
# (CI builds them there while the tests run).
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p "${ZVT_PKG_OUT:=build/pkg}"
out="$(cd "$ZVT_PKG_OUT" && pwd)"
clean=""
portable=""
web=""
feed=""
key=""
usage="usage: scripts/package.sh [--portable] [--clean] [--web=<folder>] [--app-feed=<url> --app-signing-key=<file>]"
for a in "$@"; do
  case "$a" in
    --clean) clean=1 ;;
    --portable) portable=1 ;;
    --web=?*) web="$(cd "${a#--web=}" && pwd)" ;;
    --app-feed=?*) feed="${a#--app-feed=}" ;;
    --app-signing-key=?*) key="$(cd "$(dirname "${a#--app-signing-key=}")" && pwd)/$(basename "${a#--app-signing-key=}")" ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
if [ -n "$feed$key" ] && { [ -z "$feed" ] || [ -z "$key" ] || [ -z "$portable" ]; }; then
  echo "package: --app-feed and --app-signing-key go together, with --portable" >&2
  exit 2
fi
scripts/setup.sh
cmake -S . -B build/pkg-build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZVT_BUILD_TESTS=OFF -DZVT_BUILD_BENCH=OFF \
  -DZVT_PKG_OUT="$out" -DZVT_APP_WEB="$web" >/dev/null
cmake --build build/pkg-build --target zvt_deb
if [ -n "$portable" ]; then
  # Only the program differs; the modules are the Release build's.
  # The app's own libraries are looked up again: a folder configured before it took them shared
  # may hold static ones.
  cmake -S . -B build/portable -G Ninja -DCMAKE_BUILD_TYPE=Release -DZVT_PORTABLE=ON -DZVT_BUILD_TESTS=OFF -DZVT_BUILD_BENCH=OFF \
    -U 'pkgcfg_lib_GIOMM_*' -U 'pkgcfg_lib_CAIRO_*' -U 'pkgcfg_lib_GTKMM_*' -U 'pkgcfg_lib_VTE_*' \
    -U 'pkgcfg_lib_WEBKIT_*' -U 'pkgcfg_lib_GTKX11_*' -U 'pkgcfg_lib_QRENCODE_*' >/dev/null
  cmake --build build/portable --target zvt orvane
  packaging/portable.sh build/portable/zvt/zvt build/pkg-build/zvt "$out"
  zvt_tgz=("$out"/zvt-*-linux-amd64.tar.gz)
  app_args=()
  [ -z "$web" ] || app_args+=(--web "$web")
  [ -z "$feed" ] || app_args+=(--feed "$feed" --signing-key "$key")
  packaging/portable-app.sh "${zvt_tgz[0]}" build/portable/app/orvane "$out" "${app_args[@]}"
  packaging/check-portable.sh "$out"
fi
if [ -n "$clean" ]; then rm -rf build/pkg-build build/portable; fi
