#!/usr/bin/env bash
# Installs the packages in the given folder (zvt, zvt-desktop, orvane) with dpkg into a clean root
# and removes them again: the root holds only the packages their Depends need (with theirs), zvt's
# Recommends and dpkg's own, taken from this machine's installed files and dpkg database (nothing
# is fetched). What zvt alone needs pulls in no GTK, AT-SPI or cairo library, and no X library
# but what Debian's GStreamer packages bring. In the root, entered through a user and mount
# namespace with chroot: `dpkg -i` of zvt succeeds, `zvt version` answers, `zvt` serves
# /zvt-ping on loopback with its WebRTC module found in /usr/lib/zvt; a test client on this
# machine pairs with it, runs a turn against the fake engine placed in the root as `claude`, and
# opens a WebRTC data channel (the package's Recommends, the GStreamer plugins, are in the root
# for that). Then zvt-desktop and orvane install beside it: both desktop modules' libraries
# resolve, `orvane --version` answers, and (where Xvfb and dbus-daemon are at hand) orvane,
# started under a private X server and session bus with a fresh home, runs /usr/bin/zvt as its
# child with ZVT_APP_MANAGED=1 and the server's status says appManaged; `gio launch` of the
# installed desktop entry starts /usr/bin/orvane. `dpkg -r orvane` leaves zvt working and no file
# of orvane; removing the other two leaves the root's files exactly as they were before. Exit 77:
# no package, or no namespaces.
set -euo pipefail
# shellcheck source=packaging/ping-served.sh
. "$(dirname "$0")/ping-served.sh"
usage="usage: check-deb-install.sh <folder with zvt_<version>_amd64.deb, zvt-desktop_… and orvane_…> <zvt_pair_check> <fakeengine>"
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
for p in zvt-desktop orvane; do
  found=("$dir/$p"_*_amd64.deb)
  if ((${#found[@]} != 1)); then
    echo "check-deb-install: ${#found[@]} packages ${p}_*_amd64.deb in $dir, not one"
    exit 1
  fi
done
desktop_deb="$(cd "$dir" && pwd)/$(cd "$dir" && ls zvt-desktop_*_amd64.deb)"
app_deb="$(cd "$dir" && pwd)/$(cd "$dir" && ls orvane_*_amd64.deb)"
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
# What zvt alone needs (its Depends, as dpkg -i asks them, followed all the way) holds no
# desktop, X, Wayland or GL library, nor Mesa or LLVM: the WebRTC module's GStreamer library,
# which brings them on Debian 12, is recommended with the plugins the module needs.
want "$(dpkg-deb -f "$deb" Depends)"
while ((${#queue[@]})); do
  p="${queue[0]}"
  queue=("${queue[@]:1}")
  [ -z "${need[$p]:-}" ] || continue
  need[$p]=1
  want "${deps[$p]}"
done
desktop_re='^lib(gtk|gdk|x11-|xcb|xext|xfixes|xdamage|xrandr|xtst|xi[0-9]|xrender|atspi|atk|cairo|wayland|vte|gtkmm)'
gl_re='^(libgl1|libglx|libegl|libgbm|libglapi|libllvm|libvulkan|libgstreamer-gl|mesa-|libgl1-mesa)'
server_only=("${!need[@]}")
for p in "${server_only[@]}"; do
  [[ ! "$p" =~ $desktop_re ]] || bad "zvt alone pulls in the desktop library package $p"
  [[ ! "$p" =~ $gl_re ]] || bad "zvt alone pulls in the graphics package $p"
done
need=()
# The root: every package's Depends, zvt's Recommends, dpkg and the tools it runs, and gio (to
# launch the desktop entry) where it is installed.
extra=""
[ "${state[libglib2.0-bin]:-}" != installed ] || extra=", libglib2.0-bin"
want "$(dpkg-deb -f "$deb" Depends), $(dpkg-deb -f "$deb" Recommends), $(dpkg-deb -f "$desktop_deb" Depends), $(dpkg-deb -f "$app_deb" Depends), dpkg, libc-bin, coreutils, dash, tar, diffutils, findutils, sed, grep$extra"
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
cp "$desktop_deb" "$root/tmp/zvt-desktop.deb"
cp "$app_deb" "$root/tmp/orvane.deb"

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
# Its Depends suffice for the program: every library it loads is of a package they name.
declare -A server_need
for p in "${server_only[@]}"; do server_need[$p]=1; done
while read -r lib; do
  owner="$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(readlink -f "$lib")" 2>/dev/null || true)"
  owner="${owner%%:*}"
  [ -n "${server_need[$owner]:-}" ] || bad "/usr/bin/zvt loads $lib, of ${owner:-no package}, which its Depends do not bring"
done < <(inroot /lib64/ld-linux-x86-64.so.2 --list /usr/bin/zvt | awk '$2 == "=>" && $3 ~ /^\// {print $3}')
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
loadable() {
  local libs
  if ! libs="$(inroot /lib64/ld-linux-x86-64.so.2 --list "$1" 2>&1)" || grep -q 'not found' <<<"$libs"; then
    bad "$1 cannot be loaded in the root: $(grep 'not found' <<<"$libs" | tr '\n' ' ')"
  fi
}
loadable /usr/lib/zvt/libzvt_webrtc.so
[ ! -e "$root/usr/lib/zvt/libzvt_desktop.so" ] || bad "zvt alone installed the desktop module"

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

# The desktop module and the app beside the server.
if ! inroot dpkg -i /tmp/zvt-desktop.deb /tmp/orvane.deb >"$tmp/install-app.log" 2>&1; then
  bad "dpkg -i of zvt-desktop and orvane failed in the clean root:"
  cat "$tmp/install-app.log"
  exit 1
fi
loadable /usr/lib/zvt/libzvt_desktop.so
loadable /usr/lib/zvt/libzvt_desktop_wayland.so
app_said="$(inroot /usr/bin/orvane --version 2>&1)" || bad "orvane --version did not run in the clean root: $app_said"
[[ "$app_said" == "Orvane ${said#zvt } ("*")" ]] || bad "orvane --version said '$app_said', zvt '$said'"
app_files="$(inroot dpkg -L orvane)"
started="not started (no Xvfb or dbus-daemon)"
if command -v Xvfb >/dev/null && command -v dbus-daemon >/dev/null; then
  # shellcheck source=packaging/app-session.sh
  . "$(dirname "$0")/app-session.sh"
  mkdir -p "$root/home/app/run" && chmod 700 "$root/home/app/run"
  app_env=(HOME=/home/app PATH=/usr/sbin:/usr/bin XDG_RUNTIME_DIR=/home/app/run GDK_BACKEND=x11
    DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/bus GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 GTK_A11Y=none
    LANG=C.UTF-8 KG_RELAY_URL=off ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1)
  # Processes whose program is the root's file $1.
  running() {
    local p
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/exe" 2>/dev/null)" != "$root$1" ] || echo "${p#/proc/}"
    done
  }
  if app_session "$tmp/session" "$root/tmp/bus"; then
    port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    (exec "${enter[@]}" "${app_env[@]}" DISPLAY="$app_display" KG_ADDR="127.0.0.1:$port" /usr/bin/orvane) >"$tmp/app.log" 2>&1 &
    pid=$!
    child="$(app_server_child "$pid" 150)"
    if [ -z "$child" ]; then
      bad "the installed orvane started no zvt:"; cat "$tmp/app.log"
    else
      [ "$(readlink "/proc/$child/exe")" = "$root/usr/bin/zvt" ] || bad "orvane ran $(readlink "/proc/$child/exe"), not /usr/bin/zvt"
      tr '\0' '\n' <"/proc/$child/environ" | grep -qx 'ZVT_APP_MANAGED=1' || bad "orvane's zvt runs without ZVT_APP_MANAGED=1"
      st=""
      for _ in $(seq 1 100); do
        st="$(ctl_status "$root/home/app/.kiln-gate/ctl.sock")"
        [ -z "$st" ] || break
        sleep 0.2
      done
      grep -q '"appManaged":true' <<<"$st" || bad "the status of orvane's zvt says '$st', not appManaged"
      started="orvane ran /usr/bin/zvt, app-managed"
      # Its window's class is the one the desktop entry names (the menu matches them by it).
      if command -v xprop >/dev/null && command -v xdotool >/dev/null; then
        wmclass="$(sed -n 's/^StartupWMClass=//p' "$root/usr/share/applications/com.brindle.Orvane.desktop")"
        got=""
        for _ in $(seq 1 100); do
          for w in $(DISPLAY="$app_display" xdotool search --pid "$pid" 2>/dev/null); do
            got="$(DISPLAY="$app_display" xprop -id "$w" WM_CLASS 2>/dev/null | sed -n 's/.*= "[^"]*", "\([^"]*\)"$/\1/p')"
            [ -z "$got" ] || break 2
          done
          sleep 0.2
        done
        [ "$got" = "$wmclass" ] || bad "orvane's window class is '$got', the desktop entry's StartupWMClass '$wmclass'"
        started+=" (window class $got)"
      fi
    fi
    # SIGTERM: the app quits without asking and stops its server first.
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    wait "$pid" 2>/dev/null || true
    pid=""
    if [ -n "$child" ] && kill -0 "$child" 2>/dev/null; then
      bad "orvane's zvt outlived it"; kill "$child" 2>/dev/null || true
    fi
    # The menu entry launches the installed program.
    if [ -x "$root/usr/bin/gio" ]; then
      "${enter[@]}" "${app_env[@]}" DISPLAY="$app_display" KG_ADDR="127.0.0.1:$port" \
        gio launch /usr/share/applications/com.brindle.Orvane.desktop >"$tmp/launch.log" 2>&1 ||
        { bad "gio launch of the desktop entry failed:"; cat "$tmp/launch.log"; }
      launched=""
      for _ in $(seq 1 100); do
        launched="$(running /usr/bin/orvane)"
        [ -z "$launched" ] || break
        sleep 0.2
      done
      if [ -n "$launched" ]; then
        started+="; gio launch of its desktop entry started it"
        # Given its server's start, then ended the same way.
        for p in $launched; do app_server_child "$p" 150 >/dev/null; kill "$p" 2>/dev/null || true; done
        for _ in $(seq 1 150); do [ -n "$(running /usr/bin/orvane)$(running /usr/bin/zvt)" ] || break; sleep 0.2; done
        for p in $(running /usr/bin/orvane) $(running /usr/bin/zvt); do kill -9 "$p" 2>/dev/null || true; done
      else
        bad "gio launch of the desktop entry started no /usr/bin/orvane:"; cat "$tmp/launch.log"
      fi
    else
      bad "no gio in the root to launch the desktop entry with (libglib2.0-bin is not installed here)"
    fi
  else
    bad "the private X server or session bus did not start"
  fi
  app_session_end
  rm -f "$root/tmp/bus"
fi

# Removing the app leaves the server working and nothing of the app.
if ! inroot dpkg -r orvane >"$tmp/remove-app.log" 2>&1; then
  bad "dpkg -r orvane failed:"; cat "$tmp/remove-app.log"
fi
while read -r f; do
  [ -d "$root$f" ] || [ ! -e "$root$f" ] || bad "dpkg -r orvane left $f"
done <<<"$app_files"
inroot /usr/bin/zvt version >/dev/null 2>&1 || bad "zvt version did not run after dpkg -r orvane"

if ! inroot dpkg -r zvt-desktop zvt >"$tmp/remove.log" 2>&1; then
  bad "dpkg -r zvt failed:"
  cat "$tmp/remove.log"
fi
snapshot >"$tmp/after"
if ! diff -u "$tmp/before" "$tmp/after" >"$tmp/left"; then
  bad "dpkg -r zvt left the root changed:"
  cat "$tmp/left"
fi
for p in zvt zvt-desktop orvane; do
  if inroot dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv 'not-installed'; then
    bad "dpkg still records $p after its removal"
  fi
done

if ((fail)); then exit 1; fi
echo "check-deb-install: dpkg -i, zvt version, serving, pairing, a turn, a WebRTC data channel and dpkg -r are sound in a root of ${#need[@]} packages; zvt alone needs ${#server_only[@]} packages, no desktop's; $started"
