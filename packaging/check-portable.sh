#!/usr/bin/env bash
# Checks the portable archives in the given folder. zvt's: its SHA-256 file, that the program
# needs nothing beyond glibc's libraries and the loader but what the archive's lib/ carries (and
# names itself only glibc's and the four Debian ships no archive of), the glibc version it needs,
# and that it runs in a root holding only libc6's files and /bin/sh: it answers `version`, serves
# /zvt-ping on loopback and, given the test client (the test build's zvt_pair_check), a client
# pairs with it. The app's (orvane-…): its SHA-256 file and files, that `orvane --version`
# answers, that its `zvt update` leaves updating to the app, that its update.json and latest.json
# are there only when it was signed (and then verify), that packing it with a test key and a
# loopback feed signs the archive so that openssl verifies it and leaves the key's content in
# no file, that its libraries resolve in a root holding only Debian's GTK 4 stack, and (with Xvfb
# and dbus-daemon) that started under a private X server and session bus it runs the zvt beside
# it, app-managed. Exit 77: no archive built.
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

# ---- the app's folder ----
apps=("$dir"/orvane-*-linux-amd64.tar.gz)
if ((${#apps[@]} != 1)); then
  bad "${#apps[@]} archives orvane-*-linux-amd64.tar.gz beside $name, not one (scripts/package.sh --portable makes it)"
  exit 1
fi
atgz="${apps[0]}"
aname="$(basename "$atgz" .tar.gz)"
[ "$aname" = "orvane-${name#zvt-}" ] || bad "$aname is not of the same version as $name"
[ -f "$atgz.sha256" ] && (cd "$dir" && sha256sum --quiet -c "$aname.tar.gz.sha256") || bad "the app archive's SHA-256 file is missing or does not match"
mkdir -p "$tmp/app"
tar -C "$tmp/app" -xzf "$atgz"
atop="$tmp/app/$aname"
for f in orvane zvt; do [ -x "$atop/$f" ] || bad "no program $aname/$f"; done
for f in libzvt_webrtc.so libzvt_desktop.so com.brindle.Orvane.svg com.brindle.Orvane.png copyright README; do
  [ -f "$atop/$f" ] || bad "no $f in $aname"
done
[ -d "$atop/lib" ] || bad "no lib/ in $aname"
[ "$(cat "$atop/.orvane-portable" 2>/dev/null)" = "$aname" ] || bad "no .orvane-portable naming $aname"
[ ! -e "$atop/.zvt-portable" ] || bad "$aname carries .zvt-portable: zvt update would replace the app's folder alone"
grep -q 'libgtk-4-1' "$atop/README" || bad "the README does not name the GTK 4 runtime package"
app_said="$(env -i "$atop/orvane" --version 2>&1)" || bad "the portable orvane --version failed: $app_said"
zvt_said="$("$atop/zvt" version)"
[[ "$app_said" == "Orvane ${zvt_said#zvt } ("*")" ]] || bad "orvane --version said '$app_said', its zvt '$zvt_said'"
# Its zvt is the app's: `zvt update` refuses (every address it could ask is loopback's closed port).
mkdir -p "$tmp/uhome"
if out="$(HOME="$tmp/uhome" ZVT_BASE=http://127.0.0.1:1/ ZVT_RELEASES=http://127.0.0.1:1/ \
  ZVT_VERSION_API=http://127.0.0.1:1/ "$atop/zvt" update 2>&1)"; then
  bad "the app folder's zvt update succeeded: $out"
elif ! grep -q 'bundled inside the Orvane desktop app' <<<"$out"; then
  bad "the app folder's zvt update did not leave it to Orvane: $out"
fi

# update.json (the feed and public key) in the folder exactly when latest.json is beside the
# archive; both must then verify.
# verify_signed FOLDER ARCHIVE LATEST: update.json's key verifies latest.json's signature over the
# archive, whose SHA-256 latest.json names.
verify_signed() {
  local folder=$1 archive=$2 latest=$3 pub sig
  pub="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["publicKey"])' "$folder/update.json")" || return 1
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["feed"].startswith(("http://","https://"))' "$folder/update.json" || return 1
  sig="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["signature"])' "$latest")" || return 1
  python3 - "$latest" "$archive" <<'PY' || return 1
import hashlib, json, os, sys
d = json.load(open(sys.argv[1]))
assert d["archive"] == os.path.basename(sys.argv[2]), d["archive"]
assert d["sha256"] == hashlib.sha256(open(sys.argv[2], "rb").read()).hexdigest()
assert d["version"] and os.path.basename(sys.argv[2]) == "orvane-%s-linux-amd64.tar.gz" % d["version"]
PY
  # The raw key in its DER form (the Ed25519 SubjectPublicKeyInfo prefix), for openssl.
  { printf '\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00'; base64 -d <<<"$pub"; } >"$tmp/pub.der"
  openssl pkey -pubin -inform DER -in "$tmp/pub.der" -out "$tmp/pub.pem" 2>/dev/null || return 1
  base64 -d <<<"$sig" >"$tmp/sig.bin"
  openssl pkeyutl -verify -pubin -inkey "$tmp/pub.pem" -rawin -in "$archive" -sigfile "$tmp/sig.bin" >/dev/null 2>&1
}
if [ -f "$dir/latest.json" ]; then
  verify_signed "$atop" "$atgz" "$dir/latest.json" || bad "latest.json's signature does not verify over $aname.tar.gz"
else
  [ ! -e "$atop/update.json" ] || bad "$aname carries update.json though it was packed without a feed and key"
fi

# Packed again with a test key and a loopback feed: signed, verified, and the key's content is
# in no file of the output, the archive or the log; a changed archive fails the signature.
mkdir -p "$tmp/key" "$tmp/signed"
openssl genpkey -algorithm ed25519 -out "$tmp/key/signing.pem" 2>/dev/null
if ! "$src/portable-app.sh" "$tgz" "$atop/orvane" "$tmp/signed" --feed "http://127.0.0.1:9/orvane/latest.json" \
  --signing-key "$tmp/key/signing.pem" >"$tmp/signed.log" 2>&1; then
  bad "packing with a signing key failed:"
  cat "$tmp/signed.log"
else
  stgz="$tmp/signed/$aname.tar.gz"
  mkdir -p "$tmp/signed-x"
  tar -C "$tmp/signed-x" -xzf "$stgz"
  verify_signed "$tmp/signed-x/$aname" "$stgz" "$tmp/signed/latest.json" || bad "a signed archive did not verify"
  grep -q '"feed":"http://127.0.0.1:9/orvane/latest.json"' "$tmp/signed-x/$aname/update.json" || bad "update.json lacks the feed"
  cp "$stgz" "$tmp/changed.tar.gz"
  printf 'x' | dd of="$tmp/changed.tar.gz" bs=1 seek=100 conv=notrunc 2>/dev/null
  ! openssl pkeyutl -verify -pubin -inkey "$tmp/pub.pem" -rawin -in "$tmp/changed.tar.gz" -sigfile "$tmp/sig.bin" >/dev/null 2>&1 ||
    bad "the signature verifies over a changed archive"
  # Every line of the key's body, anywhere in what packing wrote or said.
  grep -v '^-----' "$tmp/key/signing.pem" >"$tmp/key-lines"
  raw="$(openssl pkey -in "$tmp/key/signing.pem" -outform DER | tail -c 32 | base64 -w0)"
  echo "${raw:0:24}" >>"$tmp/key-lines"
  if grep -rlF -f "$tmp/key-lines" "$tmp/signed" "$tmp/signed-x" "$tmp/signed.log" >"$tmp/leaks" 2>/dev/null; then
    bad "the signing key's content is in: $(tr '\n' ' ' <"$tmp/leaks")"
  fi
  if [ "$(find "$tmp/signed" "$tmp/signed-x" -type f -exec cmp -s "$tmp/key/signing.pem" {} \; -print | wc -l)" != 0 ]; then
    bad "the signing key file was copied"
  fi
fi

# Started under a private X server and session bus, from a folder of its own, the app runs the
# zvt beside it (not one on the PATH), which knows it is the app's.
started="not started (no Xvfb or dbus-daemon)"
if command -v Xvfb >/dev/null && command -v dbus-daemon >/dev/null; then
  # shellcheck source=packaging/app-session.sh
  . "$src/app-session.sh"
  ahome="$tmp/ahome"
  mkdir -p "$ahome/.config" "$ahome/run" && chmod 700 "$ahome/run"
  if app_session "$tmp/session" "$tmp/session/bus"; then
    aport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    env -i HOME="$ahome" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$ahome/run" DISPLAY="$app_display" GDK_BACKEND=x11 \
      DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/session/bus" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 LANG=C.UTF-8 \
      KG_ADDR="127.0.0.1:$aport" KG_RELAY_URL=off ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1 \
      "$atop/orvane" >"$tmp/app.log" 2>&1 &
    apid=$!
    child="$(app_server_child "$apid" 150)"
    if [ -z "$child" ]; then
      bad "the portable orvane started no zvt:"; cat "$tmp/app.log"
    else
      [ "$(readlink "/proc/$child/exe")" = "$atop/zvt" ] || bad "the app ran $(readlink "/proc/$child/exe"), not $atop/zvt"
      tr '\0' '\n' <"/proc/$child/environ" | grep -qx 'ZVT_APP_MANAGED=1' || bad "the app's zvt runs without ZVT_APP_MANAGED=1"
      st=""
      for _ in $(seq 1 100); do
        st="$(ctl_status "$ahome/.kiln-gate/ctl.sock")"
        [ -z "$st" ] || break
        sleep 0.2
      done
      grep -q '"appManaged":true' <<<"$st" || bad "the app's zvt status says '$st', not appManaged"
      started="its orvane ran the zvt beside it, app-managed"
    fi
    # SIGTERM: the app quits without asking and stops the server it runs first.
    kill "$apid" 2>/dev/null || true
    for _ in $(seq 1 150); do kill -0 "$apid" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$apid" 2>/dev/null || true
    wait "$apid" 2>/dev/null || true
    if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
      bad "the app's zvt outlived the app"
      kill "$child" 2>/dev/null || true
    fi
  else
    bad "the private X server or session bus did not start"
  fi
  app_session_end
fi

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

# The app's libraries in a root holding only the GTK 4 stack its README names (those packages and
# what they depend on, from this machine's files): each one resolves, from the root or lib/orvane/.
runtime="$(sed -n 's/^  \(libgtk-4-1.*\)$/\1/p' "$atop/README" | tr -d ',')"
groot="$tmp/gtkroot"
mkdir -p "$groot/usr/lib64" "$groot/proc" "$groot/dev" "$groot/tmp"
for l in bin sbin lib lib64; do [ -e "$groot/$l" ] || ln -s "usr/$l" "$groot/$l"; done
# shellcheck disable=SC2086
"$src/package-closure.sh" $runtime | while read -r p; do dpkg -L "$p"; done | while read -r f; do
  if [ -f "$f" ] || { [ -L "$f" ] && [ ! -d "$f" ]; }; then echo "${f#/}"; fi
done | sed -E 's#^(bin|sbin|lib|lib64)/#usr/\1/#' | sort -u >"$tmp/gtkfiles"
if ! (cd / && xargs -d '\n' cp -a -l --parents -t "$groot" <"$tmp/gtkfiles") 2>/dev/null; then
  tar -C / --no-recursion -cf - -T "$tmp/gtkfiles" 2>/dev/null | tar -C "$groot" --keep-directory-symlink -xf -
fi
cp -a "$atop" "$groot/app"
if ! libs="$(unshare -r -m sh -c 'mount --rbind /dev "$0/dev" && mount --rbind /proc "$0/proc" && exec chroot "$0" /lib64/ld-linux-x86-64.so.2 --list /app/orvane' "$groot" 2>&1)" ||
  grep -q 'not found' <<<"$libs"; then
  bad "the app's libraries do not resolve with only $runtime: $(grep 'not found' <<<"$libs" | tr '\n' ' ')"
fi
gtk_ok="its orvane resolves with only $runtime"

if ((fail)); then exit 1; fi
echo "check-portable: $name is sound (needs $glibc; carries $carried; $paired)"
echo "check-portable: $aname is sound ($started; signed and verified with a test key; $gtk_ok)"
