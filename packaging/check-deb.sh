#!/usr/bin/env bash
# Looks inside the Debian package in the given folder with dpkg-deb, installing nothing:
# its fields, that every file lies where the program and its loader expect it with root's
# ownership and no write right for others, that no maintainer script can start anything, and
# that the packaged program runs and reports the package's version, and (where Xvfb and user
# namespaces are at hand) that placed at /usr it takes its modules from /usr/lib/zvt. Exit 77:
# no package built.
set -euo pipefail
dir="${1:?usage: check-deb.sh <folder with zvt_<version>_amd64.deb>}"
shopt -s nullglob
debs=("$dir"/zvt_*_amd64.deb)
if ((${#debs[@]} == 0)); then
  echo "check-deb: no package in $dir (scripts/package.sh makes one)"
  exit 77
fi
if ((${#debs[@]} > 1)); then
  echo "check-deb: more than one package in $dir: ${debs[*]}"
  exit 1
fi
deb="${debs[0]}"
fail=0
bad() { echo "check-deb: $*"; fail=1; }

field() { dpkg-deb -f "$deb" "$1"; }
version="$(field Version)"
[ "$(field Package)" = zvt ] || bad "Package is '$(field Package)'"
[ "$(field Architecture)" = amd64 ] || bad "Architecture is '$(field Architecture)'"
[ "$(basename "$deb")" = "zvt_${version}_amd64.deb" ] || bad "file name does not carry Version $version"
# dpkg-shlibdeps' result: the C library at least, with a minimum version.
field Depends | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' || bad "Depends lacks libc6 with a version: '$(field Depends)'"

# Only the control file and checksums: no pre/post scripts, no triggers, no conffiles.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -e "$deb" "$tmp/control"
extra="$(cd "$tmp/control" && ls | grep -vxE 'control|md5sums' || true)"
[ -z "$extra" ] || bad "control members beyond control and md5sums: $extra"

# Every file, its mode and owner; nothing outside these paths, nothing others may write.
want=(./usr/bin/zvt ./usr/lib/zvt/libzvt_webrtc.so ./usr/lib/zvt/libzvt_desktop.so ./usr/lib/zvt/libzvt_desktop_wayland.so ./usr/share/doc/zvt/copyright ./usr/share/doc/zvt/changelog.gz)
listing="$(dpkg-deb -c "$deb")"
while read -r mode owner _ _ _ path rest; do
  [ "$owner" = root/root ] || bad "$path is owned by $owner"
  case "$mode" in
    ?????w????|????????w?) bad "$path is writable by others than its owner ($mode)" ;;
  esac
  case "$mode" in
    d*) case "$path" in ./ | ./usr/ | ./usr/bin/ | ./usr/lib/ | ./usr/lib/zvt/ | ./usr/share/ | ./usr/share/doc/ | ./usr/share/doc/zvt/) ;;
          *) bad "unexpected folder $path" ;; esac ;;
    -*) printf '%s\n' "${want[@]}" | grep -qxF "$path" || bad "unexpected file $path" ;;
    *) bad "$path is neither a file nor a folder ($mode $rest)" ;;
  esac
done <<<"$listing"
for f in "${want[@]}"; do
  grep -qE " ${f//./\\.}\$" <<<"$listing" || bad "missing $f"
done
grep -qE '^-rwxr-xr-x .* \./usr/bin/zvt$' <<<"$listing" || bad "/usr/bin/zvt is not mode 0755"

# The packaged program, unpacked here, runs and its stamp is the package's version.
dpkg-deb -x "$deb" "$tmp/root"
said="$("$tmp/root/usr/bin/zvt" version)" || bad "the packaged zvt did not run"
stamp="${said#zvt }"
case "$version" in
  0~git*) rev="${version#0~git*.}"; rev="${rev%+modified}"
          [[ "$stamp" == "$rev"* ]] || bad "version $version is not the program's stamp '$stamp'" ;;
  0~dev) [ "$stamp" = dev ] || bad "version 0~dev but the program says '$stamp'" ;;
  *) [ "$stamp" = "$version" ] || bad "version $version but the program says '$stamp'" ;;
esac
# The modules are shared objects the program can load: each names the entry its loader asks for.
if command -v nm >/dev/null; then
  for m in webrtc desktop; do
    nm -D --defined-only "$tmp/root/usr/lib/zvt/libzvt_$m.so" | grep -qw "zvt_${m}_module" ||
      bad "libzvt_$m.so lacks its entry symbol zvt_${m}_module"
  done
fi

# Unpacked outside /usr, the program finds no module beside itself nor in /usr/lib/zvt (unless
# the package is installed here) and says once, at start, why WebRTC is off.
if [ ! -e /usr/lib/zvt/libzvt_webrtc.so ]; then
  mkdir -p "$tmp/home"
  HOME="$tmp/home" ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1 "$tmp/root/usr/bin/zvt" -addr 127.0.0.1:0 >"$tmp/serve.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 200); do
    grep -q 'WebRTC: off' "$tmp/serve.log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  want_off="WebRTC: off — neither $tmp/root/usr/bin/libzvt_webrtc.so nor /usr/lib/zvt/libzvt_webrtc.so exists"
  n="$(grep -cF "$want_off" "$tmp/serve.log" || true)"
  [ "$n" = 1 ] || { bad "the server said '$want_off' $n times, not once:"; cat "$tmp/serve.log"; }
fi

# Placed at /usr in a root of its own (only the system's libraries, /etc, /proc and /dev bound
# in), with an X server to capture, the program takes both modules from /usr/lib/zvt: the
# desktop module at start (its codecs in the start line), the WebRTC module's file opened.
if command -v Xvfb >/dev/null && unshare -rm true 2>/dev/null; then
  r="$tmp/root"
  mkdir -p "$r/usr/lib/x86_64-linux-gnu" "$r/usr/lib64" "$r/etc" "$r/proc" "$r/dev" "$r/tmp" "$r/home"
  ln -sfn usr/lib "$r/lib"; ln -sfn usr/lib64 "$r/lib64"
  Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
  xpid=$!
  for _ in $(seq 1 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
  HOME=/home DISPLAY=":$(cat "$tmp/display")" WAYLAND_DISPLAY= ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1 \
    unshare -rm sh -c 'for d in /usr/lib/x86_64-linux-gnu /usr/lib64 /etc /proc /dev; do mount --rbind "$d" "$0$d" || exit 1; done
      exec chroot "$0" /usr/bin/zvt -addr 127.0.0.1:0' "$r" >"$tmp/root.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 200); do
    grep -q 'remote desktop:\|desktop module did not load' "$tmp/root.log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" "$xpid" 2>/dev/null || true
  wait "$pid" "$xpid" 2>/dev/null || true
  if ! grep -q 'remote desktop: codecs=\[h264 h265\]' "$tmp/root.log" || grep -q 'did not load\|WebRTC: off' "$tmp/root.log"; then
    bad "installed at /usr, the program did not take its modules from /usr/lib/zvt:"
    cat "$tmp/root.log"
  fi
fi

if ((fail)); then exit 1; fi
echo "check-deb: $(basename "$deb") is sound (Depends: $(field Depends))"
