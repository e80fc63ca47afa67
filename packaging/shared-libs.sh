#!/usr/bin/env bash
# Prints, one a line, the resolved path of every shared library the given program loads that
# no libc6 package owns (glibc's libraries and the loader are left out).
set -euo pipefail
ldd "${1:?usage: shared-libs.sh <program>}" | awk '$2 == "=>" && $3 ~ /^\// {print $3}' | while read -r lib; do
  real="$(readlink -f "$lib")"
  owner="$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$real" 2>/dev/null || true)"
  case "${owner%%:*}" in
    libc6) ;;
    *) echo "$lib" ;;
  esac
done
