#!/usr/bin/env bash
# Checks the portable archive in the given folder: its SHA-256 file, that the program needs
# nothing beyond glibc's libraries and the loader but what the archive's lib/ carries (and
# names itself only glibc's and the four Debian ships no archive of), the
# glibc version it needs, and that it runs in a root holding only libc6's files and /bin/sh:
# it answers `version`, serves /zvt-ping on loopback and, given the test client (the test
# build's zvt_pair_check), a client pairs with it. Exit 77: no archive built.
set -euo pipefail
dir="${1:?usage: check-portable.sh <folder with zvt-<version>-linux-amd64.tar.gz> [<zvt_pair_check>]}"
pair_check="${2:-}"
src="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=packaging/ping-served.sh
. "$src/ping-served.sh"
shopt -s nullglob
tars=("$dir"/zvt-*-linux-amd64.tar.gz)
if ((${#tars[@]} == 0)); then
  echo "check-portable: no archive in $dir (scripts/package.sh --portable makes one)"
  exit 77
fi
if ((${#tars[@]} > 1)); then
  echo "check-portable: more than one archive in $dir: ${tars[*]}"
  exit 1
fi
tgz="${tars[0]}"
name="$(basename "$tgz" .tar.gz)"
fail=0
bad() { echo "check-portable: $*"; fail=1; }

[ -f "$tgz.sha256" ] || { echo "check-portable: no $tgz.sha256"; exit 1; }
(cd "$dir" && sha256sum --quiet -c "$(basename "$tgz").sha256") || bad "the SHA-256 file does not match"

tmp="$(mktemp -d)"
cleanup() {
  [ -z "${pid:-}" ] || { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT
tar -C "$tmp" -xzf "$tgz"
top="$tmp/$name"
[ -x "$top/zvt" ] || { echo "check-portable: no program $name/zvt"; exit 1; }
for m in libzvt_webrtc.so libzvt_desktop.so libzvt_desktop_wayland.so; do
  [ -f "$top/$m" ] || bad "no module $m beside the program"
done
[ "$(cat "$top/.zvt-portable" 2>/dev/null)" = "$name" ] || bad "no .zvt-portable naming $name (zvt update looks for it)"

# Outside glibc, every library the program loads comes from the archive's lib/.
while read -r lib; do
  case "$lib" in
    "$top"/lib/*) ;;
    *) bad "the program loads $lib from the system" ;;
  esac
done < <("$src/shared-libs.sh" "$top/zvt")
# What the program itself names: glibc's libraries, else only those Debian ships no archive
# of; libstdc++, libgcc and the rest are linked in.
while read -r need; do
  case "$need" in
    libc.so.* | libm.so.* | libdl.so.* | libpthread.so.* | librt.so.* | libutil.so.* | libresolv.so.* | ld-linux-*) ;;
    libfmt.so.* | libdate-tz.so.* | libzip.so.* | libqrencode.so.*) ;;
    *) bad "the program needs $need as a shared library" ;;
  esac
done < <(readelf -d "$top/zvt" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
carried="$(cd "$top/lib" && ls | tr '\n' ' ')"

# The newest glibc symbol version anything in the archive asks for.
glibc="$(objdump -T "$top/zvt" "$top"/lib/* 2>/dev/null | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -1)"
[ -n "$glibc" ] || bad "no glibc symbol versions found"

if ! unshare -rm true 2>/dev/null; then
  ((fail)) && exit 1
  echo "check-portable: no user namespaces here to make a root in; the archive's files are sound"
  exit 77
fi
# A root with only libc6's files and /bin/sh; /proc and /dev for the program's own lookups.
root="$tmp/root"
mkdir -p "$root/proc" "$root/dev" "$root/tmp" "$root/home" "$root/bin"
dpkg -L libc6 | while read -r f; do
  if [ -f "$f" ] || { [ -L "$f" ] && [ ! -d "$f" ]; }; then echo "${f#/}"; fi
done | tar -C / --no-recursion -cf - -T - | tar -C "$root" -xf -
cp /bin/dash "$root/bin/sh" 2>/dev/null || cp "$(readlink -f /bin/sh)" "$root/bin/sh"
cp -a "$top" "$root/zvt"
enter=(unshare -r -m sh -c 'mount --rbind /dev "$0/dev" && mount --rbind /proc "$0/proc" && exec chroot "$0" "$@"' "$root")
inroot() { "${enter[@]}" "$@"; }
said="$(inroot /zvt/zvt version)" || bad "the program did not run in a root of libc6 alone"
[[ "$said" == "zvt "* ]] || bad "version said '$said'"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
# exec: $! is the server itself (the namespace and chroot exec it), which the kill below ends.
(HOME=/home ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1 exec "${enter[@]}" /zvt/zvt -addr "127.0.0.1:$port") >"$tmp/serve.log" 2>&1 &
pid=$!
ok="$(ping_served "$tmp/serve.log" "$port" "$pid" 100)"
[ -n "$ok" ] || { bad "the program did not serve /zvt-ping in the root:"; cat "$tmp/serve.log"; }
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=""

paired="not checked (no test client given)"
if [ -n "$pair_check" ]; then
  rm -f "$root/home/.kiln-gate/token"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  if HOME=/home ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1 "$pair_check" --state "$root/home/.kiln-gate" --port "$port" \
    --log "$tmp/pair.log" -- "${enter[@]}" /zvt/zvt -addr "127.0.0.1:$port" -relay-url off; then
    paired="a client paired"
  else
    bad "a test client could not pair with the program in the root; it said:"
    cat "$tmp/pair.log"
  fi
fi

if ((fail)); then exit 1; fi
echo "check-portable: $name is sound (needs $glibc; carries $carried; $paired)"
