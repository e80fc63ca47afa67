#!/usr/bin/env bash
# Packs the portable program (a -DZVT_PORTABLE=ON build) as <out>/zvt-<version>-linux-amd64.tar.gz
# with a SHA-256 file beside it: the program and its modules in one folder, and in lib/ the
# few shared libraries Debian ships no archive of (with what they need beyond glibc), which the
# program finds through its $ORIGIN/lib search path.
set -euo pipefail
prog="${1:?usage: portable.sh <zvt> <module folder> <out folder>}"
mods="${2:?}"
out="${3:?}"
src="$(cd "$(dirname "$0")" && pwd)"

said="$("$prog" version)"
stamp="${said#zvt }"
# The same version as the Debian package's.
if [[ "$stamp" =~ ^[0-9][A-Za-z0-9.+~]*$ ]]; then
  version="$stamp"
elif [[ "$stamp" =~ ^([0-9a-f]+)(\+?)\ ([0-9]+)-([0-9]+)-([0-9]+)$ ]]; then
  version="0~git${BASH_REMATCH[3]}${BASH_REMATCH[4]}${BASH_REMATCH[5]}.${BASH_REMATCH[1]}"
  [ -z "${BASH_REMATCH[2]}" ] || version+="+modified"
else
  version="0~dev"
fi
name="zvt-${version}-linux-amd64"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
top="$work/$name"
mkdir -p "$top/lib"
install -m 0755 "$prog" "$top/zvt"
for m in libzvt_webrtc.so libzvt_desktop.so libzvt_desktop_wayland.so; do
  install -m 0644 "$mods/$m" "$top/$m"
done
install -m 0644 "$src/copyright" "$top/copyright"
# Marks the folder as a portable installation: `zvt update` replaces it with a newer archive.
printf '%s\n' "$name" >"$top/.zvt-portable"
chmod 0644 "$top/.zvt-portable"

# Every library the program still needs that is not glibc's own (libc6's files).
"$src/shared-libs.sh" "$prog" | while read -r lib; do
  install -m 0644 "$lib" "$top/lib/$(basename "$lib")"
done
strip --strip-unneeded "$top/zvt" "$top"/*.so "$top"/lib/*.so* 2>/dev/null || true

mkdir -p "$out"
rm -f "$out"/zvt-*-linux-amd64.tar.gz "$out"/zvt-*-linux-amd64.tar.gz.sha256
# Written aside and renamed, digest first, so a reader of the folder never finds half an archive.
tar -C "$work" --owner=0 --group=0 --numeric-owner --sort=name -czf "$work/$name.tar.gz" "$name"
(cd "$work" && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
mv -f "$work/$name.tar.gz.sha256" "$out/"
mv -f "$work/$name.tar.gz" "$out/"
echo "portable: $out/$name.tar.gz"
