#!/usr/bin/env bash
# Looks inside the Debian packages in the given folder (zvt, zvt-desktop and orvane) with
# dpkg-deb, installing nothing: their fields, that every file lies where the programs and the
# loader expect it with root's ownership and no write right for others, that no maintainer script
# can start anything, that the desktop entry validates and the icons have their sizes, and that
# the packaged programs run and report the packages' version, and (where Xvfb and user namespaces
# are at hand) that zvt placed at /usr takes its modules from /usr/lib/zvt. Exit 77: no package
# built.
set -euo pipefail
dir="${1:?usage: check-deb.sh <folder with zvt_<version>_amd64.deb, zvt-desktop_… and orvane_…>}"
shopt -s nullglob
# The one package of a name in the folder.
one() {
  local found=("$dir/$1"_*_amd64.deb)
  if ((${#found[@]} != 1)); then
    echo "check-deb: ${#found[@]} packages $1_*_amd64.deb in $dir, not one: ${found[*]}" >&2
    return 1
  fi
  echo "${found[0]}"
}
debs=("$dir"/zvt_*_amd64.deb)
if ((${#debs[@]} == 0)); then
  echo "check-deb: no package in $dir (scripts/package.sh makes one)"
  exit 77
fi
deb="$(one zvt)"
desktop_deb="$(one zvt-desktop)"
app_deb="$(one orvane)"
fail=0
bad() { echo "check-deb: $*"; fail=1; }

field() { dpkg-deb -f "$deb" "$1"; }
version="$(field Version)"
for d in "$deb" "$desktop_deb" "$app_deb"; do
  p="$(dpkg-deb -f "$d" Package)"
  [ "$(dpkg-deb -f "$d" Architecture)" = amd64 ] || bad "$p: Architecture is '$(dpkg-deb -f "$d" Architecture)'"
  [ "$(dpkg-deb -f "$d" Version)" = "$version" ] || bad "$p: Version $(dpkg-deb -f "$d" Version), not zvt's $version"
  [ "$(basename "$d")" = "${p}_${version}_amd64.deb" ] || bad "$(basename "$d") does not carry Package and Version"
  # dpkg-shlibdeps' result: the C library at least, with a minimum version.
  dpkg-deb -f "$d" Depends | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' ||
    bad "$p: Depends lacks libc6 with a version: '$(dpkg-deb -f "$d" Depends)'"
done
[ "$(field Package)" = zvt ] || bad "Package is '$(field Package)'"
[ "$(dpkg-deb -f "$desktop_deb" Package)" = zvt-desktop ] || bad "the desktop package is '$(dpkg-deb -f "$desktop_deb" Package)'"
[ "$(dpkg-deb -f "$app_deb" Package)" = orvane ] || bad "the app package is '$(dpkg-deb -f "$app_deb" Package)'"
# Only the desktop module needs a desktop's libraries: zvt names none of them, and recommends it.
desktop_libs='lib(gtk|gdk|x11-|xcb|xext|xfixes|xdamage|xrandr|xtst|xi[0-9]|xrender|atspi|atk|cairo|wayland|vte)'
if field Depends | tr ',' '\n' | grep -Eq "^ *$desktop_libs"; then
  bad "zvt Depends on a desktop library: '$(field Depends)'"
fi
field Recommends | grep -Eq '(^|, )zvt-desktop(,|$)' || bad "zvt does not recommend zvt-desktop: '$(field Recommends)'"
# The WebRTC module's GStreamer libraries come with the plugins it needs, as Recommends: in
# Depends they would bring Mesa and LLVM to a server that cannot use them without the plugins.
if field Depends | tr ',' '\n' | grep -Eq '^ *lib(gst|nice)'; then
  bad "zvt Depends on a library only the WebRTC module links: '$(field Depends)'"
fi
field Recommends | grep -Eq '(^|, )libgstreamer-plugins-bad1\.0-0 ' ||
  bad "zvt does not recommend the WebRTC module's libgstreamer-plugins-bad1.0-0: '$(field Recommends)'"
# What the Wayland capture loads by name.
for want in gstreamer1.0-pipewire gstreamer1.0-plugins-base libglib2.0-bin wl-clipboard; do
  dpkg-deb -f "$desktop_deb" Recommends | grep -Eq "(^|, )$want(,| |\$)" ||
    bad "zvt-desktop does not recommend $want: '$(dpkg-deb -f "$desktop_deb" Recommends)'"
done
# Without pins the node core is the one Debian's v2ray package installs.
field Recommends | grep -Eq '(^|, )v2ray(,|$)' || bad "zvt does not recommend v2ray: '$(field Recommends)'"
for d in "$desktop_deb" "$app_deb"; do
  dpkg-deb -f "$d" Depends | grep -Fq "zvt (= $version)" ||
    bad "$(dpkg-deb -f "$d" Package) does not Depend on zvt (= $version): '$(dpkg-deb -f "$d" Depends)'"
done
dpkg-deb -f "$app_deb" Depends | grep -Eq '(^|, )libgtk-4-1 ' || bad "orvane does not Depend on libgtk-4-1"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# DEB FILES FOLDERS: every file, its mode and owner; nothing outside these paths, nothing others
# may write; only the control file and checksums (no pre/post scripts, no triggers, no conffiles).
# A folder ending in "…/" also allows anything below it.
check_files() {
  local d="$1" files="$2" folders="$3" p listing extra path mode owner rest f
  p="$(dpkg-deb -f "$d" Package)"
  rm -rf "$tmp/control"
  dpkg-deb -e "$d" "$tmp/control"
  extra="$(cd "$tmp/control" && ls | grep -vxE 'control|md5sums' || true)"
  [ -z "$extra" ] || bad "$p: control members beyond control and md5sums: $extra"
  listing="$(dpkg-deb -c "$d")"
  while read -r mode owner _ _ _ path rest; do
    [ "$owner" = root/root ] || bad "$p: $path is owned by $owner"
    case "$mode" in
      ?????w????|????????w?) bad "$p: $path is writable by others than its owner ($mode)" ;;
    esac
    under=""
    for f in $folders; do
      case "$f" in */…/) [[ "$path" == "${f%…/}"* ]] && under=1 ;; esac
    done
    case "$mode" in
      d*) [ -n "$under" ] || tr ' ' '\n' <<<"$folders" | grep -qxF "$path" ||
            bad "$p: unexpected folder $path" ;;
      -*) [ -n "$under" ] || tr ' ' '\n' <<<"$files" | grep -qxF "$path" || bad "$p: unexpected file $path" ;;
      *) bad "$p: $path is neither a file nor a folder ($mode $rest)" ;;
    esac
  done <<<"$listing"
  for f in $files; do
    grep -qE " ${f//./\\.}\$" <<<"$listing" || bad "$p: missing $f"
  done
}
base_dirs="./ ./usr/ ./usr/share/ ./usr/share/doc/"
check_files "$deb" "./usr/bin/zvt ./usr/lib/zvt/libzvt_webrtc.so ./usr/share/doc/zvt/copyright ./usr/share/doc/zvt/changelog.gz ./usr/share/lintian/overrides/zvt" \
  "$base_dirs ./usr/bin/ ./usr/lib/ ./usr/lib/zvt/ ./usr/share/doc/zvt/ ./usr/share/lintian/ ./usr/share/lintian/overrides/"
check_files "$desktop_deb" "./usr/lib/zvt/libzvt_desktop.so ./usr/lib/zvt/libzvt_desktop_wayland.so ./usr/share/doc/zvt-desktop/copyright ./usr/share/doc/zvt-desktop/changelog.gz" \
  "$base_dirs ./usr/lib/ ./usr/lib/zvt/ ./usr/share/doc/zvt-desktop/"
icons=./usr/share/icons/hicolor
check_files "$app_deb" "./usr/bin/orvane ./usr/share/applications/com.brindle.Orvane.desktop $icons/scalable/apps/com.brindle.Orvane.svg $icons/48x48/apps/com.brindle.Orvane.png $icons/128x128/apps/com.brindle.Orvane.png ./usr/share/doc/orvane/copyright ./usr/share/doc/orvane/changelog.gz" \
  "$base_dirs ./usr/bin/ ./usr/share/applications/ ./usr/share/icons/ ./usr/share/icons/hicolor/ $icons/scalable/ $icons/scalable/apps/ $icons/48x48/ $icons/48x48/apps/ $icons/128x128/ $icons/128x128/apps/ ./usr/share/doc/orvane/ ./usr/share/orvane/…/"
grep -qE '^-rwxr-xr-x .* \./usr/bin/zvt$' <<<"$(dpkg-deb -c "$deb")" || bad "/usr/bin/zvt is not mode 0755"
grep -qE '^-rwxr-xr-x .* \./usr/bin/orvane$' <<<"$(dpkg-deb -c "$app_deb")" || bad "/usr/bin/orvane is not mode 0755"
# The web client, when the package carries one, is a whole build.
if dpkg-deb -c "$app_deb" | grep -q ' \./usr/share/orvane/'; then
  dpkg-deb -c "$app_deb" | grep -q ' \./usr/share/orvane/web/index\.html$' || bad "orvane carries /usr/share/orvane without web/index.html"
fi

# The packaged programs, unpacked here, run and their stamp is the packages' version.
dpkg-deb -x "$deb" "$tmp/root"
dpkg-deb -x "$desktop_deb" "$tmp/root"
dpkg-deb -x "$app_deb" "$tmp/app"
said="$("$tmp/root/usr/bin/zvt" version)" || bad "the packaged zvt did not run"
stamp="${said#zvt }"
case "$version" in
  0~git*) rev="${version#0~git*.}"; rev="${rev%+modified}"
          [[ "$stamp" == "$rev"* ]] || bad "version $version is not the program's stamp '$stamp'" ;;
  0~dev) [ "$stamp" = dev ] || bad "version 0~dev but the program says '$stamp'" ;;
  *) [ "$stamp" = "$version" ] || bad "version $version but the program says '$stamp'" ;;
esac
# The app answers --version with no display, bus or home, and it is the same build.
if app_said="$(env -i "$tmp/app/usr/bin/orvane" --version)"; then
  [[ "$app_said" == "Orvane $stamp ("*")" ]] || bad "orvane --version said '$app_said', zvt '$said'"
else
  bad "the packaged orvane --version did not answer: '${app_said:-}'"
fi
# The menu entry: valid, runs the program by name, names the icon the package carries.
entry="$tmp/app/usr/share/applications/com.brindle.Orvane.desktop"
if command -v desktop-file-validate >/dev/null; then
  out="$(desktop-file-validate "$entry" 2>&1)" || bad "desktop-file-validate: $out"
  [ -z "$out" ] || bad "desktop-file-validate: $out"
else
  bad "desktop-file-validate is not installed (scripts/setup.sh installs desktop-file-utils)"
fi
for want_line in Exec=orvane Icon=com.brindle.Orvane Type=Application; do
  grep -qxF "$want_line" "$entry" || bad "the desktop entry lacks $want_line"
done
grep -qE '^StartupWMClass=.+' "$entry" || bad "the desktop entry lacks StartupWMClass"
# Each PNG is the size its folder names (the IHDR's width and height).
for px in 48 128; do
  png="$tmp/app/$icons/${px}x${px}/apps/com.brindle.Orvane.png"
  size="$(od -An -tu1 -j16 -N8 "$png" 2>/dev/null | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')"
  [ "$size" = "${px}x${px}" ] || bad "the ${px}x${px} icon is ${size:-no PNG}"
done
grep -q '<svg' "$tmp/app/$icons/scalable/apps/com.brindle.Orvane.svg" || bad "the scalable icon is no SVG"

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
echo "check-deb: $(basename "$deb"), $(basename "$desktop_deb") and $(basename "$app_deb") are sound (zvt Depends: $(field Depends))"
