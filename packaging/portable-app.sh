#!/usr/bin/env bash
# Packs the desktop app's portable folder as <out>/orvane-<version>-linux-amd64.tar.gz with a
# SHA-256 file beside it: the portable zvt as its own archive holds it (program, modules, lib/),
# orvane beside it (which runs the zvt in its own folder) with the libraries it needs beyond
# Debian's GTK 4 stack in lib/orvane/, the icon, a short README naming the runtime packages, the
# .orvane-portable marker and, when given, the web client in web/. Given a feed address and a
# signing key file as well, the folder also gets update.json (the feed and the public key) and the
# archive gets its feed entry latest.json (version, archive, sha256, and an Ed25519 signature over
# the archive's bytes). The key is read where it lies, by openssl alone, and nothing of it but the
# public key is written anywhere.
set -euo pipefail
usage="usage: portable-app.sh <zvt-<version>-linux-amd64.tar.gz> <orvane> <out folder> [--web <folder>] [--feed <url> --signing-key <file>]"
zvt_tgz="${1:?$usage}"
app="${2:?$usage}"
out="${3:?$usage}"
shift 3
web="" feed="" key=""
while (($#)); do
  case "$1" in
    --web) web="${2:?$usage}"; shift 2 ;;
    --feed) feed="${2:?$usage}"; shift 2 ;;
    --signing-key) key="${2:?$usage}"; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
if { [ -n "$feed" ] && [ -z "$key" ]; } || { [ -z "$feed" ] && [ -n "$key" ]; }; then
  echo "portable-app: a feed address and a signing key go together" >&2
  exit 2
fi
if [ -n "$feed" ]; then
  # Written into JSON as it is: an address with nothing to escape.
  plain='^https?://[^[:space:][:cntrl:]"\\]+$'
  [[ "$feed" =~ $plain ]] || { echo "portable-app: the feed address '$feed' is no plain http(s) address" >&2; exit 2; }
  [ -f "$key" ] && [ -r "$key" ] || { echo "portable-app: cannot read the signing key file $key" >&2; exit 2; }
fi
if [ -n "$web" ] && [ ! -f "$web/index.html" ]; then
  echo "portable-app: $web holds no index.html" >&2
  exit 2
fi
src="$(cd "$(dirname "$0")" && pwd)"
zname="$(basename "$zvt_tgz" .tar.gz)"
[[ "$zname" =~ ^zvt-(.+)-linux-amd64$ ]] || { echo "portable-app: $zvt_tgz is no zvt-<version>-linux-amd64.tar.gz" >&2; exit 2; }
version="${BASH_REMATCH[1]}"
name="orvane-${version}-linux-amd64"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tar -C "$work" -xzf "$zvt_tgz"
top="$work/$name"
mv "$work/$zname" "$top"
# The folder is the app's: its zvt updates with it, not by replacing the folder alone.
rm -f "$top/.zvt-portable"
install -m 0755 "$app" "$top/orvane"
strip --strip-unneeded "$top/orvane" 2>/dev/null || true
install -m 0644 "$src/../app/data/com.brindle.Orvane.svg" "$top/com.brindle.Orvane.svg"
rsvg-convert -w 128 -h 128 -o "$top/com.brindle.Orvane.png" "$src/../app/data/com.brindle.Orvane.svg"
chmod 0644 "$top/com.brindle.Orvane.png"
if [ -n "$web" ]; then
  mkdir -p "$top/web"
  cp -R "$web/." "$top/web/"
  chmod -R u=rwX,go=rX "$top/web"
fi

# The Debian packages of the toolkit the program links (GTK 4, and VTE and WebKitGTK where it
# links them), and every package they depend on: what a desktop has; the rest travels along.
"$src/shared-libs.sh" "$top/orvane" >"$work/libs"
declare -A runtime=()
while read -r lib; do
  owner="$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(readlink -f "$lib")" 2>/dev/null || true)"
  owner="${owner%%:*}"
  case "$owner" in libgtk-4-1 | libvte-2.91-gtk4-0 | libwebkitgtk-6.0-4) runtime[$owner]=1 ;; esac
done < <(readelf -d "$top/orvane" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r n; do
  ldd "$top/orvane" | awk -v n="$n" '$1 == n && $3 ~ /^\// {print $3}'
done)
[ -n "${runtime[libgtk-4-1]:-}" ] || { echo "portable-app: $app does not link GTK 4 from libgtk-4-1" >&2; exit 1; }
runtime_list="$(printf '%s\n' "${!runtime[@]}" | sort | tr '\n' ' ')"
runtime_list="${runtime_list% }"
"$src/package-closure.sh" $runtime_list >"$work/closure"
mkdir -p "$top/lib/orvane"
while read -r lib; do
  owner="$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(readlink -f "$lib")" 2>/dev/null || true)"
  owner="${owner%%:*}"
  if [ -n "$owner" ] && grep -qxF "$owner" "$work/closure"; then continue; fi
  install -m 0644 "$lib" "$top/lib/orvane/$(basename "$lib")"
done <"$work/libs"
strip --strip-unneeded "$top"/lib/orvane/*.so* 2>/dev/null || true

cat >"$top/README" <<EOF
Orvane $version, portable

Start ./orvane from this folder: it runs the zvt beside it and stops it when it quits. The
folder may lie anywhere; keep its files together.

It needs glibc 2.36 or newer and these Debian 12 runtime packages (or their equivalents):
  $(sed 's/ /, /g' <<<"$runtime_list")
The few other libraries it needs are in lib/orvane/; zvt's are in lib/.
EOF
chmod 0644 "$top/README"
printf '%s\n' "$name" >"$top/.orvane-portable"
chmod 0644 "$top/.orvane-portable"
if [ -n "$feed" ]; then
  # The raw 32-byte Ed25519 public key is the last 32 bytes of its DER form.
  pub="$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0)"
  [ "$(base64 -d <<<"$pub" | wc -c)" = 32 ] || { echo "portable-app: the signing key is no Ed25519 key" >&2; exit 1; }
  printf '{"feed":"%s","publicKey":"%s"}\n' "$feed" "$pub" >"$top/update.json"
  chmod 0644 "$top/update.json"
fi

mkdir -p "$out"
rm -f "$out"/orvane-*-linux-amd64.tar.gz "$out"/orvane-*-linux-amd64.tar.gz.sha256 "$out/latest.json"
tar -C "$work" --owner=0 --group=0 --numeric-owner --sort=name -czf "$work/$name.tar.gz" "$name"
(cd "$work" && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
if [ -n "$feed" ]; then
  sig="$(openssl pkeyutl -sign -rawin -inkey "$key" -in "$work/$name.tar.gz" | base64 -w0)"
  [ "$(base64 -d <<<"$sig" | wc -c)" = 64 ] || { echo "portable-app: signing the archive failed" >&2; exit 1; }
  printf '{"version":"%s","archive":"%s","sha256":"%s","signature":"%s"}\n' "$version" "$name.tar.gz" \
    "$(cut -d' ' -f1 "$work/$name.tar.gz.sha256")" "$sig" >"$work/latest.json"
fi
# Written aside and renamed, digest first, so a reader of the folder never finds half an archive;
# the feed entry last, once the archive it names is in place.
mv -f "$work/$name.tar.gz.sha256" "$out/"
mv -f "$work/$name.tar.gz" "$out/"
[ -z "$feed" ] || mv -f "$work/latest.json" "$out/"
echo "portable: $out/$name.tar.gz${feed:+ (signed, feed entry $out/latest.json)}"
