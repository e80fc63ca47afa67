#!/usr/bin/env bash
# Installs every Debian package that building, testing and running zvt needs.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git lld
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libfmt-dev libre2-dev libicu-dev
  libzip-dev zlib1g-dev libhowardhinnant-date-dev tzdata libqrencode-dev libpng-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev nlohmann-json3-dev
  clang-16 libclang-rt-16-dev
  ca-certificates bubblewrap openssl python3
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice libnice-dev
  python3-aiortc
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-damage0-dev
  libx264-dev libx265-dev libswscale-dev libavcodec-dev xvfb
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils xdotool xfce4-panel
  mutter pipewire wireplumber gstreamer1.0-pipewire xdg-desktop-portal xdg-desktop-portal-gnome wl-clipboard xdg-dbus-proxy
  libopus-dev libpulse-dev pulseaudio pulseaudio-utils sox
  libcairo2-dev libx11-dev libxext-dev fonts-dejavu-core
  libxcb-xtest0-dev libatspi2.0-dev libx11-dev xclip at-spi2-core python3-gi gir1.2-gtk-3.0
  libsecret-1-dev libssh-dev gnome-keyring libsecret-tools dbus python3-dbus
  tinyproxy microsocks stunnel4 v2ray iproute2 curl
  openssh-server openssh-client python3-paramiko vsftpd python3-pyftpdlib
  qemu-system-x86 qemu-utils ovmf slirp4netns nftables iptables
  busybox-static systemd-boot-efi dosfstools mtools genisoimage
  zip zstd xz-utils bzip2 e2fsprogs
  python3-configobj python3-jinja2 python3-jsonpatch python3-jsonschema python3-netifaces
  python3-oauthlib python3-requests python3-serial python3-yaml systemd
  dpkg-dev lintian
  libgtkmm-4.0-dev libwebkitgtk-6.0-dev libvte-2.91-gtk4-dev libqrencode-dev
  xvfb dbus at-spi2-core gir1.2-atspi-2.0 python3-gi imagemagick zbar-tools
  # a headless Wayland compositor for the app's Wayland-session tests
  weston
  # the app's package: its icon's sizes drawn, its menu entry checked and launched
  librsvg2-bin desktop-file-utils libglib2.0-bin x11-utils
  # a CJK font, so the app's Chinese texts are drawn in its GUI tests' screenshots
  fonts-wqy-microhei
)
# Servers that tests start on loopback with their own configurations; never as services.
SERVICES_OFF=(tinyproxy stunnel4 ssh v2ray vsftpd)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  # No service starts while packages install (openssh-server would start sshd on port 22).
  policy=/usr/sbin/policy-rc.d
  made_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ -n "$made_policy" ]; then $SUDO rm -f "$policy"; fi
fi

if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  for s in "${SERVICES_OFF[@]}"; do
    if systemctl is-enabled --quiet "$s" 2>/dev/null || systemctl is-active --quiet "$s" 2>/dev/null; then
      $SUDO systemctl disable --now "$s" >/dev/null 2>&1 || true
    fi
  done
fi

# Debian's cloud-init, unpacked beside the Python packages above and never installed (its units
# would run on this machine): the VM seed's tests check their user-data with its schema.
root="$(cd "$(dirname "$0")/.." && pwd)"
ci="$root/build/cloud-init"
if [ ! -x "$ci/usr/bin/cloud-init" ]; then
  tmp="$(mktemp -d)"
  if (cd "$tmp" && apt-get download -qq cloud-init >/dev/null 2>&1) && mkdir -p "$ci" &&
    dpkg-deb -x "$tmp"/cloud-init_*.deb "$ci"; then
    echo "setup: cloud-init unpacked in build/cloud-init"
  else
    echo "setup: could not unpack cloud-init; the seed's schema test will be skipped"
  fi
  rm -rf "$tmp"
fi
