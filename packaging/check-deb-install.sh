#!/usr/bin/env bash
# Installs the package in the given folder with dpkg into a clean root and removes it again: the
# root holds only the packages its Depends need (with theirs) and dpkg's own, taken from this
# machine's installed files and dpkg database (nothing is fetched). In the root, entered through
# a user and mount namespace with chroot: `dpkg -i` succeeds, `zvt version` answers, `zvt`
# serves /zvt-ping on loopback with its WebRTC module found in /usr/lib/zvt, both modules'
# libraries resolve there; a test client on this machine pairs with it, runs a turn against the
# fake engine placed in the root as `claude`, and opens a WebRTC data channel (the package's
# Recommends, the GStreamer plugins, are in the root for that); and `dpkg -r zvt` leaves the
# root's files exactly as they were before. Exit 77: no package, or no namespaces.
set -euo pipefail
# shellcheck source=packaging/ping-served.sh
. "$(dirname "$0")/ping-served.sh"
usage="usage: check-deb-install.sh <folder with zvt_<version>_amd64.deb> <zvt_pair_check> <fakeengine>"
dir="${1:?$usage}"
pair_check="${2:?$usage}"
fakeengine="${3:?$usage}"
shopt -s nullglob
debs=("$dir"/zvt_*_amd64.deb)
if ((${#debs[@]} == 0)); then
  echo "check-deb-install: no package in $dir (scripts/package.sh makes one)"
  exit 77
fi
if ((${#debs[@]} > 1)); then
  echo "check-deb-install: more than one package in $dir: ${debs[*]}"
  exit 1
fi
deb="$(cd "$(dirname "${debs[0]}")" && pwd)/$(basename "${debs[0]}")"
if ! unshare -rm true 2>/dev/null; then
  echo "check-deb-install: no user namespaces here to enter a root with"
  exit 77
fi
tmp="$(mktemp -d)"
cleanup() {
  [ -z "${pid:-}" ] || { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT
fail=0
bad() { echo "check-deb-install: $*"; fail=1; }

# The installed packages of this machine: status, dependencies, and what each provides.
declare -A state deps provider
while IFS=$'\t' read -r name st dep prov; do
  state[$name]="$st"
  deps[$name]="$dep"
  IFS=',' read -ra ps <<<"$prov"
  for p in "${ps[@]}"; do
    p="${p%%(*}"; p="${p// /}"
    [ -z "$p" ] || [ -n "${provider[$p]:-}" ] || provider[$p]="$name"
  done
done < <(dpkg-query -W -f='${Package}\t${db:Status-Status}\t${Depends}, ${Pre-Depends}\t${Provides}\n')
# The closure of the package's Depends and Recommends, each alternative taken from what is installed; dpkg and
# the few tools it runs itself come along.
declare -A need
queue=()
want() {
  local item alt name
  IFS=',' read -ra items <<<"$1"
  for item in "${items[@]}"; do
    IFS='|' read -ra alts <<<"$item"
    for alt in "${alts[@]}"; do
      name="${alt%%(*}"; name="${name%%:*}"; name="${name// /}"
      [ -n "$name" ] || continue
      if [ "${state[$name]:-}" = installed ]; then queue+=("$name"); break; fi
      if [ -n "${provider[$name]:-}" ]; then queue+=("${provider[$name]}"); break; fi
    done
  done
}
want "$(dpkg-deb -f "$deb" Depends), $(dpkg-deb -f "$deb" Recommends), dpkg, libc-bin, coreutils, dash, tar, diffutils, findutils, sed, grep"
while ((${#queue[@]})); do
  p="${queue[0]}"
  queue=("${queue[@]:1}")
  [ -z "${need[$p]:-}" ] || continue
  need[$p]=1
  want "${deps[$p]}"
done

# The root: Debian 12's merged /usr links, the packages' files (hard links where the file
# system allows, else copies), their dpkg records and file lists.
root="$tmp/root"
mkdir -p "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib" "$root/usr/lib64" "$root/proc" "$root/dev" \
  "$root/tmp" "$root/home" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" \
  "$root/etc"
for l in bin sbin lib lib64; do ln -s "usr/$l" "$root/$l"; done
chmod 1777 "$root/tmp"
: >"$root/var/lib/dpkg/available"
for p in "${!need[@]}"; do
  dpkg-query -s "$p" >>"$root/var/lib/dpkg/status"
  echo >>"$root/var/lib/dpkg/status"
  for f in /var/lib/dpkg/info/"$p".* /var/lib/dpkg/info/"$p":amd64.*; do
    cp -a "$f" "$root/var/lib/dpkg/info/"
  done
  dpkg -L "$p"
done | while read -r f; do
  if [ -f "$f" ] || { [ -L "$f" ] && [ ! -d "$f" ]; }; then echo "${f#/}"; fi
done | sort -u >"$tmp/files"
# A file the merged /usr names twice (/lib/x and /usr/lib/x) is placed once, below /usr.
sed -E 's#^(bin|sbin|lib|lib64)/#usr/\1/#' "$tmp/files" | sort -u >"$tmp/placed"
if ! (cd / && xargs -d '\n' cp -a -l --parents -t "$root" <"$tmp/placed") 2>/dev/null; then
  tar -C / --no-recursion -cf - -T "$tmp/placed" | tar -C "$root" --keep-directory-symlink -xf -
fi
mkdir -p "$root/var/log"
[ ! -f /var/lib/dpkg/arch ] || cp /var/lib/dpkg/arch "$root/var/lib/dpkg/"
cp /etc/passwd /etc/group "$root/etc/"
cp "$deb" "$root/tmp/zvt.deb"

# The root entered: `enter` runs a command in it with a bare environment.
enter=(unshare -r -m sh -c 'mount --rbind /dev "$0/dev" && mount --rbind /proc "$0/proc" && exec chroot "$0" "$@"'
  "$root" env -i HOME=/home)
inroot() { "${enter[@]}" PATH=/usr/sbin:/usr/bin "$@"; }
# What dpkg -r must restore; /var/cache holds what the program's libraries cache when run as
# root (fontconfig's, from the GStreamer plugins), no file of the package.
snapshot() {
  (cd "$root" && find . -path ./proc -prune -o -path ./dev -prune -o -path ./tmp -prune -o -path ./home -prune \
    -o -path ./var/lib/dpkg -prune -o -path ./var/log -prune -o -path ./var/cache -prune -o -print | sort)
}
snapshot >"$tmp/before"
if ! inroot dpkg -i /tmp/zvt.deb >"$tmp/install.log" 2>&1; then
  bad "dpkg -i failed in the clean root:"
  cat "$tmp/install.log"
  exit 1
fi
[ -x "$root/usr/bin/zvt" ] || bad "no /usr/bin/zvt after dpkg -i"
said="$(inroot /usr/bin/zvt version)" || bad "zvt version did not run in the clean root"
[[ "${said:-}" == "zvt "* ]] || bad "zvt version said '${said:-}'"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
# exec: $! is the server itself (the namespace and chroot exec it), which the kill below ends.
(exec "${enter[@]}" PATH=/usr/sbin:/usr/bin ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1 /usr/bin/zvt -addr "127.0.0.1:$port") \
  >"$tmp/serve.log" 2>&1 &
pid=$!
ok="$(ping_served "$tmp/serve.log" "$port" "$pid" 150)"
[ -n "$ok" ] || { bad "the installed program did not serve /zvt-ping:"; cat "$tmp/serve.log"; }
if grep -q 'WebRTC: off' "$tmp/serve.log"; then
  bad "the installed program did not take its WebRTC module from /usr/lib/zvt:"
  grep 'WebRTC: off' "$tmp/serve.log"
fi
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=""
# The module is opened at the first offer; every library it needs is in the root already.
for m in webrtc desktop; do
  if ! libs="$(inroot /lib64/ld-linux-x86-64.so.2 --list "/usr/lib/zvt/libzvt_$m.so" 2>&1)" ||
    grep -q 'not found' <<<"$libs"; then
    bad "libzvt_$m.so cannot be loaded in the root: $(grep 'not found' <<<"$libs" | tr '\n' ' ')"
  fi
done

# The fake engine as the server's `claude` in the root, with the libraries it needs that the
# root lacks (a sanitizer build's), below /home where the snapshot does not look.
mkdir -p "$root/home/fake/lib" "$root/home/bin" "$root/home/project"
cp "$fakeengine" "$root/home/fake/claude"
while read -r lib; do
  placed="$(sed -E 's#^/(bin|sbin|lib|lib64)/#/usr/\1/#' <<<"$lib")"
  [ -e "$root$placed" ] || cp -L "$lib" "$root/home/fake/lib/"
done < <(ldd "$fakeengine" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p')
printf '#!/bin/sh\nLD_LIBRARY_PATH=/home/fake/lib exec /home/fake/claude "$@"\n' >"$root/home/bin/claude"
chmod 755 "$root/home/bin/claude"
mkdir -p "$root/home/.kiln-gate" && chmod 700 "$root/home/.kiln-gate"
printf '[{"id":"w1","dir":"/home/project","title":"Project"}]' >"$root/home/.kiln-gate/windows.json"
rm -f "$root/home/.kiln-gate/token"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
# The client makes the network namespace (loopback only) the server then runs in.
set +e
"$pair_check" --state "$root/home/.kiln-gate" --port "$port" --turn --rtc --log "$tmp/pair.log" -- \
  "${enter[@]}" PATH=/home/bin:/usr/sbin:/usr/bin ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1 \
  /usr/bin/zvt -addr "127.0.0.1:$port" -relay-url off
rc=$?
set -e
if ((rc == 77)); then
  echo "check-deb-install: the test client cannot run here"
  exit 77
fi
((rc == 0)) || { bad "a test client could not pair, run a turn and open a data channel; the server said:"; cat "$tmp/pair.log"; }
rm -rf "$root/home/fake" "$root/home/bin"

if ! inroot dpkg -r zvt >"$tmp/remove.log" 2>&1; then
  bad "dpkg -r zvt failed:"
  cat "$tmp/remove.log"
fi
snapshot >"$tmp/after"
if ! diff -u "$tmp/before" "$tmp/after" >"$tmp/left"; then
  bad "dpkg -r zvt left the root changed:"
  cat "$tmp/left"
fi
if inroot dpkg-query -W -f='${db:Status-Status}' zvt 2>/dev/null | grep -qv 'not-installed'; then
  bad "dpkg still records zvt after its removal"
fi

if ((fail)); then exit 1; fi
echo "check-deb-install: dpkg -i, zvt version, serving, pairing, a turn, a WebRTC data channel and dpkg -r are sound in a root of ${#need[@]} packages"
